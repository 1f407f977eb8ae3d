// Runs a command on the emulated bus: one dual-interface chip with the simulator's board
// behind it, served from this process while the command (and what it starts) talks to it
// through umockdev. Used by the scripts that run the installed-style tools: the launcher
// with the program, and the probe.
//
//   usb_testbed_host [--state FILE] -- COMMAND [ARGS...]
//
// FILE is rewritten a few times a second with the chip's state ("bitmode A 2",
// "latency A 4", "written A <bytes>"). The exit status is the command's; 77 when umockdev's
// preload library is missing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "sim/ravlen_sim.h"
#include "tests/usb/usb_testbed.h"

#ifndef RAVLEN_UMOCKDEV_PRELOAD
#define RAVLEN_UMOCKDEV_PRELOAD ""
#endif

namespace {

void WriteState(const std::string& path, const UsbTestbed& bed) {
    if (path.empty())
        return;
    size_t written = 0;
    for (const auto& t : bed.OutTransfers())
        written += t.size();
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp);
        out << "bitmode A " << int(bed.BitMode()) << "\n"
            << "latency A " << int(bed.Latency()) << "\n"
            << "written A " << written << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string state;
    int at = 1;
    for (; at < argc; ++at) {
        if (std::strcmp(argv[at], "--state") == 0 && at + 1 < argc)
            state = argv[++at];
        else if (std::strcmp(argv[at], "--") == 0) {
            ++at;
            break;
        }
    }
    if (at >= argc) {
        std::fputs("usage: usb_testbed_host [--state FILE] -- COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    const std::string preload = RAVLEN_UMOCKDEV_PRELOAD;
    if (preload.empty() || access(preload.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "umockdev's preload library is missing: skipped\n");
        return 77;
    }
    ravlen_sim_reset();
    UsbTestbed bed;
    bed.AddChip();
    WriteState(state, bed);

    const pid_t child = fork();
    if (child == 0) {
        const char* old = std::getenv("LD_PRELOAD");
        const std::string value = old && *old ? preload + ":" + old : preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        execvp(argv[at], argv + at);
        std::perror(argv[at]);
        _exit(127);
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        WriteState(state, bed);
        if (done == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
