#include "record/recorder.h"

#include <atomic>
#include <mutex>

#include "platform/append_file.h"

namespace record {

namespace {

std::string g_startRecordPath;

}  // namespace

// What the writer's thread works on. The file itself is only ever touched there; the
// failure is handed across under the lock.
struct Recorder::Sink {
    platform::AppendFile file;
    std::string lead;  // what goes before the first row
    bool failed = false;
    // Given up by the recorder while the writer was stuck: should the writer come back, it
    // writes nothing more, so rows of another recording into the same file come in order.
    std::atomic<bool> abandoned{false};
    std::function<void()> news;

    std::mutex mutex;
    std::optional<Failure> failure;

    void Fail(bool opening, std::string reason) {
        failed = true;
        file.Close();
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure = Failure{opening, std::move(reason)};
        }
        if (news)
            news();
    }
};

Recorder::Recorder(std::function<void()> news) : m_news(std::move(news)) {}

Recorder::~Recorder() {
    Stop();
}

void Recorder::Start(const std::string& path, uint64_t nowUs) {
    Stop();
    // A writer of its own for each file: one stuck on an earlier file holds nothing up.
    m_worker = std::make_unique<platform::FileWorker>(kQueuedRows);
    m_sink = std::make_shared<Sink>();
    m_sink->news = m_news;
    m_path = path;
    m_startUs = nowUs;
    m_worker->TryPost([sink = m_sink, path] {
        if (sink->abandoned)
            return;
        std::string error;
        if (!sink->file.Open(path, error)) {
            sink->Fail(true, error);
            return;
        }
        // A row cut short by an earlier crash keeps its line; the next rows start on their own.
        if (sink->file.EndedMidLine())
            sink->lead = "\r\n";
        if (sink->file.WasEmpty())
            sink->lead = CsvHeader();
    });
}

bool Recorder::Record(const Reading& reading, uint64_t nowUs, std::string& error) {
    if (!m_worker)
        return false;
    const double seconds = static_cast<double>(nowUs - m_startUs) / 1e6;
    std::string row = CsvRow(reading, seconds);
    const bool handed = m_worker->TryPost([sink = m_sink, row = std::move(row)] {
        if (sink->failed || sink->abandoned)
            return;
        // The header goes out with the first row, in one append: the file never holds a
        // header without the row it announces, nor a row without its header.
        std::string error;
        if (sink->file.Append(sink->lead + row, error))
            sink->lead.clear();
        else
            sink->Fail(false, error);
    });
    if (handed)
        return true;
    error = "the file has taken none of the last " + std::to_string(kQueuedRows) + " rows";
    m_sink->abandoned = true;
    Stop();
    return false;
}

void Recorder::Stop() {
    if (!m_worker)
        return;
    // The file is closed on the writer's thread after the rows before it; should the writer
    // be stuck, the rows and the file stay with it and nobody waits.
    m_worker->TryPost([sink = std::move(m_sink)] { sink->file.Close(); });
    m_sink.reset();
    m_worker.reset();
}

std::optional<Recorder::Failure> Recorder::TakeFailure() {
    if (!m_sink)
        return std::nullopt;
    std::optional<Failure> failure;
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        failure.swap(m_sink->failure);
    }
    if (failure)
        Stop();
    return failure;
}

void RecordFromStart(const std::string& path) {
    g_startRecordPath = path;
}

std::string TakeStartRecordPath() {
    std::string path;
    path.swap(g_startRecordPath);
    return path;
}

}  // namespace record
