// File work the dialog's thread must never wait for. A write can hang for as long as the
// file system likes (a stuck network mount, a failing disk, a pipe nobody reads), and the
// dialog's thread is the one that switches the high voltage off: so whatever the program
// writes while the tube may be on goes to a thread of its own, through a queue of bounded
// length. A full queue means the file has stopped taking work; the caller gives up on the
// file and goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class FileWorker {
public:
    // At most `capacity` jobs wait at once, the one running not counted.
    explicit FileWorker(size_t capacity);
    // Never waits: jobs still queued are done afterwards, and the thread ends by itself once
    // the last of them returns (or with the process, should one of them never return).
    ~FileWorker();
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    // Queues a job for the thread. False, and the job dropped, when the queue is full.
    bool TryPost(std::function<void()> job);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The program's end, after the high voltage is off: gives the work still queued on every
// worker up to ms in all to reach its files. False when some of it did not finish in time.
bool FinishFileWork(unsigned ms);

}  // namespace platform
