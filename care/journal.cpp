/*
 * Keeps the tube's event journal. Write formats each line and keeps it in m_recent for the window,
 * then posts a copy to a FileWorker thread that appends it to the month's file through the shared
 * Sink. The Sink is all both threads share: file and fileName are touched only by the writer,
 * failure and earlier sit under its mutex, and failed is atomic. A failure on either side drops
 * the worker for good, after which lines stay only in memory and the reason is handed out once.
 * LoadEarlier reads older lines on the writer's thread, and TakeEarlier merges them in.
 */
#include "care/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/append_file.h"

namespace care {

namespace {

// The tail of a journal file, read only when it is a regular file: a named pipe put in its place
// would otherwise hold the writer's thread until somebody writes into it.
std::string ReadTail(const std::string& path, size_t bytes, bool& whole) {
    // whole stays true when nothing is read, so LoadEarlier goes on to last month's file.
    whole = true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t size = st.st_size;
        const off_t from = size > static_cast<off_t>(bytes) ? size - static_cast<off_t>(bytes) : 0;
        // whole is true only when reading starts at offset 0, which tells LastLines whether the
        // first line is complete.
        whole = from == 0;
        text.resize(static_cast<size_t>(size - from));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n =
                ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
            // An error or end of file stops the loop, and only the bytes that arrived are kept.
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

}  // namespace

// What the writer's thread works on; the file is only ever touched there.
struct Journal::Sink {
    platform::AppendFile file;
    std::string fileName;
    // Set by Fail on the owner's thread and read by queued work; once it is true, queued lines are
    // skipped.
    std::atomic<bool> failed{false};
    std::function<void()> news;
    std::mutex mutex;
    std::optional<std::string> failure;
    std::optional<std::vector<std::string>> earlier;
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

void Journal::LoadEarlier(const std::string& isoStamp) {
    if (!m_worker)
        return;
    // Enough bytes for the kept lines, which are short; a month's file may be long.
    constexpr size_t kTailBytes = 256 * 1024;
    const std::string thisMonth = m_folder + "/" + JournalFileName(isoStamp);
    const std::string previousName = PreviousJournalFileName(isoStamp);
    const std::string lastMonth = previousName.empty() ? std::string() : m_folder + "/" + previousName;
    m_worker->TryPost([sink = m_sink, thisMonth, lastMonth] {
        bool whole = true;
        std::vector<std::string> lines = LastLines(ReadTail(thisMonth, kTailBytes, whole), kKeptLines, whole);
        // Last month is read only when this month gave too few lines and was read whole, so no
        // older line of this month is missing. Its lines fill only the remaining count, in front.
        if (lines.size() < kKeptLines && whole && !lastMonth.empty()) {
            std::vector<std::string> before =
                LastLines(ReadTail(lastMonth, kTailBytes, whole), kKeptLines - lines.size(), whole);
            lines.insert(lines.begin(), before.begin(), before.end());
        }
        if (lines.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->earlier = std::move(lines);
        }
        if (sink->news)
            sink->news();
    });
}

bool Journal::TakeEarlier() {
    std::optional<std::vector<std::string>> earlier;
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        earlier.swap(m_sink->earlier);
    }
    if (!earlier)
        return false;
    // Lines are added newest first at the front, only while there is room, so this run's lines
    // always stay. With 480 of them, only the 20 newest earlier lines go in.
    for (auto line = earlier->rbegin(); line != earlier->rend() && m_recent.size() < kKeptLines; ++line)
        m_recent.push_front(*line);
    ++m_changes;
    return true;
}

std::vector<std::string> Journal::ThisRun() const {
    // m_written counts every entry, but at most kKeptLines are kept, so after 600 writes ThisRun
    // returns 500.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(m_written, m_recent.size()));
    return {m_recent.end() - static_cast<std::ptrdiff_t>(count), m_recent.end()};
}

void Journal::Write(const std::string& isoStamp, Source source, const std::string& text) {
    std::string line = JournalLine(isoStamp, source, text);
    ++m_written;
    ++m_changes;
    // The kept copy drops the final '\n' that JournalLine adds.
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
        // The file opens on the first line and whenever the stamp's month changes. The
        // create_directories error is ignored because the open that follows reports it.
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
        // A failure is stored under the mutex and announced through news, and TakeFailure then
        // collects it.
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
    // Setting failed makes queued work skip its lines, and with no worker nothing more is posted.
    m_sink->failed = true;
    m_worker.reset();
    m_failure = std::move(reason);
}

std::optional<std::string> Journal::TakeFailure() {
    // Dropping the worker along with the failure, plus the swap below, makes each failure come out
    // only once.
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
