// ravlen-ca's side towards the program: its links to the remote interface, each with its own
// thread so that no wait holds another.
// - the tick link waits for each monitor tick (READ? and MEASure:TIME? from the same tick) and
//   puts the readings into the table with the tick's own time;
// - the status link asks for state, permission, interlock, limits, setpoints and the exposure
//   left every few hundred milliseconds, and notices when the program has gone (every variable
//   INVALID meanwhile), retrying until it is back; a write being queued borrows it for one
//   question, the program's stop generation;
// - the command link carries out the writes one at a time, each after SYSTem:STOP:SINCe with
//   the generation from when it was queued, so that a stop from anywhere meanwhile voids it;
// - the abort link carries ABORt alone: a write to ABORT empties the queue (those writes
//   complete with an error) and sends ABORt at once, whatever the command link waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/epics/pv_table.h"
#include "clients/link/program_link.h"

namespace ravlen::epics {

int64_t NowUtcMs();

// A client's write, and whom to tell how it ended.
struct WriteRequest {
    Pv pv = Pv::Status;
    double number = 0;
    uint64_t circuit = 0;  // the server's own number of the client's circuit
    uint32_t ioid = 0;
    uint16_t dataType = 0;
    uint32_t count = 0;
    bool notify = false;  // WRITE_NOTIFY: the client waits for the outcome
};

class TubeLinks {
public:
    // `completed` gets each write's Channel Access status (from any of the links' threads).
    using Completed = std::function<void(const WriteRequest&, uint32_t status)>;
    TubeLinks(link::Endpoint endpoint, PvTable& table, Completed completed);
    ~TubeLinks();
    TubeLinks(const TubeLinks&) = delete;
    TubeLinks& operator=(const TubeLinks&) = delete;

    void Start();
    // Ends the threads and closes the links; sends nothing to the program that acts on the tube.
    // Writes still waiting complete with an error.
    void Stop();

    // Takes a write to a writable variable; never waits on the program.
    void Write(const WriteRequest& request);

private:
    struct Job {
        WriteRequest request;
        std::string line;
        uint64_t generation = 0;
    };

    void StatusLoop();
    void TickLoop();
    void StampLoop();
    void CommandLoop();
    void AbortLoop();
    // Waits up to ms or until stopped (or a poll is asked for); false once stopped.
    bool Sleep(int ms, bool wakeOnPoll);
    void RequestPoll();
    // Completes every write that waits in the queues with put-fail, naming `by` in STATUS.
    void DropQueuedLocked(const std::string& by, std::vector<Job>& dropped);
    void Finish(const Job& job, int code, const std::string& why);

    link::Endpoint m_endpoint;
    PvTable& m_table;
    Completed m_completed;

    std::mutex m_mutex;  // guards what follows up to the links
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_pollRequested = false;
    std::deque<Job> m_unstamped;  // waiting for their stop generation
    std::deque<Job> m_jobs;       // stamped, waiting for the command link
    std::vector<WriteRequest> m_aborts;
    uint64_t m_abortCount = 0;
    uint64_t m_programEnds = 0;  // device errors the links learned of

    std::mutex m_statusLinkMutex;
    link::ProgramLink m_statusLink;
    uint64_t m_statusLinkEnds = 0;
    link::ProgramLink m_tickLink;
    link::ProgramLink m_commandLink;
    link::ProgramLink m_abortLink;

    std::vector<std::thread> m_threads;
};

}  // namespace ravlen::epics
