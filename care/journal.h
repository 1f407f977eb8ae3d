// The event journal: every action on the tube and its outcome, one line each, in monthly
// files of the data folder ("journal-2026-03.txt"). A line is the local time with its UTC
// offset, who acted, and what happened with its values:
//   2026-03-09T14:15:03+01:00 operator: HV ON
// Lines are written on a thread of their own, like the readings file: a data folder on a disk
// that is full or stops answering ends the journal (once, with a message), never a tick.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "care/journal_line.h"
#include "platform/file_worker.h"

namespace care {

class Journal {
public:
    // Lines that may wait for the disk before the journal gives up on it.
    static constexpr size_t kQueuedLines = 256;
    // Lines kept for the window.
    static constexpr size_t kKeptLines = 500;

    // news runs on the writer's thread when there is a failure to take.
    Journal(std::string folder, std::function<void()> news);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Asks for the newest entries of earlier runs (this month's file, and last month's when that
    // one holds too few), read on the writer's thread before anything of this run is written;
    // news tells when they are there to take.
    void LoadEarlier(const std::string& isoStamp);
    // Puts the entries of earlier runs before this run's; false while there are none (yet).
    bool TakeEarlier();

    void Write(const std::string& isoStamp, Source source, const std::string& text);
    // The newest lines, oldest first, without their line ends: this run's, and those of
    // earlier runs once taken.
    const std::deque<std::string>& Recent() const { return m_recent; }
    // Entries made in this run.
    uint64_t Written() const { return m_written; }
    // Those of them still kept, oldest first: the tail of Recent().
    std::vector<std::string> ThisRun() const;
    // Grows whenever Recent() changes.
    uint64_t Changes() const { return m_changes; }
    bool IsWriting() const { return m_worker != nullptr; }
    // Why the journal stopped writing, once; empty while it writes.
    std::optional<std::string> TakeFailure();

    struct Sink;

private:
    void Fail(std::string reason);

    std::string m_folder;
    std::shared_ptr<Sink> m_sink;
    std::unique_ptr<platform::FileWorker> m_worker;
    std::deque<std::string> m_recent;
    uint64_t m_written = 0;
    uint64_t m_changes = 0;
    std::optional<std::string> m_failure;
};

}  // namespace care
