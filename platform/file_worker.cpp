#include "platform/file_worker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct FileWorker::State {
    std::mutex mutex;
    std::condition_variable wake;  // a job came, or the owner let go
    std::condition_variable idle;  // the last job returned
    std::deque<std::function<void()>> jobs;
    size_t capacity = 0;
    bool running = false;  // a job is under way
    bool ownerGone = false;

    bool IsIdle() const { return jobs.empty() && !running; }
};

namespace {

// Every worker still alive, for the program's end.
std::mutex g_workersMutex;
std::vector<std::weak_ptr<FileWorker::State>> g_workers;

void Run(const std::shared_ptr<FileWorker::State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->jobs.empty() || state->ownerGone; });
        if (state->jobs.empty())
            break;
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        state->running = true;
        lock.unlock();
        job();
        // What the job held goes here, on this thread: closing a file can wait on the disk too.
        job = nullptr;
        lock.lock();
        state->running = false;
        if (state->IsIdle())
            state->idle.notify_all();
    }
}

bool WaitIdle(FileWorker::State& state, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.idle.wait_until(lock, deadline, [&] { return state.IsIdle(); });
}

}  // namespace

FileWorker::FileWorker(size_t capacity) : m_state(std::make_shared<State>()) {
    m_state->capacity = std::max<size_t>(capacity, 1);
    {
        std::lock_guard<std::mutex> lock(g_workersMutex);
        g_workers.erase(std::remove_if(g_workers.begin(), g_workers.end(),
                                       [](const std::weak_ptr<State>& w) { return w.expired(); }),
                        g_workers.end());
        g_workers.push_back(m_state);
    }
    // The thread keeps the state alive for as long as it runs, whatever becomes of the owner.
    std::thread([state = m_state] { Run(state); }).detach();
}

FileWorker::~FileWorker() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->ownerGone = true;
    m_state->wake.notify_one();
}

bool FileWorker::TryPost(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->jobs.size() >= m_state->capacity)
        return false;
    m_state->jobs.push_back(std::move(job));
    m_state->wake.notify_one();
    return true;
}

bool FinishFileWork(unsigned ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::shared_ptr<FileWorker::State>> alive;
    {
        std::lock_guard<std::mutex> lock(g_workersMutex);
        for (const auto& w : g_workers)
            if (auto state = w.lock())
                alive.push_back(std::move(state));
    }
    bool finished = true;
    for (const auto& state : alive)
        finished = WaitIdle(*state, deadline) && finished;
    return finished;
}

}  // namespace platform
