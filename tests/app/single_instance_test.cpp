// One copy of the program per machine, whoever starts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/tube_control_app.h"

#include "tests/support/test_common.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Starts the program in `dir` with its output in dir/.stdout and dir/.stderr, as the user
// `asUser` when that is set (the tests run as root). The environment is changed by `env`
// ("NAME=value" sets, "NAME" alone removes).
pid_t StartProgram(const std::string& dir, uid_t asUser = 0, const std::vector<std::string>& args = {},
                   const std::vector<std::string>& env = {}) {
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen(out.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "w", stderr))
            _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LD_LIBRARY_PATH", NO_DRIVER_DIR, 1);
        // Its per-user data (the event journal) in its own folder, which becomes the user's.
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        for (const std::string& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        if (asUser != 0) {
            if (chown(dir.c_str(), asUser, asUser) != 0 || setgroups(0, nullptr) != 0 ||
                setgid(asUser) != 0 || setuid(asUser) != 0)
                _exit(126);
        }
        std::vector<char*> argv{const_cast<char*>(RAVLEN_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(RAVLEN_EXE, argv.data());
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
    // Looked at least once, so that a limit of 0 asks whether it has ended by now.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
}

void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    WaitForExit(pid, 5000ms);
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string& LockPath() {
    static const std::string path = platform::SingleInstanceMarker::LockPath(kInstanceMarkerName);
    return path;
}

// A copy of the program holds the marker somewhere on the machine (other test runs share
// it). Read from the kernel's tables, without taking the marker, which would turn away a
// copy that starts meanwhile.
bool MarkerHeld() {
    const std::string socketName = std::string("@") + kInstanceMarkerName;
    std::ifstream sockets("/proc/net/unix");
    for (std::string line; std::getline(sockets, line);)
        if (line.size() >= socketName.size() && line.ends_with(socketName))
            return true;
    struct stat st {};
    if (stat(LockPath().c_str(), &st) != 0)
        return false;
    // By file system and inode: each private /tmp of a test has its own inode numbers.
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find(" FLOCK ") != std::string::npos && line.find(file) != std::string::npos)
            return true;
    return false;
}

// Other test runs on the machine start copies one after another: a gap between two is enough.
void WaitUntilNoCopyRuns(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                                       120s) {
    while (MarkerHeld() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
}

// Starts the copy that a test needs running, once no other copy runs on the machine; one
// that starts at the same moment elsewhere may still win, and then this one tries again.
// Returns the process once its log exists, or -1.
pid_t StartFirstCopy(const std::string& dir, const std::vector<std::string>& args = {},
                     const std::vector<std::string>& env = {}) {
    const auto until = std::chrono::steady_clock::now() + 200s;
    while (std::chrono::steady_clock::now() < until) {
        WaitUntilNoCopyRuns(until);
        const pid_t pid = StartProgram(dir, 0, args, env);
        const auto end = std::chrono::steady_clock::now() + 20s;
        int status = -1;
        while (status == -1 && std::chrono::steady_clock::now() < end) {
            if (fs::exists(dir + "/RavlenLog.txt") && fs::file_size(dir + "/RavlenLog.txt") > 0)
                return pid;
            status = WaitForExit(pid, 20ms);
        }
        if (status == -1)
            Stop(pid);
        if (status != 4)
            return -1;
    }
    return -1;
}

constexpr const char* kAnotherCopyLine =
    "RavlenCtrl: another copy is running; only one runs at a time on this machine.\n";

}  // namespace

TEST(SingleInstance, SecondCopySaysSoEndsWithStatus4AndALaterCopyStarts) {
    ScratchDirectory base;
    for (const char* d : {"first", "second", "third"}) {
        fs::create_directory(d);
        fs::permissions(d, fs::perms::all);
    }
    const std::string first = base.Path() + "/first";
    const std::string second = base.Path() + "/second";
    const std::string third = base.Path() + "/third";

    pid_t a = StartFirstCopy(first);
    ASSERT_NE(a, -1) << "the first copy did not start: " << FileBytes(first + "/.stderr");
    const std::string firstLog = FileBytes(first + "/RavlenLog.txt");

    // Another user's copy counts as a second copy too.
    pid_t b = StartProgram(second, getuid() == 0 ? kNobody : 0);
    EXPECT_EQ(WaitForExit(b, 10000ms), 4) << "the second copy kept running or ended otherwise";
    EXPECT_EQ(FileBytes(second + "/.stderr"), kAnotherCopyLine);
    EXPECT_EQ(FileBytes(second + "/.stdout"), "");
    EXPECT_FALSE(fs::exists(second + "/RavlenLog.txt"));
    EXPECT_EQ(FileBytes(first + "/RavlenLog.txt"), firstLog);
    EXPECT_EQ(WaitForExit(a, 0ms), -1) << "the first copy was affected";

    Stop(a);
    pid_t c = StartFirstCopy(third);
    EXPECT_NE(c, -1) << "no new copy after the first ended: " << FileBytes(third + "/.stderr");
    if (c != -1)
        Stop(c);
}

namespace {

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end (at most `limit`) in `dir`.
Finished RunProgram(const std::string& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::milliseconds limit = 20000ms,
                    uid_t asUser = 0) {
    const pid_t pid = StartProgram(dir, asUser, args, env);
    Finished r;
    r.status = WaitForExit(pid, limit);
    if (r.status == -1)
        Stop(pid);
    r.out = FileBytes(dir + "/.stdout");
    r.err = FileBytes(dir + "/.stderr");
    return r;
}

// The same once no other copy runs on the machine; one that starts elsewhere at the same
// moment makes this run end with status 4, and then it runs again.
Finished RunAlone(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
    const auto until = std::chrono::steady_clock::now() + 200s;
    for (;;) {
        WaitUntilNoCopyRuns(until);
        const Finished r = RunProgram(dir, args, env);
        if (r.status != 4 || std::chrono::steady_clock::now() >= until)
            return r;
    }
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
        WaitUntilNoCopyRuns();
        const int fd = open(LockPath().c_str(), O_RDONLY | O_CREAT, 0444);
        ASSERT_GE(fd, 0) << LockPath();
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const Finished r = RunProgram(second, {}, {});
        close(fd);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, kAnotherCopyLine);
        EXPECT_FALSE(fs::exists(second + "/RavlenLog.txt"));
    }

    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace can be made here (unshare -n)";
    pid_t a = StartFirstCopy(first);
    ASSERT_NE(a, -1) << "the first copy did not start: " << FileBytes(first + "/.stderr");
    const std::string firstLog = FileBytes(first + "/RavlenLog.txt");
    const std::string command = "cd '" + second +
                                "' && QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH='" NO_DRIVER_DIR
                                "' timeout 20 unshare -n '" RAVLEN_EXE "' 2>.stderr";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4)
        << "the copy in its own network namespace: " << status;
    EXPECT_EQ(FileBytes(second + "/.stderr"), kAnotherCopyLine);
    EXPECT_FALSE(fs::exists(second + "/RavlenLog.txt"));
    EXPECT_EQ(FileBytes(first + "/RavlenLog.txt"), firstLog);
    Stop(a);
}

// Another user made the lock file and left nobody any access to it: the lock cannot be
// taken, the program says so, and it runs on the socket alone.
TEST(SingleInstance, ALockFileNobodyMayOpenIsReportedAndTheProgramStillStarts) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    ScratchDirectory base;
    fs::create_directory("run");
    const std::string run = base.Path() + "/run";
    // The other user reaches its data folder (run/data) by its full path, through this one.
    fs::permissions(base.Path(), fs::perms::others_exec, fs::perm_options::add);

    WaitUntilNoCopyRuns();
    // The file is changed in place, never replaced: a copy elsewhere may hold its lock.
    int fd = open(LockPath().c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW, 0);
    ASSERT_GE(fd, 0) << LockPath();
    constexpr uid_t kOtherUser = 65533;  // neither root nor the program's user
    ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
    ASSERT_EQ(fchmod(fd, 0), 0);

    const pid_t pid = StartProgram(run, kNobody);
    const bool started = WaitForFile(run + "/RavlenLog.txt", 20000ms);
    const int early = WaitForExit(pid, 0ms);
    if (early == -1)
        Stop(pid);
    // Left as the program itself makes it.
    const bool restored = fchown(fd, 0, 0) == 0 && fchmod(fd, 0444) == 0;
    close(fd);
    EXPECT_TRUE(restored) << LockPath();
    if (early == 126)
        GTEST_SKIP() << "cannot switch to user " << kNobody;

    EXPECT_TRUE(started) << "status " << early;
    EXPECT_EQ(early, -1) << "the program ended";
    // The toolkit may add its own lines about the other user's session.
    const std::string err = FileBytes(run + "/.stderr");
    EXPECT_TRUE(
        err.starts_with("RavlenCtrl: warning: cannot lock " + LockPath() +
                        " (Permission denied); a second copy is noticed only in this network namespace "
                        "until the file is removed.\n"))
        << err;
    EXPECT_EQ(err.find("RavlenCtrl:", 1), std::string::npos) << err;
}

TEST(CommandLine, AnswersWithoutTheWindowTheMarkerOrTheLog) {
    ScratchDirectory base;
    fs::create_directory("running");
    fs::create_directory("asked");
    const std::string asked = base.Path() + "/asked";
    // A copy runs meanwhile: none of these may count as a second copy or touch its marker.
    pid_t running = StartFirstCopy(base.Path() + "/running");
    ASSERT_NE(running, -1);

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
        {{"--record="}, {}, 2, "", "Missing value after '--record'"},
        {{"extra"}, {}, 2, "", "Unexpected argument 'extra'"},
        {{"--help"}, {}, 0, "--pre-warning <SECONDS>", ""},
        {{"--pre-warning", "31"},
         {},
         2,
         "",
         "--pre-warning: '31' is not a whole number of seconds from 0 to 30."},
        {{"--pre-warning=-1"}, {}, 2, "", "--pre-warning: '-1' is not"},
        {{"--pre-warning", "2,5"}, {}, 2, "", "--pre-warning: '2,5' is not"},
        {{"--pre-warning"}, {}, 2, "", "Missing value after '--pre-warning'"},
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
        const Finished r = RunAlone(base.Path(), {}, c.env);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("xvfb-run"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
    }
}

// Only the X11 and Wayland platforms need a display server: the others (offscreen, a frame
// buffer) run without DISPLAY, chosen on the command line or in the environment.
TEST(CommandLine, APlatformThatNeedsNoDisplayIsNotRefused) {
    ScratchDirectory base;
    const std::vector<std::string> none{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    auto with = [&](const std::string& extra) {
        std::vector<std::string> env = none;
        env.push_back(extra);
        return env;
    };
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool starts;
    } cases[] = {
        {{"-platform", "offscreen"}, none, true},
        {{"--platform", "offscreen"}, none, true},
        {{}, with("QT_QPA_PLATFORM=offscreen"), true},
        {{}, with("QT_QPA_PLATFORM=xcb;offscreen"), true},
        {{}, with("QT_QPA_PLATFORM=xcb"), false},
        {{"-platform", "wayland"}, with("QT_QPA_PLATFORM=offscreen"), false},
        {{}, with("QT_QPA_PLATFORM=offscreen:enable_fonts"), true},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string dir = base.Path() + "/" + std::to_string(++run);
        fs::create_directory(dir);
        SCOPED_TRACE(run);
        if (c.starts) {
            const pid_t pid = StartFirstCopy(dir, c.args, c.env);
            EXPECT_NE(pid, -1) << FileBytes(dir + "/.stderr");
            if (pid != -1)
                Stop(pid);
        } else {
            const Finished r = RunAlone(dir, c.args, c.env);
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find("RavlenCtrl: no display found"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir + "/RavlenLog.txt"));
        }
    }
}

TEST(ExitStatus, TellsAFailureAndASignalFromAnOrdinaryEnd) {
    ScratchDirectory base;
    WaitUntilNoCopyRuns();
    // A driver library without FT_Write: the initialisation reports it and the program ends.
    const Finished failed = RunProgram(base.Path(), {}, {"LD_LIBRARY_PATH=" FAILING_DRIVER_DIR});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(ReadLogMessages(base.Path() + "/RavlenLog.txt"),
              (std::vector<std::string>{"Ravlen Started", "Error: Can't Find FT_Write"}));
    // No controller was ever opened, so nothing was switched off either.
    EXPECT_TRUE(
        failed.err.ends_with("RavlenCtrl: ended by a device or driver error: \"Error: Can't Find FT_Write\" "
                             "The high voltage had not been switched on.\n"))
        << failed.err;

    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        fs::remove(base.Path() + "/RavlenLog.txt");
        pid_t pid = StartFirstCopy(base.Path());
        ASSERT_NE(pid, -1);
        std::this_thread::sleep_for(300ms);
        kill(pid, signal);
        EXPECT_EQ(WaitForExit(pid, 10000ms), 128 + signal);
        EXPECT_EQ(ReadLogMessages(base.Path() + "/RavlenLog.txt"),
                  std::vector<std::string>{"Ravlen Started"});
        EXPECT_EQ(FileBytes(base.Path() + "/.stderr").find("RavlenCtrl:"), std::string::npos);
    }
}
