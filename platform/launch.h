// What the launchers (ravlen-sim, ravlen-usb) share: their command line, where they stand,
// the display check (the program's own too), the library search path, and starting the
// program. Header only: the launchers are small programs of their own, built without the
// program's library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::launch {

// The program's own statuses for a usage error and a missing display, so that a script
// sees the same whether the launcher or the program noticed.
constexpr int kUsageError = 2;
constexpr int kNoDisplay = 3;

// The folder of the running executable.
inline std::string SelfFolder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    const std::string path(buf, static_cast<size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Whether the program can open its window with these arguments in this environment: the
// toolkit's platform is the one named by -platform (or --platform) among the program's
// arguments, else by QT_QPA_PLATFORM (a list separated by ';' is tried in its order), else
// the desktop's. Only the X11 and Wayland platforms need a display server (DISPLAY or a
// -display argument, or WAYLAND_DISPLAY); offscreen, a frame buffer and the others do not.
inline bool HasDisplay(const std::vector<std::string>& programArgs = {}) {
    auto set = [](const char* var) {
        const char* v = std::getenv(var);
        return v && *v;
    };
    std::string platforms;
    bool displayArgument = false;
    for (size_t i = 0; i + 1 < programArgs.size(); ++i) {
        if (programArgs[i] == "-platform" || programArgs[i] == "--platform")
            platforms = programArgs[i + 1];
        else if (programArgs[i] == "-display" || programArgs[i] == "--display")
            displayArgument = true;
    }
    if (platforms.empty() && set("QT_QPA_PLATFORM"))
        platforms = std::getenv("QT_QPA_PLATFORM");
    const bool x11 = set("DISPLAY") || displayArgument;
    if (platforms.empty())
        return x11 || set("WAYLAND_DISPLAY");
    size_t start = 0;
    for (;;) {
        const size_t end = platforms.find(';', start);
        const std::string entry = platforms.substr(start, end == std::string::npos ? end : end - start);
        const std::string name = entry.substr(0, entry.find(':'));  // "name:option=value,..."
        if (name == "xcb" ? x11 : name.rfind("wayland", 0) == 0 ? set("WAYLAND_DISPLAY") : !name.empty())
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// The entries of a library search path, split where the loader splits them (':' and ';').
inline std::vector<std::string> SplitSearchPath(const std::string& path) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of(":;", start);
        entries.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return entries;
        start = end + 1;
    }
}

inline std::string JoinSearchPath(const std::vector<std::string>& entries) {
    std::string path;
    for (size_t i = 0; i < entries.size(); ++i)
        path += (i == 0 ? "" : ":") + entries[i];
    return path;
}

// An entry the launchers can read as the loader does: an absolute folder without the
// loader's $ORIGIN/$LIB/$PLATFORM tokens.
inline bool IsPlainAbsoluteEntry(const std::string& entry) {
    return !entry.empty() && entry[0] == '/' && entry.find('$') == std::string::npos;
}

// Sets the program's LD_LIBRARY_PATH; no entries at all unsets it.
inline void SetLibraryPath(const std::vector<std::string>& entries) {
    if (entries.empty())
        unsetenv("LD_LIBRARY_PATH");
    else
        setenv("LD_LIBRARY_PATH", JoinSearchPath(entries).c_str(), 1);
}

inline std::vector<std::string> LibraryPathEntries() {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    return path && *path ? SplitSearchPath(path) : std::vector<std::string>{};
}

// Drops the entries of LD_LIBRARY_PATH that are empty, relative or carry a loader token,
// and says which. The loader reads an empty or relative entry against the current folder,
// so a libftd2xx.so lying where the launcher was started would be loaded in place of the
// one the launcher chose and names. Done before anything is chosen.
inline void DropRelativeLibraryPaths(const std::string& launcher) {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (!path || !*path)  // the loader ignores an empty value as a whole
        return;
    std::vector<std::string> kept;
    std::string dropped;
    for (const std::string& e : SplitSearchPath(path)) {
        const std::string quoted = "'" + e + "'";
        if (IsPlainAbsoluteEntry(e))
            kept.push_back(e);
        else if (dropped.find(quoted) == std::string::npos)
            dropped += (dropped.empty() ? "" : ", ") + quoted;
    }
    SetLibraryPath(kept);
    if (!dropped.empty())
        std::fprintf(stderr, "%s: LD_LIBRARY_PATH: left out %s (only absolute folders are searched)\n",
                     launcher.c_str(), dropped.c_str());
}

// Puts `folder` first in the library search of the program about to run.
inline void PrependLibraryPath(const std::string& folder) {
    std::vector<std::string> entries = LibraryPathEntries();
    entries.insert(entries.begin(), folder);
    SetLibraryPath(entries);
}

[[noreturn]] inline void UsageError(const std::string& launcher, const std::string& text) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for the options.\n", launcher.c_str(), text.c_str(),
                 launcher.c_str());
    std::exit(kUsageError);
}

struct Arguments {
    std::string program;                   // --program PATH, empty when not given
    std::vector<std::string> passThrough;  // what goes to the program
    bool help = false;
};

// A launcher's own option: gets its name and a reader of its value ("--name value" or
// "--name=value"); returns false for a name it does not know, which then goes to the program.
using OptionReader = std::function<bool(const std::string& name, const std::function<std::string()>& value)>;

// Reads the command line: -h/--help (the reading stops there when `helpEnds`), --version
// (prints "<launcher> <version>" and ends), --program PATH, the launcher's own options, and
// after "--" everything for the program.
inline Arguments ReadArguments(int argc, char** argv, const std::string& launcher, const char* version,
                               bool helpEnds, const OptionReader& option) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            a.help = true;
            if (helpEnds)
                return a;
            continue;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", launcher.c_str(), version);
            std::exit(0);
        }
        if (arg == "--") {
            for (++i; i < argc; ++i)
                a.passThrough.emplace_back(argv[i]);
            break;
        }
        const std::string name = arg.substr(0, arg.find('='));
        const bool inlineValue = name.size() < arg.size();
        const std::function<std::string()> value = [&]() -> std::string {
            if (inlineValue)
                return arg.substr(name.size() + 1);
            if (i + 1 >= argc)
                UsageError(launcher, name + " needs a value");
            return argv[++i];
        };
        if (name == "--program") {
            a.program = value();
            if (a.program.empty())
                UsageError(launcher, "--program needs a path");
        } else if (!option(name, value)) {
            a.passThrough.push_back(arg);
        }
    }
    return a;
}

// The program to run: the one given, else RavlenCtrl beside the launcher, never one found
// elsewhere (a build tree, PATH). Empty, after saying so, when none lies beside it.
inline std::string ProgramPath(const std::string& launcher, const std::string& program,
                               const std::string& self) {
    if (!program.empty())
        return program;
    const std::string beside = self + "/RavlenCtrl";
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    std::fprintf(stderr, "%s: no RavlenCtrl beside %s (in %s); name the program with --program PATH\n",
                 launcher.c_str(), launcher.c_str(), self.c_str());
    return {};
}

// Replaces this process by `program`; a name given without a folder (`given`, as the user
// asked for it so) is looked up on PATH. Returns only when that failed, with the status to
// end with: 127 for a program that is not there, as a shell gives for a command it cannot
// find, else 126.
inline int ExecProgram(const std::string& launcher, std::string program, bool given,
                       std::vector<std::string> passThrough) {
    std::vector<char*> args;
    args.push_back(program.data());
    for (std::string& a : passThrough)
        args.push_back(a.data());
    args.push_back(nullptr);
    if (given)
        execvp(program.c_str(), args.data());
    else
        execv(program.c_str(), args.data());
    const int error = errno;
    std::fprintf(stderr, "%s: %s: %s\n", launcher.c_str(), program.c_str(), std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

// Becomes the program (ProgramPath). Becoming it hands the program's exit status and any
// signal sent to this process straight to it. Returns only when that failed, with 127 or
// 126 (ExecProgram).
inline int BecomeProgram(const std::string& launcher, const std::string& program, const std::string& self,
                         std::vector<std::string> passThrough) {
    const std::string path = ProgramPath(launcher, program, self);
    if (path.empty())
        return 127;
    return ExecProgram(launcher, path, !program.empty(), std::move(passThrough));
}

}  // namespace platform::launch
