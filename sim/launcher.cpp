// ravlen-sim: runs RavlenCtrl on the simulated board. It points the library
// search at the simulator, sets up the control socket for ravlen-simctl and the
// board from its options (checked by the rules the simulator applies), then becomes the
// program.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board_settings.h"
#include "sim/socket_path.h"

#ifndef RAVLEN_SIM_VERSION
#define RAVLEN_SIM_VERSION "unknown"
#endif
#ifndef RAVLEN_SIM_BUILD_LIBDIR
#define RAVLEN_SIM_BUILD_LIBDIR ""
#endif
#ifndef RAVLEN_SIM_BUILD_PROGRAM
#define RAVLEN_SIM_BUILD_PROGRAM ""
#endif

namespace {

// The program's own statuses for a usage error and a missing display, so that a script
// sees the same whether the launcher or the program noticed.
constexpr int kUsageError = 2;
constexpr int kNoDisplay = 3;

std::string SelfDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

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
        "library not found), 126 and 127 (program not runnable or not found).\n",
        out);
}

[[noreturn]] void UsageError(const std::string& text) {
    std::fprintf(stderr, "ravlen-sim: %s\nTry 'ravlen-sim --help' for the options.\n", text.c_str());
    std::exit(kUsageError);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    std::vector<std::string> passThrough;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("ravlen-sim %s\n", RAVLEN_SIM_VERSION);
            return 0;
        }
        if (arg == "--") {
            for (++i; i < argc; ++i)
                passThrough.emplace_back(argv[i]);
            break;
        }
        // "--name value" or "--name=value".
        std::string name = arg.substr(0, arg.find('='));
        bool inlineValue = name.size() < arg.size();
        auto value = [&]() -> std::string {
            if (inlineValue)
                return arg.substr(name.size() + 1);
            if (i + 1 >= argc)
                UsageError(name + " needs a value");
            return argv[++i];
        };
        const ravlen::sim::BoardOption* option = nullptr;
        for (const ravlen::sim::BoardOption& o : ravlen::sim::BoardOptions())
            if (name == o.name)
                option = &o;
        if (option) {
            std::string v = value();
            std::string allowed = ravlen::sim::RejectedValue(*option, v);
            if (!allowed.empty())
                UsageError(name + ": '" + v + "' is not allowed; use " + allowed);
            setenv(option->variable, v.c_str(), 1);
        } else if (name == "--program") {
            program = value();
            if (program.empty())
                UsageError("--program needs a path");
        } else {
            passThrough.push_back(arg);
        }
    }

    // Without a display the program cannot open its window; say so here, before a board
    // and a socket are set up for nothing.
    auto set = [](const char* var) {
        const char* v = std::getenv(var);
        return v && *v;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fputs(
            "ravlen-sim: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a "
            "desktop session, or without one under xvfb-run: xvfb-run ravlen-sim\n",
            stderr);
        return kNoDisplay;
    }

    std::string self = SelfDir();
    // Beside-itself locations first: an installed copy must take its own library, not the
    // one of the build tree it was made from (which may be older, or gone).
    std::string libdir;
    for (const std::string& dir :
         {self + "/sim/lib", self + "/../lib/ravlen-sim/driver", std::string(RAVLEN_SIM_BUILD_LIBDIR)}) {
        if (Exists(dir + "/libftd2xx.so", R_OK)) {
            libdir = dir;
            break;
        }
    }
    if (libdir.empty()) {
        std::fprintf(stderr, "ravlen-sim: simulator library libftd2xx.so not found\n");
        return 1;
    }
    const char* oldPath = std::getenv("LD_LIBRARY_PATH");
    std::string searchPath = libdir + (oldPath && *oldPath ? ":" + std::string(oldPath) : "");
    setenv("LD_LIBRARY_PATH", searchPath.c_str(), 1);

    std::string socketPath = ravlen::sim::DefaultSocketPath();
    setenv("RAVLEN_SIM_SOCKET", socketPath.c_str(), 1);
    setenv("RAVLEN_SIM_LATENCY_MS", "4", 0);
    std::fprintf(stderr, "ravlen-sim: simulated board, control with ravlen-simctl (socket %s)\n",
                 socketPath.c_str());

    if (program.empty()) {
        for (const std::string& p : {self + "/RavlenCtrl", std::string(RAVLEN_SIM_BUILD_PROGRAM)}) {
            if (Exists(p, X_OK)) {
                program = p;
                break;
            }
        }
    }
    if (program.empty())
        program = "RavlenCtrl";  // from PATH

    std::vector<char*> args;
    args.push_back(program.data());
    for (std::string& a : passThrough)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Becoming the program hands its exit status and any signal sent to this process
    // straight to it.
    execvp(program.c_str(), args.data());
    int error = errno;
    std::fprintf(stderr, "ravlen-sim: %s: %s\n", program.c_str(), std::strerror(error));
    return error == ENOENT ? 127 : 126;
}
