#include "care/journal.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/append_file.h"

namespace care {

const char* SourceName(Source source) {
    switch (source) {
        case Source::Operator:
            return "operator";
        case Source::Remote:
            return "remote client";
        case Source::Interlock:
            return "interlock poll";
        case Source::Stop:
            return "stop";
        case Source::Timer:
            return "timer";
        case Source::Conditioning:
            return "conditioning";
        case Source::Guardian:
            return "guardian";
        case Source::Program:
            return "program";
    }
    return "program";
}

std::string JournalLine(const std::string& isoStamp, Source source, const std::string& text) {
    std::string line = isoStamp + " " + SourceName(source) + ": ";
    for (char c : text)
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    line += '\n';
    return line;
}

std::string JournalFileName(const std::string& isoStamp) {
    return "journal-" + isoStamp.substr(0, 7) + ".txt";
}

// What the writer's thread works on; the file is only ever touched there.
struct Journal::Sink {
    platform::AppendFile file;
    std::string fileName;
    std::atomic<bool> failed{false};
    std::function<void()> news;
    std::mutex mutex;
    std::optional<std::string> failure;
};

Journal::Journal(std::string folder, std::function<void()> news)
    : m_folder(std::move(folder)),
      m_sink(std::make_shared<Sink>()),
      m_worker(std::make_unique<platform::FileWorker>(kQueuedLines)) {
    m_sink->news = std::move(news);
}

Journal::~Journal() {
    if (!m_worker)
        return;
    // Closed after the lines before it; should the writer be stuck, nobody waits.
    m_worker->TryPost([sink = m_sink] { sink->file.Close(); });
}

void Journal::Write(const std::string& isoStamp, Source source, const std::string& text) {
    std::string line = JournalLine(isoStamp, source, text);
    ++m_written;
    m_recent.push_back(line.substr(0, line.size() - 1));
    if (m_recent.size() > kKeptLines)
        m_recent.pop_front();
    if (!m_worker)
        return;
    const std::string path = m_folder + "/" + JournalFileName(isoStamp);
    const bool handed = m_worker->TryPost([sink = m_sink, path, line = std::move(line)] {
        if (sink->failed)
            return;
        std::string error;
        if (sink->fileName != path || !sink->file.IsOpen()) {
            // A new month starts a new file.
            sink->file.Close();
            std::error_code ec;
            std::filesystem::create_directories(path.substr(0, path.rfind('/')), ec);
            sink->fileName = path;
            if (!sink->file.Open(path, error)) {
                error = path + ": " + error;
                sink->failed = true;
            }
        }
        if (!sink->failed && !sink->file.Append(line, error)) {
            error = path + ": " + error;
            sink->failed = true;
            sink->file.Close();
        }
        if (!sink->failed)
            return;
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->failure = error;
        }
        if (sink->news)
            sink->news();
    });
    if (!handed)
        Fail("its file has taken none of the last " + std::to_string(kQueuedLines) + " lines");
}

void Journal::Fail(std::string reason) {
    m_sink->failed = true;
    m_worker.reset();
    m_failure = std::move(reason);
}

std::optional<std::string> Journal::TakeFailure() {
    if (m_worker) {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        if (m_sink->failure) {
            m_failure = std::move(m_sink->failure);
            m_sink->failure.reset();
            m_worker.reset();
        }
    }
    std::optional<std::string> failure;
    failure.swap(m_failure);
    return failure;
}

}  // namespace care
