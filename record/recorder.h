// The readings file: one CSV row per monitor tick. The tick only formats its row and hands
// it to the recorder's writer thread; opening, writing and bringing rows to the disk all
// happen there, so a file system that stops answering stops the record, never the tick.
// A failure is reported once and then nothing more is recorded; it never retries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_worker.h"
#include "record/reading.h"

namespace record {

class Recorder {
public:
    // Rows that may wait for the file: about as many seconds of the monitor's ticks. A file
    // that has taken none of them is taken to be stuck.
    static constexpr size_t kQueuedRows = 16;

    // news runs on the writer's thread whenever there is a failure to take (TakeFailure); the
    // owner passes it on to its own thread.
    explicit Recorder(std::function<void()> news = nullptr);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts recording into the file, appending when it exists (the header only goes into a
    // new, empty file, with the first row). A file that begins with another header gets no
    // rows: they go into a numbered file beside it (readings-2.csv), and TakeNotice tells so.
    // nowUs is the program's clock at the start. The file is opened on the writer's thread:
    // should that fail, TakeFailure tells so, and no row is written.
    void Start(const std::string& path, uint64_t nowUs);
    // Hands the tick's row to the writer. False, with recording stopped and the reason, when
    // the writer has not kept up with the last kQueuedRows rows.
    bool Record(const Reading& reading, uint64_t nowUs, std::string& error);
    void Stop();
    bool IsRecording() const { return m_worker != nullptr; }
    const std::string& Path() const { return m_path; }

    struct Failure {
        bool opening;  // the file could not be opened; else a row could not be written
        std::string reason;
    };
    // A failure the writer met since the last call; recording has stopped with it.
    std::optional<Failure> TakeFailure();

    struct Notice {
        std::string leftAlone;      // the file asked for, whose rows have another shape
        std::string recordingInto;  // the file beside it that gets the rows; Path() from now on
    };
    // The file the recording went to instead of the one asked for, once.
    std::optional<Notice> TakeNotice();

    struct Sink;

private:
    std::function<void()> m_news;
    std::unique_ptr<platform::FileWorker> m_worker;
    std::shared_ptr<Sink> m_sink;
    std::string m_path;
    uint64_t m_startUs = 0;
};

// The file named on the command line: recording into it starts with the main window.
void RecordFromStart(const std::string& path);
// That file, once; empty when none was named or it was taken already.
std::string TakeStartRecordPath();

}  // namespace record
