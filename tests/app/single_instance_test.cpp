// One copy of the program per machine, whoever starts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/tube_control_app.h"

#include "tests/support/test_common.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t StartProgram(const std::string& dir, bool asOtherUser) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LD_LIBRARY_PATH", NO_DRIVER_DIR, 1);
        if (asOtherUser && getuid() == 0) {
            chown(dir.c_str(), 65534, 65534);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(126);
        }
        execl(RAVLEN_EXE, RAVLEN_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(path) && fs::file_size(path) > 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Exit status, or -1 when the process is still running after the limit.
int WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    WaitForExit(pid, 5000ms);
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SingleInstance, SecondCopyEndsSilentlyAndALaterCopyStarts) {
    ScratchDirectory base;
    for (const char* d : {"first", "second", "third"}) {
        fs::create_directory(d);
        fs::permissions(d, fs::perms::all);
    }
    const std::string first = base.Path() + "/first";
    const std::string second = base.Path() + "/second";
    const std::string third = base.Path() + "/third";

    pid_t a = StartProgram(first, false);
    ASSERT_TRUE(WaitForFile(first + "/RavlenLog.txt", 20000ms)) << "the first copy did not start";
    const std::string firstLog = FileBytes(first + "/RavlenLog.txt");

    // Another user's copy counts as a second copy too.
    pid_t b = StartProgram(second, true);
    EXPECT_EQ(WaitForExit(b, 10000ms), 0) << "the second copy kept running";
    EXPECT_FALSE(fs::exists(second + "/RavlenLog.txt"));
    EXPECT_EQ(FileBytes(first + "/RavlenLog.txt"), firstLog);
    EXPECT_EQ(WaitForExit(a, 0ms), -1) << "the first copy was affected";

    Stop(a);
    pid_t c = StartProgram(third, false);
    EXPECT_TRUE(WaitForFile(third + "/RavlenLog.txt", 20000ms)) << "no new copy after the first ended";
    Stop(c);
}

namespace {

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end (at most `limit`) in `dir` with `args`, the environment
// changed by `env` ("NAME=value" sets, "NAME" alone removes).
Finished RunProgram(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::chrono::milliseconds limit = 20000ms) {
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LD_LIBRARY_PATH", NO_DRIVER_DIR, 1);
        for (const std::string& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(RAVLEN_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(RAVLEN_EXE, argv.data());
        _exit(127);
    }
    Finished r;
    r.status = WaitForExit(pid, limit);
    if (r.status == -1)
        Stop(pid);
    r.out = FileBytes(out);
    r.err = FileBytes(err);
    return r;
}

}  // namespace

TEST(SingleInstance, ACopyInAnotherNetworkNamespaceOrHoldingOnlyTheLockCountsToo) {
    ScratchDirectory base;
    fs::create_directory("first");
    fs::create_directory("second");
    const std::string first = base.Path() + "/first";
    const std::string second = base.Path() + "/second";

    // The lock file alone marks a running copy.
    {
        const std::string lock = platform::SingleInstanceMarker::LockPath(kInstanceMarkerName);
        const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0444);
        ASSERT_GE(fd, 0) << lock;
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const Finished r = RunProgram(second, {}, {});
        close(fd);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists(second + "/RavlenLog.txt"));
    }

    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace can be made here (unshare -n)";
    pid_t a = StartProgram(first, false);
    ASSERT_TRUE(WaitForFile(first + "/RavlenLog.txt", 20000ms)) << "the first copy did not start";
    const std::string firstLog = FileBytes(first + "/RavlenLog.txt");
    const std::string command = "cd '" + second + "' && QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH='" NO_DRIVER_DIR
                                "' timeout 20 unshare -n '" RAVLEN_EXE "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the copy in its own network namespace kept running";
    EXPECT_FALSE(fs::exists(second + "/RavlenLog.txt"));
    EXPECT_EQ(FileBytes(first + "/RavlenLog.txt"), firstLog);
    Stop(a);
}

TEST(CommandLine, AnswersWithoutTheWindowTheMarkerOrTheLog) {
    ScratchDirectory base;
    fs::create_directory("running");
    fs::create_directory("asked");
    const std::string asked = base.Path() + "/asked";
    // A copy runs meanwhile: none of these may count as a second copy or touch its marker.
    pid_t running = StartProgram(base.Path() + "/running", false);
    ASSERT_TRUE(WaitForFile(base.Path() + "/running/RavlenLog.txt", 20000ms));

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* out;  // found in standard output
        const char* err;  // found in standard error
    } cases[] = {
        {{"--help"}, {}, 0, "--record <FILE>", ""},
        {{"-h"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, 0, "Usage:", ""},
        {{"--version"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, 0, "RavlenCtrl 1.0.0.10\n", ""},
        {{"--frobnicate"}, {}, 2, "", "Unknown option 'frobnicate'"},
        {{"--record"}, {}, 2, "", "Missing value after '--record'"},
        {{"extra"}, {}, 2, "", "Unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Finished r = RunProgram(asked, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(asked + "/RavlenLog.txt"));
    }
    EXPECT_EQ(WaitForExit(running, 0ms), -1) << "the running copy was affected";
    Stop(running);
}

TEST(CommandLine, ACopyWithADottedNameStillFindsItsVersion) {
    ScratchDirectory base;
    const std::string dotted = base.Path() + "/RavlenCtrl-1.0";
    fs::copy_file(RAVLEN_EXE, dotted);
    const std::string out = base.Path() + "/version.txt";
    ASSERT_EQ(std::system(("'" + dotted + "' --version > '" + out + "'").c_str()), 0);
    EXPECT_EQ(FileBytes(out), "RavlenCtrl 1.0.0.10\n");
}

TEST(CommandLine, WithoutADisplayItSaysSoInOneLine) {
    ScratchDirectory base;
    const struct {
        std::vector<std::string> env;
        const char* says;
    } cases[] = {
        {{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "no display found"},
        {{"DISPLAY=:97", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "could not connect to the display (:97)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const Finished r = RunProgram(base.Path(), {}, c.env);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("xvfb-run"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
    }
}

TEST(ExitStatus, TellsAFailureAndASignalFromAnOrdinaryEnd) {
    ScratchDirectory base;
    // A driver library without FT_Write: the initialisation reports it and the program ends.
    const Finished failed = RunProgram(base.Path(), {}, {"LD_LIBRARY_PATH=" FAILING_DRIVER_DIR});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(ReadLogMessages(base.Path() + "/RavlenLog.txt"),
              (std::vector<std::string>{"Ravlen Started", "Error: Can't Find FT_Write"}));

    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        fs::remove(base.Path() + "/RavlenLog.txt");
        pid_t pid = StartProgram(base.Path(), false);
        ASSERT_TRUE(WaitForFile(base.Path() + "/RavlenLog.txt", 20000ms));
        std::this_thread::sleep_for(300ms);
        kill(pid, signal);
        EXPECT_EQ(WaitForExit(pid, 10000ms), 128 + signal);
        EXPECT_EQ(ReadLogMessages(base.Path() + "/RavlenLog.txt"), std::vector<std::string>{"Ravlen Started"});
    }
}
