// ravlen-sim: runs RavlenCtrl on the simulated board. It points the library
// search at the simulator, sets up the control socket for ravlen-simctl and the
// board from its options (checked by the rules the simulator applies), then becomes the
// program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/launch.h"
#include "sim/board_settings.h"
#include "sim/socket_path.h"

#ifndef RAVLEN_SIM_VERSION
#define RAVLEN_SIM_VERSION "unknown"
#endif

namespace {

namespace launch = platform::launch;

bool Exists(const std::string& path, int mode) {
    return !path.empty() && access(path.c_str(), mode) == 0;
}

void Usage(FILE* out) {
    std::fputs("usage: ravlen-sim [OPTIONS] [--] [PROGRAM ARGS...]\n", out);
    for (const ravlen::sim::BoardOption& o : ravlen::sim::BoardOptions()) {
        std::string left = std::string(o.name) + " " + o.value;
        std::fprintf(out, "  %-30s %s\n", left.c_str(), o.help);
    }
    std::fputs(
        "  --program PATH                 the program to run (default RavlenCtrl)\n"
        "  --version                      print ravlen-sim's version and end\n"
        "  -h, --help                     print this text and end\n"
        "Any other argument goes to the program. ravlen-sim becomes the program, so its exit\n"
        "status is the program's; its own are 2 (bad option), 3 (no display), 1 (simulator\n"
        "library not found), 126 and 127 (program not runnable, or not found: without\n"
        "--program only RavlenCtrl beside ravlen-sim is run). Empty and relative\n"
        "LD_LIBRARY_PATH entries are left out.\n"
        "Model codes (--model) and the tube limits the program applies on connecting:\n"
        " 0 Sarpa   35 to 70 kV, 10 to 143 uA, 10 W (setpoints capped at 9950 mW)\n"
        " 1 Telvo   10 to 50 kV, 5 to 200 uA, 4 W (capped at 3950 mW)\n"
        " 2 Orrin   10 to 50 kV, 5 to 200 uA, 10 W (capped at 9950 mW)\n"
        " 3 Ravlen  by the serial number: from 1118880 (--serial 01118880) as Telvo; from 10000\n"
        "           (the default 00012345) 10 to 40 kV, 5 to 200 uA, 4 W (capped at 3950 mW)\n",
        out);
}

[[noreturn]] void UsageError(const std::string& text) {
    launch::UsageError("ravlen-sim", text);
}

}  // namespace

int main(int argc, char** argv) {
    const launch::Arguments args =
        launch::ReadArguments(argc, argv, "ravlen-sim", RAVLEN_SIM_VERSION, true,
                              [](const std::string& name, const std::function<std::string()>& value) {
                                  for (const ravlen::sim::BoardOption& o : ravlen::sim::BoardOptions()) {
                                      if (name != o.name)
                                          continue;
                                      const std::string v = value();
                                      const std::string allowed = ravlen::sim::RejectedValue(o, v);
                                      if (!allowed.empty())
                                          UsageError(name + ": '" + v + "' is not allowed; use " + allowed);
                                      setenv(o.variable, v.c_str(), 1);
                                      return true;
                                  }
                                  return false;
                              });
    if (args.help) {
        Usage(stdout);
        return 0;
    }

    // Without a display the program cannot open its window; say so here, before a board
    // and a socket are set up for nothing.
    if (!launch::HasDisplay(args.passThrough)) {
        std::fputs(
            "ravlen-sim: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a "
            "desktop session, or without one under xvfb-run: xvfb-run ravlen-sim\n",
            stderr);
        return launch::kNoDisplay;
    }

    launch::DropRelativeLibraryPaths("ravlen-sim");
    const std::string self = launch::SelfFolder();
    // Only where the launcher itself lies: the build tree's layout, then the installation's.
    // Put first on the search path, the folder holding it is where the search ends.
    std::string libdir;
    for (const std::string& dir : {self + "/sim/lib", self + "/../lib/ravlen-sim/driver"}) {
        if (Exists(dir + "/libftd2xx.so", R_OK)) {
            libdir = dir;
            break;
        }
    }
    if (libdir.empty()) {
        std::fprintf(stderr, "ravlen-sim: simulator library libftd2xx.so not found\n");
        return 1;
    }
    launch::PrependLibraryPath(libdir);

    // The simulator says where its socket is once it has made it; a path it cannot have is
    // said here, and the program runs without one.
    std::string error;
    const std::string socketPath = ravlen::sim::PrepareSocketPath(error);
    if (socketPath.empty()) {
        std::fprintf(stderr,
                     "ravlen-sim: no control socket: %s; ravlen-simctl cannot reach this run (set "
                     "XDG_RUNTIME_DIR, or give --socket PATH)\n",
                     error.c_str());
        unsetenv("RAVLEN_SIM_SOCKET");
    } else {
        setenv("RAVLEN_SIM_SOCKET", socketPath.c_str(), 1);
    }
    setenv("RAVLEN_SIM_LATENCY_MS", "4", 0);

    return launch::BecomeProgram("ravlen-sim", args.program, self, args.passThrough);
}
