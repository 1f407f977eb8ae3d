// ravlen-simctl: sends one command to a running simulator's control socket and
// prints the answer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/control_commands.h"
#include "sim/socket_path.h"

#ifndef RAVLEN_SIM_VERSION
#define RAVLEN_SIM_VERSION "unknown"
#endif

namespace {

// Continuation lines of a help text are indented by 35 spaces: 2 of margin, 32 of name column, 1
// of gap. That way they line up under the first line's text.
void Usage(FILE* out) {
    std::fputs(
        "usage: ravlen-simctl [--socket PATH] COMMAND [ARGS...]\n"
        "       ravlen-simctl --version | --help\n"
        "commands:\n",
        out);
    for (const ravlen::sim::ControlCommand& c : ravlen::sim::ControlCommands()) {
        const std::string left = std::string(c.name) + (*c.arguments ? " " : "") + c.arguments;
        std::string help = c.help;
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(35, ' '));
        std::fprintf(out, "  %-32s %s\n", left.c_str(), help.c_str());
    }
    std::fputs("Exit status: 0 done, 1 the simulator refused the command or cannot be reached, 2 usage.\n",
               out);
}

[[noreturn]] void UsageError(const std::string& text) {
    std::fprintf(stderr, "ravlen-simctl: %s\nTry 'ravlen-simctl --help'.\n", text.c_str());
    std::exit(2);
}

}  // namespace

// Options are recognised only before the first command word. After it, even "--help" is sent on as
// part of the command.
int main(int argc, char** argv) {
    std::string path = ravlen::sim::DefaultSocketPath();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (words.empty() && (arg == "-h" || arg == "--help")) {
            Usage(stdout);
            return 0;
        }
        if (words.empty() && arg == "--version") {
            std::printf("ravlen-simctl %s\n", RAVLEN_SIM_VERSION);
            return 0;
        }
        if (words.empty() && arg == "--socket") {
            if (i + 1 >= argc)
                UsageError("--socket needs a path");
            path = argv[++i];
        } else if (words.empty() && arg.rfind("--socket=", 0) == 0) {
            // Drops the 9 characters of "--socket=". An empty path then fails the lstat check
            // below.
            path = arg.substr(9);
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        Usage(stderr);
        return 2;
    }
    // Checked here, before any simulator is looked for: a command that cannot be sent is the
    // command line's fault, whether a simulator runs or not.
    if (const std::string error = ravlen::sim::ControlCommandError(words); !error.empty())
        UsageError(error);
    // Words are rejoined with single spaces, and the simulator splits them again on whitespace.
    std::string command;
    for (const std::string& w : words)
        command += (command.empty() ? "" : " ") + w;

    // Talk only to a socket of this user.
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a socket is refused as well. The socket
    // must be owned by the effective user.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        std::fprintf(stderr,
                     "ravlen-simctl: no simulator socket of this user at %s (is a program running "
                     "under ravlen-sim with this socket?)\n",
                     path.c_str());
        return 1;
    }
    sockaddr_un addr{};
    // sun_path must hold the path and its terminating zero, hence the >=.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "ravlen-simctl: socket path too long\n");
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "ravlen-simctl: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // The simulator takes commands as lines, so the newline ends this one.
    command += '\n';
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. A partial send counts as failure.
    if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
        std::fprintf(stderr, "ravlen-simctl: send: %s\n", std::strerror(errno));
        return 1;
    }
    // Closing the write side marks the end of input. Reading then runs to end of file, so a reply
    // of several lines, such as status, arrives whole.
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    std::fputs(reply.c_str(), stdout);
    // Exit 1 when the reply starts with "error", as the simulator's refusals do.
    return reply.rfind("error", 0) == 0 ? 1 : 0;
}
