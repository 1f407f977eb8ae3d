#include "usb/guardian.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/activity_log_line.h"
#include "board/mpsse_engine.h"
#include "board/streams.h"
#include "care/journal_line.h"
#include "care/tube_record.h"
#include "platform/clock.h"
#include "platform/launch.h"
#include "record/reading.h"

namespace ravlen::usb {

namespace {

namespace link = platform::guardian;

// A line longer than any the program writes is not one of its lines.
constexpr size_t kLongestLine = 512;
// The program, once killed, is waited for this long before the switch-off goes ahead
// regardless (a process stuck in the kernel may take its time to die).
constexpr unsigned kReapWaitMs = 2000;
// The controller is opened again for this long when it is not free at once: the dead
// program's handle may still be on its way out of whoever serves the device node.
constexpr unsigned kOpenRetryMs = 500;
// While it watches for a hang, the launcher wakes at least this often; waking far later
// than that means it did not run meanwhile (stopped along with the program by Ctrl+Z, or
// starved), and the program's silence over that time says nothing.
constexpr unsigned kWakeEveryMs = 250;
constexpr unsigned kAsleepMs = 1000;

uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Every signal the launcher may get from a user, a terminal, a desktop or a service manager,
// passed on to the program. Not SIGCHLD (the program's own news), SIGPIPE (the launcher's
// own writes), nor the faults of the launcher itself (SIGSEGV, SIGBUS, ...).
sigset_t ForwardedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGWINCH, SIGTSTP,
                  SIGTTIN, SIGTTOU, SIGURG, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR})
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        sigaddset(&set, s);
    return set;
}

bool IsStopRequest(int signal) {
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

int ProgramStatus(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string SignalName(int signal) {
    const char* abbrev = sigabbrev_np(signal);
    return std::to_string(signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The child's side of the fork: the program, with the pipe's write end left open for it.
[[noreturn]] void StartProgram(const GuardedProgram& program, pid_t launcher, int writeEnd, int readEnd,
                               int signals, const sigset_t& mask) {
    // Should the launcher itself be killed, the program is asked to end as by `kill`, so
    // that it runs its own shutdown; a launcher already gone starts nothing.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != launcher)
        _exit(128 + SIGTERM);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close(readEnd);
    close(signals);
    fcntl(writeEnd, F_SETFD, 0);
    setenv(link::kPipeVariable, std::to_string(writeEnd).c_str(), 1);
    _exit(platform::launch::ExecProgram(program.launcher, program.path, program.given, program.args));
}

}  // namespace

void Watch::Take(const char* data, size_t size, uint64_t nowUs) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') {
            if (m_partial.size() < kLongestLine)
                m_partial += data[i];
            else
                m_overlong = true;
            continue;
        }
        if (!m_overlong)
            Line(m_partial, nowUs);
        m_partial.clear();
        m_overlong = false;
    }
}

void Watch::Line(const std::string& line, uint64_t nowUs) {
    const std::string open = link::kOpenLine;
    std::string description;
    if (line.compare(0, open.size(), open) == 0 && link::FromHex(line.substr(open.size()), description)) {
        m_opened = true;
        m_description = description;
    } else if (line == link::kBeatOnLine || line == link::kBeatOffLine) {
        m_hvMayBeOn = line == link::kBeatOnLine;
        m_lastBeatUs = nowUs;
    } else if (line == link::kShutDownLine) {
        m_shutDown = true;
    }
}

uint64_t Watch::HangDeadlineUs() const {
    if (!m_opened || !m_hvMayBeOn || m_shutDown)
        return 0;
    return m_lastBeatUs + static_cast<uint64_t>(kHangTimeoutMs) * 1000;
}

std::string SwitchOffController(const std::string& driver, const std::string& description) {
    void* library = dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        return "cannot load " + driver + ": " + (error ? error : "unknown error");
    }
    PtrToOpenEx openEx = nullptr;
    PtrToClose close = nullptr;
    PtrToWrite write = nullptr;
    PtrToSetBitMode setBitMode = nullptr;
    PtrToSetLatencyTimer setLatencyTimer = nullptr;
    PtrToSetTimeouts setTimeouts = nullptr;
    std::string missing;
    auto resolve = [&](const char* name, auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
        if (!slot && missing.empty())
            missing = name;
    };
    resolve("FT_OpenEx", openEx);
    resolve("FT_Close", close);
    resolve("FT_Write", write);
    resolve("FT_SetBitMode", setBitMode);
    resolve("FT_SetLatencyTimer", setLatencyTimer);
    resolve("FT_SetTimeouts", setTimeouts);
    if (!missing.empty())
        return driver + " has no " + missing;

    FT_HANDLE handle = nullptr;
    FT_STATUS status = FT_OTHER_ERROR;
    for (const uint64_t until = NowUs() + kOpenRetryMs * 1000ull;;) {
        status = openEx(const_cast<char*>(description.c_str()), FT_OPEN_BY_DESCRIPTION, &handle);
        if (status == FT_OK || NowUs() >= until)
            break;
        SleepMs(20);
    }
    if (status != FT_OK)
        return "the controller \"" + description + "\" could not be opened, status " + std::to_string(status);

    // The engine as the program sets it up (EnableSerialEngine, SetClockDivisor), whose
    // first line command already drops the enables; then the program's exit switch-off.
    setLatencyTimer(handle, kLatencyMs);
    setTimeouts(handle, kTransferTimeoutMs, kTransferTimeoutMs);
    status = setBitMode(handle, 0x00, FT_BITMODE_MPSSE);
    if (status != FT_OK) {
        // Outside the engine the bytes would go out as serial data on the clock line.
        close(handle);
        return "the serial engine could not be started, status " + std::to_string(status);
    }
    std::vector<streams::Stream> all{streams::LineInitStream()};
    all.push_back(streams::ClockDivisorStream(all.back().low, all.back().high));
    for (streams::Stream& s : streams::SwitchOffStreams(all.back().low, all.back().high))
        all.push_back(std::move(s));
    std::string failure;
    for (streams::Stream& s : all) {
        DWORD written = 0;
        status = write(handle, s.bytes.data(), static_cast<DWORD>(s.bytes.size()), &written);
        if ((status != FT_OK || written != s.bytes.size()) && failure.empty())
            failure = status != FT_OK ? "a write to the board failed, status " + std::to_string(status)
                                      : "a write to the board was cut short";
    }
    setBitMode(handle, 0x00, FT_BITMODE_RESET);
    close(handle);
    return failure;
}

int RunGuarded(const GuardedProgram& program) {
    const sigset_t forwarded = ForwardedSignals();
    sigset_t watched = forwarded;
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGPIPE);
    sigset_t previous;
    int fds[2] = {-1, -1};
    int signals = -1;
    pid_t child = -1;
    sigprocmask(SIG_BLOCK, &watched, &previous);
    if (pipe2(fds, O_CLOEXEC) == 0 && (signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK)) >= 0) {
        const pid_t launcher = getpid();
        child = fork();
        if (child == 0)
            StartProgram(program, launcher, fds[1], fds[0], signals, previous);
    }
    if (child < 0) {
        // Nothing to watch with: the program still runs its own shutdown, as under ravlen-sim.
        std::fprintf(stderr, "%s: cannot watch the program (%s); it runs without a guardian\n",
                     program.launcher.c_str(), std::strerror(errno));
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return platform::launch::ExecProgram(program.launcher, program.path, program.given, program.args);
    }
    close(fds[1]);
    const int readEnd = fds[0];
    fcntl(readEnd, F_SETFL, O_NONBLOCK);

    Watch watch;
    bool pipeOpen = true;
    auto readPipe = [&] {
        char buf[4096];
        ssize_t n = -1;
        while (pipeOpen && (n = read(readEnd, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno != EINTR)
                    break;
                continue;
            }
            watch.Take(buf, static_cast<size_t>(n), NowUs());
        }
        if (pipeOpen && n == 0)
            pipeOpen = false;
    };

    int status = 0;
    bool reaped = false;
    bool hung = false;
    uint64_t awakeUs = NowUs();
    while (!reaped && !hung) {
        const uint64_t deadline = watch.HangDeadlineUs();
        int waitMs = -1;
        if (deadline != 0) {
            const uint64_t now = NowUs();
            waitMs = deadline <= now
                         ? 0
                         : static_cast<int>(std::min<uint64_t>((deadline - now + 999) / 1000, kWakeEveryMs));
        }
        pollfd in[2] = {{signals, POLLIN, 0}, {pipeOpen ? readEnd : -1, POLLIN, 0}};
        poll(in, 2, waitMs);
        const uint64_t now = NowUs();
        if (deadline != 0 && now - awakeUs > kAsleepMs * 1000ull)
            watch.Restart(now);
        awakeUs = now;

        signalfd_siginfo info;
        while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signal = static_cast<int>(info.ssi_signo);
            if (!sigismember(&forwarded, signal))
                continue;
            kill(child, signal);
            if (IsStopRequest(signal)) {
                raise(SIGSTOP);  // stops here along with the program, until SIGCONT
                watch.Restart(NowUs());
            }
        }
        readPipe();
        reaped = waitpid(child, &status, WNOHANG) == child;
        const uint64_t due = watch.HangDeadlineUs();
        hung = !reaped && due != 0 && NowUs() >= due;
    }
    if (hung) {
        kill(child, SIGKILL);
        for (const uint64_t until = NowUs() + kReapWaitMs * 1000ull; !reaped && NowUs() < until;) {
            SleepMs(5);
            reaped = waitpid(child, &status, WNOHANG) == child;
        }
    }
    // Whatever the program wrote before it ended is in the pipe by now.
    readPipe();
    close(readEnd);
    close(signals);

    const std::string name = BaseName(program.path);
    std::string what;
    if (hung) {
        what = name + " stopped answering while the high voltage could be on, and " + program.launcher +
               " ended it after " + std::to_string(kHangTimeoutMs / 1000) + " s";
    } else if (!watch.Opened() || watch.ShutDown()) {
        return ProgramStatus(status);
    } else if (WIFSIGNALED(status)) {
        what = name + " was ended by signal " + SignalName(WTERMSIG(status)) + " without its shutdown";
    } else {
        what = name + " ended with status " + std::to_string(WEXITSTATUS(status)) + " without its shutdown";
    }
    const std::string failure = SwitchOffController(program.driver, watch.Description());
    const std::string message =
        what + (failure.empty() ? "; " + program.launcher + " switched the high voltage off."
                                : "; " + program.launcher + " could not switch the high voltage off (" +
                                      failure + "): the board may keep its last outputs.");
    const bool logged = WriteActivityLogLine("ab", platform::SystemLocalTime(), message);
    std::fprintf(stderr, "%s: %s%s\n", program.launcher.c_str(), message.c_str(),
                 logged ? "" : " (RavlenLog.txt could not be written.)");
    // Into the tube's event journal too, after the program's last entries; only now, with the
    // board off, may a slow disk take its time.
    const std::string folder = care::DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    std::string journalError;
    if (!folder.empty() && !care::AppendJournalEntry(folder, record::Iso8601(platform::SystemLocalStamp()),
                                                     care::Source::Guardian, message, journalError))
        std::fprintf(stderr, "%s: the event journal could not be written: %s\n", program.launcher.c_str(),
                     journalError.c_str());
    return failure.empty() ? kGuardianSwitchedOff : kGuardianSwitchOffFailed;
}

}  // namespace ravlen::usb
