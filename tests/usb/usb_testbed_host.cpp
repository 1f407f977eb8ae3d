// Runs a command on the emulated bus: one dual-interface chip with the simulator's board
// behind it, served from this process while the command (and what it starts) talks to it
// through umockdev. Used by the scripts that run the installed-style tools: the launcher
// with the program, and the probe.
//
//   usb_testbed_host [--state FILE] [--chip SWITCH]... -- COMMAND [ARGS...]
//
// SWITCH turns the chip away from the plain one (UsbChipOptions): no-product-string,
// no-serial-string, full-speed, serial-driver-bound, detach-refused (bound, and the detach
// is refused), configuration-refused.
//
// FILE is rewritten a few times a second, and as soon as the board's outputs change, with
// the chip's state and the board's:
//   bitmode A 2               the bit mode of interface A
//   latency A 4               its latency timer
//   written A <bytes>         what went to it, in all
//   opens A <n>, opens B <n>  how often each interface was opened (claimed)
//   lines A 0x9b              the low-byte lines as the board sees them
//   enables A 0|1             both high-voltage enable lines high
//   dacs A <hv> <ua>          the setpoint converter's last codes, voltage and current
//   enables-low-at <ms>       when the enables were last seen to drop, in milliseconds of
//                             the wall clock since the epoch (0: not yet)
//   off-at <ms>               when the board was last seen to become off: enables low and
//                             both codes zero (0: not yet)
// SIGUSR1 pulls the chip from the bus. SIGTERM, SIGINT and SIGHUP are passed on to the
// command. The host serves until the command and everything it started have ended (it is
// their subreaper), so the board outlives a program whose launcher died. The exit status is
// the command's; 77 when umockdev's preload library is missing.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "board/streams.h"
#include "sim/ravlen_sim.h"
#include "tests/usb/usb_testbed.h"

#ifndef RAVLEN_UMOCKDEV_PRELOAD
#define RAVLEN_UMOCKDEV_PRELOAD ""
#endif

namespace {

volatile sig_atomic_t g_unplug = 0;
volatile sig_atomic_t g_passOn = 0;

// The board is looked at this often, so that the moments in the file are this close.
constexpr auto kLookEvery = std::chrono::milliseconds(2);
constexpr auto kWriteEvery = std::chrono::milliseconds(200);

long long WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct BoardSeen {
    unsigned lines = 0;
    unsigned hv = 0;
    unsigned ua = 0;
    bool Enabled() const { return (lines & streams::kHvEnables) == streams::kHvEnables; }
    bool Off() const { return !Enabled() && hv == 0 && ua == 0; }
    bool operator==(const BoardSeen&) const = default;
};

BoardSeen LookAtBoard() {
    return {ravlen_sim_low_lines(), ravlen_sim_dac_code(0), ravlen_sim_dac_code(1)};
}

void WriteState(const std::string& path, const UsbTestbed& bed, const BoardSeen& board,
                long long enablesLowAt, long long offAt) {
    if (path.empty())
        return;
    size_t written = 0;
    for (const auto& t : bed.OutTransfers())
        written += t.size();
    const std::string tmp = path + ".new";
    {
        char lines[8];
        std::snprintf(lines, sizeof lines, "0x%02x", board.lines);
        std::ofstream out(tmp);
        out << "bitmode A " << int(bed.BitMode()) << "\n"
            << "latency A " << int(bed.Latency()) << "\n"
            << "written A " << written << "\n"
            << "opens A " << bed.Claims() << "\n"
            << "opens B " << bed.Claims(0, 1) << "\n"
            << "lines A " << lines << "\n"
            << "enables A " << (board.Enabled() ? 1 : 0) << "\n"
            << "dacs A " << board.hv << " " << board.ua << "\n"
            << "enables-low-at " << enablesLowAt << "\n"
            << "off-at " << offAt << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

bool Switch(const std::string& name, UsbChipOptions& o) {
    if (name == "no-product-string")
        o.productString = false;
    else if (name == "no-serial-string")
        o.serialString = false;
    else if (name == "full-speed")
        o.highSpeed = false;
    else if (name == "serial-driver-bound")
        o.kernelDriverBound = true;
    else if (name == "detach-refused") {
        o.kernelDriverBound = true;
        o.detachAllowed = false;
    } else if (name == "configuration-refused")
        o.configurationFails = true;
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string state;
    UsbChipOptions options;
    int at = 1;
    for (; at < argc; ++at) {
        if (std::strcmp(argv[at], "--state") == 0 && at + 1 < argc)
            state = argv[++at];
        else if (std::strcmp(argv[at], "--chip") == 0 && at + 1 < argc) {
            if (!Switch(argv[++at], options)) {
                std::fprintf(stderr, "usb_testbed_host: unknown chip switch '%s'\n", argv[at]);
                return 2;
            }
        } else if (std::strcmp(argv[at], "--") == 0) {
            ++at;
            break;
        }
    }
    if (at >= argc) {
        std::fputs("usage: usb_testbed_host [--state FILE] [--chip SWITCH]... -- COMMAND [ARGS...]\n",
                   stderr);
        return 2;
    }
    const std::string preload = RAVLEN_UMOCKDEV_PRELOAD;
    if (preload.empty() || access(preload.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "umockdev's preload library is missing: skipped\n");
        return 77;
    }
    ravlen_sim_reset();
    UsbTestbed bed;
    bed.AddChip(options);
    BoardSeen board = LookAtBoard();
    long long enablesLowAt = 0, offAt = 0;
    WriteState(state, bed, board, enablesLowAt, offAt);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGUSR1, [](int) { g_unplug = 1; });
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        signal(s, [](int s) { g_passOn = s; });
    const pid_t child = fork();
    if (child == 0) {
        for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP})
            signal(s, SIG_DFL);
        const char* old = std::getenv("LD_PRELOAD");
        const std::string value = old && *old ? preload + ":" + old : preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        execvp(argv[at], argv + at);
        std::perror(argv[at]);
        _exit(127);
    }
    int childStatus = 0;
    bool childRuns = true;
    auto lastWrite = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t done;
        bool allGone = false;
        while ((done = waitpid(-1, &status, WNOHANG)) != 0) {
            if (done < 0) {
                allGone = errno == ECHILD;
                if (errno != EINTR)
                    break;
                continue;
            }
            if (done == child && (WIFEXITED(status) || WIFSIGNALED(status))) {
                childStatus = status;
                childRuns = false;
            }
        }
        if (g_unplug) {
            g_unplug = 0;
            bed.Unplug();
        }
        if (const int s = g_passOn) {
            g_passOn = 0;
            if (childRuns)
                kill(child, s);
        }
        const BoardSeen now = LookAtBoard();
        const bool changed = !(now == board);
        if (board.Enabled() && !now.Enabled())
            enablesLowAt = WallMs();
        if (!board.Off() && now.Off())
            offAt = WallMs();
        board = now;
        if (changed || allGone || std::chrono::steady_clock::now() - lastWrite >= kWriteEvery) {
            WriteState(state, bed, board, enablesLowAt, offAt);
            lastWrite = std::chrono::steady_clock::now();
        }
        if (allGone)
            break;
        std::this_thread::sleep_for(kLookEvery);
    }
    return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 128 + WTERMSIG(childStatus);
}
