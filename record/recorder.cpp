#include "record/recorder.h"

#include <atomic>
#include <mutex>

#include "platform/append_file.h"
#include "platform/file_version_info.h"

namespace record {

namespace {

std::string g_startRecordPath;

}  // namespace

// What the writer's thread works on. The file itself is only ever touched there; the
// failure is handed across under the lock.
struct Recorder::Sink {
    platform::AppendFile file;
    std::string lead;  // what goes before the first row
    std::string programVersion;
    bool failed = false;
    // Given up by the recorder while the writer was stuck: should the writer come back, it
    // writes nothing more, so rows of another recording into the same file come in order.
    std::atomic<bool> abandoned{false};
    std::function<void()> news;

    std::mutex mutex;
    std::optional<Failure> failure;
    std::optional<Notice> notice;

    void Fail(bool opening, std::string reason) {
        failed = true;
        file.Close();
        Leave(failure, Failure{opening, std::move(reason)});
    }

    // Leaves news for the owner's thread in one of the slots, and lets it know.
    template <typename T>
    void Leave(std::optional<T>& slot, T value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            slot = std::move(value);
        }
        if (news)
            news();
    }

    // What was left in the slot since the last look, once.
    template <typename T>
    std::optional<T> Take(std::optional<T>& slot) {
        std::lock_guard<std::mutex> lock(mutex);
        std::optional<T> taken;
        taken.swap(slot);
        return taken;
    }
};

Recorder::Recorder(std::function<void()> news) : m_news(std::move(news)) {}

Recorder::~Recorder() {
    Stop();
}

namespace {

// "readings.csv" -> "readings-2.csv"; a name without an extension gets the number at its end.
std::string NumberedPath(const std::string& path, int number) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
    const std::string suffix = "-" + std::to_string(number);
    return extension ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

// Files tried beside one whose rows have another shape, before giving up.
constexpr int kNumberedFiles = 99;

}  // namespace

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
        // Read here, off the dialog's thread: it is a read of the program's own file.
        sink->programVersion = CFileVersionInfo().ProductVersionDotted();
        // Rows go only under their own header: a file that begins with another one (an older
        // version's columns, or no record of ours at all) is left as it is, and the rows go
        // into a numbered file beside it, or are added to one that has this header already.
        std::string header = CsvHeader();
        header.resize(header.size() - 2);
        std::string target = path;
        std::string error;
        for (int number = 2;; ++number) {
            if (!sink->file.Open(target, error)) {
                sink->Fail(true, error);
                return;
            }
            std::string first;
            if (sink->file.WasEmpty() ||
                (sink->file.ReadFirstLine(first, header.size() + 2) && first == header))
                break;
            sink->file.Close();
            if (number > kNumberedFiles) {
                sink->Fail(true, "it and the numbered files beside it up to " +
                                     NumberedPath(path, number - 1) +
                                     " begin with other columns than this program writes");
                return;
            }
            target = NumberedPath(path, number);
        }
        if (target != path)
            sink->Leave(sink->notice, Notice{path, target});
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
    const bool handed = m_worker->TryPost([sink = m_sink, reading, seconds] {
        if (sink->failed || sink->abandoned)
            return;
        // The header goes out with the first row, in one append: the file never holds a
        // header without the row it announces, nor a row without its header.
        std::string error;
        if (sink->file.Append(sink->lead + CsvRow(reading, seconds, sink->programVersion), error))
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
    std::optional<Failure> failure = m_sink->Take(m_sink->failure);
    if (failure)
        Stop();
    return failure;
}

std::optional<Recorder::Notice> Recorder::TakeNotice() {
    if (!m_sink)
        return std::nullopt;
    std::optional<Notice> notice = m_sink->Take(m_sink->notice);
    if (notice)
        m_path = notice->recordingInto;
    return notice;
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
