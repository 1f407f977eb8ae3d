/*
 * Runs the program-facing side on five threads, each with its own link, and passes data through
 * shared queues guarded by m_mutex. A write goes from Write into m_unstamped (or m_aborts for
 * ABORT). StampLoop takes it from there, asks the program's stop generation on the status link and
 * moves it to m_jobs. CommandLoop then carries it out on the command link, and Finish reports the
 * outcome to the completion callback and to STATUS. StatusLoop and TickLoop feed the table.
 * m_programEnds counts device-error endings seen by any link, so a status answer from a connection
 * made before one is refused. Stop wakes, interrupts and joins every thread, then completes
 * whatever still waits with put-fail.
 */
#include "clients/epics/tube_links.h"

#include <charconv>
#include <chrono>

#include "clients/epics/ca_message.h"

namespace ravlen::epics {

namespace {

using link::kAnswerMs;
using link::kTickWaitMs;

// The status poll while the program answers, and the retry while it does not.
constexpr int kPollMs = 500;
// Also bounds AbortLoop's idle wait, so an abort link closed by the program is reopened within
// this interval.
constexpr int kRetryMs = 2000;

// The program's reason after the standard text and its semicolon ("Data out of
// range;kV 10 to 40": "kV 10 to 40"), else the text itself.
std::string Reason(const std::string& text) {
    // Only the part between the first and second semicolons is kept: "a;b;c" gives "b", and "a;"
    // gives an empty reason.
    const size_t semicolon = text.find(';');
    if (semicolon == std::string::npos)
        return text;
    const size_t next = text.find(';', semicolon + 1);
    return text.substr(semicolon + 1, next == std::string::npos ? std::string::npos : next - semicolon - 1);
}

// Eight queries go out in one send, and their answers are read back in the same order; one line
// out of step would be parsed as the wrong field. A timeout, a non-numeric answer or a short
// limits line throws LinkError, and the caller then closes the link, discarding any answers left
// unread.
ProgramStatus AskStatus(link::ProgramLink& link) {
    link.Send("SYST:STAT?\nSYST:REM?\nSYST:INT?\nSYST:LIM?\nSOUR:VOLT?\nSOUR:CURR?\nOUTP?\nOUTP:TIM?\n");
    ProgramStatus s;
    s.state = link.ReadLine(kAnswerMs);
    s.remoteAllowed = link.ReadLine(kAnswerMs) == "1";
    s.interlockClosed = link.ReadLine(kAnswerMs) == "1";
    const std::vector<std::string> limits = link::Fields(link.ReadLine(kAnswerMs));
    if (limits.size() < 5)
        throw link::LinkError("RavlenCtrl answered SYSTem:LIMits? with too few fields");
    // The limits line is kV min, kV max, µA min, µA max and power limit; fields after the fifth
    // are ignored.
    s.kvMin = link::Number(limits[0]);
    s.kvMax = link::Number(limits[1]);
    s.uaMin = link::Number(limits[2]);
    s.uaMax = link::Number(limits[3]);
    s.powerLimitMw = link::Number(limits[4]);
    s.sourceKv = link::Number(link.ReadLine(kAnswerMs));
    s.sourceUa = link::Number(link.ReadLine(kAnswerMs));
    s.outputOn = link.ReadLine(kAnswerMs) == "1";
    s.exposureLeftS = link::Number(link.ReadLine(kAnswerMs));
    return s;
}

}  // namespace

// Wall-clock time, because it becomes time stamps for clients; deadlines on the links use the
// steady clock instead.
int64_t NowUtcMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The table is held by reference, so it must outlive this object; the threads write into it until
// Stop has joined them.
TubeLinks::TubeLinks(link::Endpoint endpoint, PvTable& table, Completed completed)
    : m_endpoint(std::move(endpoint)), m_table(table), m_completed(std::move(completed)) {}

// Stopping here keeps any thread from running on a destroyed object.
TubeLinks::~TubeLinks() {
    Stop();
}

// Each loop gets its own thread, so a long wait on one link never delays another.
void TubeLinks::Start() {
    m_threads.emplace_back([this] { StatusLoop(); });
    m_threads.emplace_back([this] { TickLoop(); });
    m_threads.emplace_back([this] { StampLoop(); });
    m_threads.emplace_back([this] { CommandLoop(); });
    m_threads.emplace_back([this] { AbortLoop(); });
}

// Queued writes and aborts are collected under the lock and completed only after the threads are
// joined. The callback therefore never runs under m_mutex, and no thread can complete the same
// write a second time.
void TubeLinks::Stop() {
    std::vector<Job> dropped;
    std::vector<WriteRequest> aborts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second Stop, or the destructor after Stop, finds nothing to do.
        if (m_stop && m_threads.empty())
            return;
        m_stop = true;
        for (auto* queue : {&m_unstamped, &m_jobs})
            for (Job& job : *queue)
                dropped.push_back(job);
        m_unstamped.clear();
        m_jobs.clear();
        aborts.swap(m_aborts);
    }
    // notify_all wakes threads waiting on the condition; Interrupt wakes those blocked on a
    // socket, which then fail with LinkError and see m_stop.
    m_wake.notify_all();
    // The tick link may wait for the next tick, the command link for a long application: the
    // server ends without waiting for either, and without a word to the program.
    m_tickLink.Interrupt();
    m_commandLink.Interrupt();
    {
        // StampLoop borrows the status link, so it is touched only under its own mutex.
        std::lock_guard<std::mutex> lock(m_statusLinkMutex);
        m_statusLink.Interrupt();
    }
    for (std::thread& t : m_threads)
        if (t.joinable())
            t.join();
    m_threads.clear();
    for (const Job& job : dropped)
        m_completed(job.request, ca::kPutFail);
    for (const WriteRequest& request : aborts)
        m_completed(request, ca::kPutFail);
}

// Returns early on stop or, when wakeOnPoll is set, on a poll request. The request is cleared, so
// one RequestPoll gives one early poll.
bool TubeLinks::Sleep(int ms, bool wakeOnPoll) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return m_stop || (wakeOnPoll && m_pollRequested); });
    if (wakeOnPoll)
        m_pollRequested = false;
    return !m_stop;
}

// Lets the status loop refresh readbacks right after a write or abort instead of up to kPollMs
// later.
void TubeLinks::RequestPoll() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pollRequested = true;
    }
    m_wake.notify_all();
}

// Runs on the server's thread and only builds and queues the command. The number is written in
// plain fixed notation, so VOLT 35 goes out as "SOUR:VOLT 35".
void TubeLinks::Write(const WriteRequest& request) {
    Job job;
    job.request = request;
    const std::string value = link::Plain(request.number);
    switch (request.pv) {
        case Pv::Volt:
            job.line = "SOUR:VOLT " + value;
            break;
        case Pv::Curr:
            job.line = "SOUR:CURR " + value;
            break;
        case Pv::Hv:
            // Any nonzero value switches on: 0.5 gives OUTP ON.
            job.line = request.number != 0 ? "OUTP ON" : "OUTP OFF";
            break;
        case Pv::Connect:
            job.line = "CONN";
            if (request.number == 0) {
                // Only 1 connects; writing the idle state asks for nothing.
                m_completed(request, ca::kNormal);
                return;
            }
            break;
        case Pv::Timer:
            job.line = "OUTP:TIM " + value;
            break;
        // ABORT skips both queues; AbortLoop sends it on its own link at once.
        case Pv::Abort: {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_aborts.push_back(request);
            }
            m_wake.notify_all();
            return;
        }
        // Variables with no command here are refused without touching the queues.
        default:
            m_completed(request, ca::kNoWriteAccess);
            return;
    }
    std::vector<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A write arriving after Stop is failed outside the lock, like every other completion.
        if (m_stop) {
            dropped.push_back(job);
        } else {
            // HV Off is a stop in the program: what waits here before it would be void there.
            if (request.pv == Pv::Hv && request.number == 0)
                DropQueuedLocked("HV Off", dropped);
            // Queued after the drop, so the HV Off itself survives it.
            m_unstamped.push_back(job);
        }
    }
    m_wake.notify_all();
    for (const Job& d : dropped)
        m_completed(d.request, ca::kPutFail);
}

// The caller holds m_mutex and completes the dropped writes itself after releasing it. Unstamped
// jobs come before stamped ones, and the note names only the first dropped write. With nothing
// queued, no note is set.
void TubeLinks::DropQueuedLocked(const std::string& by, std::vector<Job>& dropped) {
    for (auto* queue : {&m_unstamped, &m_jobs})
        for (Job& job : *queue)
            dropped.push_back(job);
    m_unstamped.clear();
    m_jobs.clear();
    if (!dropped.empty())
        m_table.SetNote(std::string(Suffix(dropped.front().request.pv)) + " dropped by " + by, NowUtcMs());
}

// A successful TIMER write also updates the timer shown in the table; any nonzero code becomes
// put-fail.
void TubeLinks::Finish(const Job& job, int code, const std::string& why) {
    if (code == 0 && job.request.pv == Pv::Timer)
        m_table.SetTimer(job.request.number, NowUtcMs());
    if (!why.empty())
        m_table.SetNote(why, NowUtcMs());
    m_completed(job.request, code == 0 ? ca::kNormal : ca::kPutFail);
}

// The link mutex is held from open through the whole poll, so StampLoop's borrowed question never
// interleaves with these eight answers. On opening, the current m_programEnds becomes the link's
// baseline. For example, the link opens at 2, and the tick link then sees a device error and
// raises it to 3: this poll is rejected, and the link is reopened with baseline 3.
void TubeLinks::StatusLoop() {
    for (;;) {
        int pause = kPollMs;
        try {
            std::unique_lock<std::mutex> linkLock(m_statusLinkMutex);
            if (!m_statusLink.IsOpen()) {
                m_statusLink.Open(m_endpoint, kAnswerMs);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_statusLinkEnds = m_programEnds;
            }
            const ProgramStatus s = AskStatus(m_statusLink);
            const uint64_t endsBefore = m_statusLinkEnds;
            // Released before the table update, so StampLoop need not wait for it.
            linkLock.unlock();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop)
                    return;
                // A program that has said it ends on a device error still answers until it has
                // switched off and closed: only a connection made since then counts.
                if (endsBefore != m_programEnds)
                    throw link::LinkError("the program is ending on a device error");
            }
            m_table.ApplyStatus(s, NowUtcMs());
        } catch (const link::LinkError& e) {
            {
                std::lock_guard<std::mutex> linkLock(m_statusLinkMutex);
                m_statusLink.Close();
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop)
                    return;
                // Only a device-error ending counts; timeouts and refused connections leave the
                // count unchanged.
                if (dynamic_cast<const link::ProgramEnded*>(&e))
                    ++m_programEnds;
            }
            // The device error's own text is kept as the note, besides marking every variable
            // unreachable.
            if (const auto* ended = dynamic_cast<const link::ProgramEnded*>(&e))
                m_table.SetNote("device error: " + ended->Message(), NowUtcMs());
            m_table.SetUnreachable(e.what(), NowUtcMs());
            // Retries are slower while the program is unreachable. Because Sleep is called with
            // wakeOnPoll, a poll requested elsewhere (such as by TickLoop on a device error)
            // retries sooner.
            pause = kRetryMs;
        }
        if (!Sleep(pause, true))
            return;
    }
}

// The tick link is used only by this thread, so it needs no link mutex; Stop ends a blocked read
// through Interrupt.
void TubeLinks::TickLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        bool ticked = false;
        try {
            if (!m_tickLink.IsOpen())
                m_tickLink.Open(m_endpoint, kAnswerMs);
            // Lines that arrive together are answered from the same tick.
            Tick tick;
            bool haveReading = false, haveTime = false;
            for (const std::string& line :
                 link::AnswersBeforeError(m_tickLink, "READ?\nMEAS:TIME?\n", kTickWaitMs)) {
                const std::vector<std::string> f = link::Fields(line);
                // A reading has at least six fields: kV, µA, mW, °C, interlock and HV. A single
                // field after it is the tick's time in seconds: 12.3456 becomes 12345.6 + 0.5,
                // which truncates to 12346 ms.
                if (f.size() >= 6) {
                    tick.kv = link::Number(f[0]);
                    tick.ua = link::Number(f[1]);
                    tick.powerMw = link::Number(f[2]);
                    tick.temperatureC = link::Number(f[3]);
                    tick.interlockClosed = f[4] == "1";
                    tick.hvOn = f[5] == "1";
                    haveReading = true;
                } else if (f.size() == 1 && haveReading) {
                    tick.utcMs = static_cast<int64_t>(link::Number(f[0]) * 1000.0 + 0.5);
                    haveTime = true;
                }
            }
            if (haveReading) {
                // Without the tick's own time, the local clock stands in.
                if (!haveTime)
                    tick.utcMs = NowUtcMs();
                m_table.ApplyTick(tick);
                ticked = true;
            }
        } catch (const link::LinkError& e) {
            m_tickLink.Close();
            // A device error is counted and the status loop is woken, so the table turns
            // unreachable without waiting out its pause.
            if (dynamic_cast<const link::ProgramEnded*>(&e)) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_programEnds;
                }
                RequestPoll();
            }
            // Any link error here retries after one second, whatever the status loop does.
            if (!Sleep(1000, false))
                return;
            continue;
        }
        // No tick while the program has no connection to the board: ask again shortly.
        if (!ticked && !Sleep(250, false))
            return;
    }
}

// Only peeks at the front: an ABORT or HV Off while the question is out can still drop the job.
// Afterwards the job is taken only if the front still matches it by circuit, ioid and command
// line.
void TubeLinks::StampLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_unstamped.empty(); });
            if (m_stop)
                return;
            job = m_unstamped.front();
        }
        // The generation now, asked on the status link: a stop from anywhere after this moment
        // voids the write in the program.
        std::string answer, failure;
        try {
            std::lock_guard<std::mutex> linkLock(m_statusLinkMutex);
            if (!m_statusLink.IsOpen() || m_statusLink.PeerHasClosed())
                m_statusLink.Open(m_endpoint, kAnswerMs);
            answer = m_statusLink.Ask("SYST:STOP:GEN?", kAnswerMs);
        } catch (const link::LinkError& e) {
            std::lock_guard<std::mutex> linkLock(m_statusLinkMutex);
            m_statusLink.Close();
            failure = e.what();
        }
        uint64_t generation = 0;
        // The answer must be an unsigned decimal: "42" gives 42, while "", "4x" or "-1" count as
        // failure.
        const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), generation);
        // A link error's message takes precedence over the parse failure.
        if (failure.empty() && (answer.empty() || ec != std::errc() || end != answer.data() + answer.size()))
            failure = "SYST:STOP:GEN? answered \"" + answer + "\"";
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An ABORT or HV Off meanwhile has dropped it (and told its client).
            if (!m_unstamped.empty() && m_unstamped.front().request.circuit == job.request.circuit &&
                m_unstamped.front().request.ioid == job.request.ioid &&
                m_unstamped.front().line == job.line) {
                m_unstamped.pop_front();
                mine = true;
                if (failure.empty()) {
                    job.generation = generation;
                    m_jobs.push_back(job);
                }
            }
        }
        // Wakes CommandLoop for the new job and this loop for the next unstamped one.
        m_wake.notify_all();
        if (mine && !failure.empty())
            Finish(job, -1, std::string(Suffix(job.request.pv)) + " failed: program not reachable");
    }
}

// Carries out one write at a time. abortsBefore is m_abortCount at the moment the job was taken.
// If AbortLoop raises it before the program has read the line (say 4 becomes 5), the callback
// returns true and CarryOut sends ABOR on this link too.
void TubeLinks::CommandLoop() {
    for (;;) {
        Job job;
        uint64_t abortsBefore;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop)
                return;
            job = m_jobs.front();
            m_jobs.pop_front();
            abortsBefore = m_abortCount;
        }
        link::ProgramError outcome;
        std::string failure;
        try {
            if (!m_commandLink.IsOpen() || m_commandLink.PeerHasClosed())
                m_commandLink.Open(m_endpoint, kAnswerMs);
            // The error queue is emptied first, so that what follows is this write's alone; an
            // ABORT that went out on the abort link while the write was on its way voids it.
            outcome =
                link::CarryOut(m_commandLink, "*CLS\nSYST:STOP:SINC " + std::to_string(job.generation) + "\n",
                               job.line, [&] {
                                   std::lock_guard<std::mutex> lock(m_mutex);
                                   return m_abortCount != abortsBefore;
                               });
        } catch (const link::LinkError& e) {
            m_commandLink.Close();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (dynamic_cast<const link::ProgramEnded*>(&e))
                    ++m_programEnds;
            }
            failure = e.what();
        }
        const std::string name = Suffix(job.request.pv);
        if (!failure.empty())
            Finish(job, -1, name + " failed: program not reachable");
        else if (outcome.code != 0)
            Finish(job, outcome.code, name + " refused: " + Reason(outcome.text));
        else
            Finish(job, 0, "");
        // Polls after every write, whatever its outcome, so readbacks follow promptly.
        RequestPoll();
    }
}

// Waits up to kRetryMs. When woken with no aborts, it only reopens the abort link if the program
// closed it. Queued writes are dropped and m_abortCount is raised under the same lock, so
// CommandLoop's check sees the abort no later than the emptied queues.
void TubeLinks::AbortLoop() {
    for (;;) {
        std::vector<WriteRequest> aborts;
        std::vector<Job> dropped;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Kept open between stops, so that the stop costs no connection.
            m_wake.wait_for(lock, std::chrono::milliseconds(kRetryMs),
                            [this] { return m_stop || !m_aborts.empty(); });
            if (m_stop)
                return;
            aborts.swap(m_aborts);
            if (!aborts.empty()) {
                DropQueuedLocked("ABORT", dropped);
                ++m_abortCount;
            }
        }
        // Waiting writes are dropped after the stop has gone out: it goes first.
        std::string failure;
        if (!aborts.empty()) {
            try {
                if (!m_abortLink.IsOpen() || m_abortLink.PeerHasClosed())
                    m_abortLink.Open(m_endpoint, kAnswerMs);
                // The *OPC? answer only shows that the program has taken ABOR; its content is not
                // checked.
                m_abortLink.Send("ABOR\n*OPC?\n");
                m_abortLink.ReadLine(kAnswerMs);
            } catch (const link::LinkError& e) {
                m_abortLink.Close();
                failure = e.what();
            }
        } else if (!m_abortLink.IsOpen() || m_abortLink.PeerHasClosed()) {
            // An open failure is ignored; the next abort or idle wakeup tries again.
            try {
                m_abortLink.Open(m_endpoint, kAnswerMs);
            } catch (const link::LinkError&) {
            }
        }
        for (const Job& job : dropped)
            m_completed(job.request, ca::kPutFail);
        if (!failure.empty())
            m_table.SetNote("ABORT failed: program not reachable", NowUtcMs());
        // Aborts that arrived together share one ABOR and all complete with its outcome.
        for (const WriteRequest& request : aborts)
            m_completed(request, failure.empty() ? ca::kNormal : ca::kPutFail);
        if (!aborts.empty())
            RequestPoll();
    }
}

}  // namespace ravlen::epics
