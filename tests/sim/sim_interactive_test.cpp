// Interactive use: the board set from the environment at load, the control
// socket driven by ravlen-simctl, and the launcher's environment.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/sim/sim_fixture.h"

namespace {

struct Result {
    int exitCode = -1;
    std::string output;
};

Result RunCommand(const std::string& command) {
    Result r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        r.output.append(buf, n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

template <typename F>
F Resolve(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
}

TEST(SimInteractive, EnvironmentSetsTheBoardAndTheSocketDrivesIt) {
    std::string base = "/tmp/ravlen-sim-test-" + std::to_string(getpid());
    std::string socketPath = base + ".sock";
    std::string tracePath = base + ".trace";
    setenv("RAVLEN_SIM_SOCKET", socketPath.c_str(), 1);
    setenv("RAVLEN_SIM_TRACE", tracePath.c_str(), 1);
    setenv("RAVLEN_SIM_SERIAL", "00009999,00123456", 1);
    setenv("RAVLEN_SIM_DESCRIPTION", "Telvo USB Controller", 1);
    setenv("RAVLEN_SIM_MODEL", "1", 1);
    setenv("RAVLEN_SIM_INTERLOCK", "open", 1);

    // A second copy of the library, which reads the environment as it loads.
    testing::internal::CaptureStderr();
    void* lib = dlopen(RAVLEN_SIM_LIB_NO_EE_READ, RTLD_NOW | RTLD_LOCAL);
    const std::string loadMessages = testing::internal::GetCapturedStderr();
    ASSERT_NE(lib, nullptr) << dlerror();
    auto listDevices = Resolve<FT_STATUS (*)(PVOID, PVOID, DWORD)>(lib, "FT_ListDevices");
    auto highLines = Resolve<unsigned char (*)()>(lib, "ravlen_sim_high_lines");

    struct stat st {};
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DWORD count = 0;
    ASSERT_EQ(listDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 4u);
    char text[64] = {};
    ASSERT_EQ(listDevices(reinterpret_cast<PVOID>(2), text, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
              FT_OK);
    EXPECT_STREQ(text, "00123456A");
    ASSERT_EQ(listDevices(reinterpret_cast<PVOID>(1), text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
              FT_OK);
    EXPECT_STREQ(text, "Telvo USB Controller B");
    EXPECT_EQ(highLines(), 0x02);  // model 1, interlock open

    // Said once the socket is there, and not before.
    EXPECT_NE(loadMessages.find("ravlen simulator: control socket " + socketPath + ", for ravlen-simctl\n"),
              std::string::npos)
        << loadMessages;

    std::string ctl = std::string(RAVLEN_SIMCTL) + " --socket " + socketPath + " ";
    struct Step {
        const char* command;
        int exitCode;
        const char* outputHas;
    };
    const Step steps[] = {
        {"interlock close", 0, "ok"},
        {"status", 0, "serial 00009999, plugged, model code 1, interlock closed"},
        {"fail FT_Bogus", 1, "error"},
        {"fail FT_Write 2 4", 0, "ok"},
        {"interlock close 7", 1, "error: interlock open|close [INDEX]"},
        {"unplug 1", 0, "ok"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        Result r = RunCommand(ctl + s.command);
        EXPECT_EQ(r.exitCode, s.exitCode) << r.output;
        EXPECT_NE(r.output.find(s.outputHas), std::string::npos) << r.output;
    }
    EXPECT_EQ(highLines(), 0x03);
    ASSERT_EQ(listDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 2u);

    std::ifstream trace(tracePath);
    std::stringstream lines;
    lines << trace.rdbuf();
    EXPECT_NE(lines.str().find("FT_ListDevices"), std::string::npos);
    std::remove(tracePath.c_str());
}

// A path the simulator cannot have is said, and not announced as its socket.
TEST(SimInteractive, ASocketPathTakenByAnotherUsersFileIsNotAnnounced) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    const std::string path = "/tmp/ravlen-sim-taken-" + std::to_string(getpid()) + ".sock";
    std::ofstream(path) << "";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    setenv("RAVLEN_SIM_SOCKET", path.c_str(), 1);
    testing::internal::CaptureStderr();
    void* lib = dlopen(RAVLEN_SIM_LIB_NO_PURGE_SETBITMODE, RTLD_NOW | RTLD_LOCAL);
    const std::string said = testing::internal::GetCapturedStderr();
    unlink(path.c_str());
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(said,
              "ravlen simulator: no control socket: " + path + " exists and is not this user's socket\n");
}

// Without XDG_RUNTIME_DIR the socket goes into a folder of the user's own in the temporary
// folder: made with mode 0700, used only while it is this user's directory; a name another
// user holds is passed over, and ravlen-simctl finds the same folder.
TEST(SimInteractive, WithoutARuntimeFolderTheSocketGoesIntoAPrivateFolder) {
    char scratch[] = "/tmp/ravlen-sim-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string tmp = scratch;
    const std::string env = "env -u XDG_RUNTIME_DIR -u RAVLEN_SIM_SOCKET TMPDIR=" + tmp + " ";
    const std::string sim = env + RAVLEN_SIM_LAUNCHER + " --program /usr/bin/env";
    const std::string ctl = env + RAVLEN_SIMCTL + " status";
    const std::string base = tmp + "/ravlen-sim-" + std::to_string(geteuid());
    auto mode = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? static_cast<int>(st.st_mode & 07777)
                                                                    : -1;
    };

    Result r = RunCommand(sim);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("\nRAVLEN_SIM_SOCKET=" + base + "/control.sock\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("control socket"), std::string::npos)
        << "a program that never loaded the simulator made no socket, so none is announced: " << r.output;
    EXPECT_EQ(mode(base), 0700);
    r = RunCommand(ctl);
    EXPECT_NE(r.output.find("no simulator socket of this user at " + base + "/control.sock "),
              std::string::npos)
        << r.output;

    // Opened to others by hand: closed again.
    chmod(base.c_str(), 0755);
    r = RunCommand(sim);
    EXPECT_EQ(mode(base), 0700);

    if (geteuid() == 0) {
        // Another user's file, and another user's folder, in the way: the next name is taken.
        rmdir(base.c_str());
        std::ofstream(base) << "";
        mkdir((base + ".2").c_str(), 0777);
        chmod((base + ".2").c_str(), 0777);
        ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((base + ".2").c_str(), 65534, 65534), 0);
        r = RunCommand(sim);
        EXPECT_NE(r.output.find("\nRAVLEN_SIM_SOCKET=" + base + ".3/control.sock\n"), std::string::npos)
            << r.output;
        EXPECT_EQ(mode(base + ".3"), 0700);
        EXPECT_EQ(mode(base + ".2"), 0777) << "another user's folder was touched";
        r = RunCommand(ctl);
        EXPECT_NE(r.output.find(base + ".3/control.sock"), std::string::npos) << r.output;

        // Every name taken: said, and the program runs without a socket.
        for (int n = 3; n <= 8; ++n) {
            const std::string other = base + "." + std::to_string(n);
            rmdir(other.c_str());
            std::ofstream(other) << "";
            ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        }
        r = RunCommand(sim);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("ravlen-sim: no control socket: " + base +
                                " and the 7 names after it belong to "
                                "other users; ravlen-simctl cannot reach this run"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("RAVLEN_SIM_SOCKET="), std::string::npos) << r.output;
    }
    RunCommand("rm -rf " + tmp);
}

TEST(SimInteractive, SimctlRefusesAMissingSocket) {
    Result r = RunCommand(std::string(RAVLEN_SIMCTL) + " --socket /tmp/ravlen-sim-none-" +
                          std::to_string(getpid()) + " status");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("no simulator socket"), std::string::npos) << r.output;
}

// A command that cannot be sent is a usage error (status 2, as the help says), told before
// any simulator is looked for: none runs here.
TEST(SimInteractive, SimctlTellsAUsageErrorWhetherOrNotASimulatorRuns) {
    const std::string ctl =
        std::string(RAVLEN_SIMCTL) + " --socket /tmp/ravlen-sim-none-" + std::to_string(getpid());
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"bogus",
         "unknown command 'bogus'; use interlock, unplug, replug, fail, short-read, clear-faults, model, "
         "supply-fault or status"},
        {"interlock", "interlock takes open|close [INDEX]"},
        {"interlock maybe", "interlock takes open|close [INDEX]"},
        {"interlock open 1 2", "interlock takes open|close [INDEX]"},
        {"fail", "fail takes ENTRY [N] [STATUS]"},
        {"fail FT_Read 0", "fail takes ENTRY [N] [STATUS]"},
        {"fail FT_Read 1 x", "fail takes ENTRY [N] [STATUS]"},
        {"model 4", "model takes 0..3 [INDEX]"},
        {"supply-fault", "supply-fault takes on|off [INDEX]"},
        {"short-read 0", "short-read takes [N] [BYTES]"},
        {"unplug first", "unplug takes [INDEX]"},
        {"status now", "status takes no arguments"},
    };
    for (const auto& c : cases) {
        const Result r = RunCommand(ctl + " " + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args << ": " << r.output;
        EXPECT_EQ(r.output, std::string("ravlen-simctl: ") + c.says + "\nTry 'ravlen-simctl --help'.\n")
            << c.args;
    }
    // Well formed, the same commands only miss the simulator.
    for (const char* args : {"interlock open", "fail FT_Read 1 4", "model 2 0", "short-read", "status"}) {
        const Result r = RunCommand(ctl + " " + args);
        EXPECT_EQ(r.exitCode, 1) << args << ": " << r.output;
        EXPECT_NE(r.output.find("no simulator socket"), std::string::npos) << args << ": " << r.output;
    }
    const Result r = RunCommand(std::string(RAVLEN_SIMCTL) + " --socket");
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_EQ(r.output, "ravlen-simctl: --socket needs a path\nTry 'ravlen-simctl --help'.\n");
}

// The library reads its environment and writes its status inside the program, after Qt
// has taken the user's locale: a decimal comma there must not turn "0.98" into a rejected
// value, nor "30.00 kV" into "30,00 kV" for the scripts that read the status.
TEST(SimInteractive, EnvironmentDecimalsReadTheSameUnderADecimalComma) {
    std::string dir = "/tmp/ravlen-sim-locale-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    RunCommand("localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8");
    setenv("LOCPATH", dir.c_str(), 1);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        RunCommand("rm -rf " + dir);
        GTEST_SKIP() << "no de_DE.UTF-8 locale and no localedef to make one (package locales)";
    }
    std::string socketPath = dir + "/sim.sock";
    setenv("RAVLEN_SIM_SOCKET", socketPath.c_str(), 1);
    setenv("RAVLEN_SIM_GAIN", "0.98", 1);
    setenv("RAVLEN_SIM_NOISE", "0.5,0.25,7", 1);

    void* lib = dlopen(RAVLEN_SIM_LIB_NO_PURGE_SETBITMODE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    testing::internal::CaptureStderr();
    Resolve<unsigned char (*)()>(lib, "ravlen_sim_high_lines")();
    std::string warnings = testing::internal::GetCapturedStderr();
    Result r = RunCommand(std::string(RAVLEN_SIMCTL) + " --socket " + socketPath + " status");
    std::setlocale(LC_ALL, "C");
    RunCommand("rm -rf " + dir);

    EXPECT_EQ(warnings, "");
    // Scripts read the status: its numbers keep the point too.
    EXPECT_NE(r.output.find("gain 0.980"), std::string::npos) << r.output;
}

TEST(SimInteractive, LauncherSetsTheEnvironmentAndRunsTheProgram) {
    std::string runtime = "/tmp/ravlen-sim-runtime-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("RAVLEN_SIM_SOCKET");
    unsetenv("RAVLEN_SIM_LATENCY_MS");
    Result r =
        RunCommand(std::string(RAVLEN_SIM_LAUNCHER) + " --model 1 --interlock open --program /usr/bin/env");
    rmdir(runtime.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string expected[] = {
        "LD_LIBRARY_PATH=" + std::string(RAVLEN_SIM_LIBDIR_PATH),
        "RAVLEN_SIM_SOCKET=" + runtime + "/ravlen-sim.sock",
        "RAVLEN_SIM_LATENCY_MS=4",
        "RAVLEN_SIM_MODEL=1",
        "RAVLEN_SIM_INTERLOCK=open",
    };
    for (const std::string& line : expected)
        EXPECT_NE(r.output.find("\n" + line), std::string::npos) << line;

    // The joined form and a list, one value per controller.
    r = RunCommand(std::string(RAVLEN_SIM_LAUNCHER) + " --controllers=2 --model=1,,0 --program /usr/bin/env");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("\nRAVLEN_SIM_CONTROLLERS=2\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nRAVLEN_SIM_MODEL=1,,0\n"), std::string::npos) << r.output;
}

// The loader reads an empty or relative entry against the current folder, where any
// libftd2xx.so would come before the simulator's: those entries never reach the program,
// and the launcher says which it left out.
TEST(SimInteractive, LauncherLeavesOutRelativeSearchPathEntries) {
    const std::string sim = RAVLEN_SIM_LAUNCHER;
    const std::string lib = RAVLEN_SIM_LIBDIR_PATH;
    struct Case {
        const char* searchPath;
        std::string programGets;
        const char* leftOut;
    };
    const Case cases[] = {
        {":", lib, "''"},
        {".", lib, "'.'"},
        {"/opt/a::lib/x;/opt/b:./", lib + ":/opt/a:/opt/b", "'', 'lib/x', './'"},
        {"$ORIGIN/../lib:/opt/$LIB", lib, "'$ORIGIN/../lib', '/opt/$LIB'"},
        {"/opt/a:/opt/b", lib + ":/opt/a:/opt/b", nullptr},
        {"", lib, nullptr},
    };
    for (const Case& c : cases) {
        setenv("LD_LIBRARY_PATH", c.searchPath, 1);
        const Result r = RunCommand(sim + " --program /usr/bin/env");
        EXPECT_EQ(r.exitCode, 0) << c.searchPath << ": " << r.output;
        EXPECT_NE(r.output.find("\nLD_LIBRARY_PATH=" + c.programGets + "\n"), std::string::npos)
            << c.searchPath << ": " << r.output;
        const std::string note = "ravlen-sim: LD_LIBRARY_PATH: left out ";
        if (c.leftOut)
            EXPECT_NE(r.output.find(note + c.leftOut + " ("), std::string::npos)
                << c.searchPath << ": " << r.output;
        else
            EXPECT_EQ(r.output.find(note), std::string::npos) << c.searchPath << ": " << r.output;
    }
    unsetenv("LD_LIBRARY_PATH");
}

// A value the board would not take is refused at once: the message names the option and
// what it allows, the status is 2, and the program never starts.
TEST(SimInteractive, LauncherRefusesBadOptionValues) {
    const std::string base = "/tmp/ravlen-sim-refused-" + std::to_string(getpid());
    const std::string program = base + ".sh", marker = base + ".started";
    std::ofstream(program) << "#!/bin/sh\ntouch " << marker << "\n";
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    struct Case {
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {"--model 7", "--model: '7' is not allowed; use 0, 1, 2 or 3"},
        {"--model 1,4", "--model: '1,4' is not allowed; use 0, 1, 2 or 3, or a comma list"},
        {"--model=", "--model: '' is not allowed"},
        {"--model ,", "--model: ',' is not allowed"},
        {"--interlock maybe", "--interlock: 'maybe' is not allowed; use open or closed"},
        {"--controllers 65", "--controllers: '65' is not allowed; use a number 0..64"},
        {"--controllers 1,2", "--controllers: '1,2' is not allowed"},
        {"--latency -1", "--latency: '-1' is not allowed; use a number of milliseconds 0..1000"},
        {"--latency 4ms", "--latency: '4ms' is not allowed"},
        {"--trace=", "--trace: '' is not allowed"},
        {"--serial", "--serial needs a value"},
    };
    for (const Case& c : cases) {
        unlink(marker.c_str());
        Result r = RunCommand(std::string(RAVLEN_SIM_LAUNCHER) + " --program " + program + " " + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args << ": " << r.output;
        EXPECT_NE(r.output.find("ravlen-sim: " + std::string(c.says)), std::string::npos)
            << c.args << ": " << r.output;
        EXPECT_EQ(r.output.find("ignoring"), std::string::npos) << c.args << ": " << r.output;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << c.args << ": the program was started";
    }
    // The same script does start with good values, so the marker does show a start.
    Result r = RunCommand(std::string(RAVLEN_SIM_LAUNCHER) + " --program " + program + " --model 2");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    unlink(marker.c_str());
    unlink(program.c_str());
}

// What a script sees: the program's own exit status through ravlen-sim, the launcher's
// statuses when it cannot start the program, and versions answered without a board.
TEST(SimInteractive, LauncherStatusesAndVersions) {
    const std::string sim = RAVLEN_SIM_LAUNCHER;
    const std::string version = std::string(" ") + RAVLEN_VERSION + "\n";
    struct Case {
        std::string command;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {sim + " --program /bin/sh -- -c 'exit 5'", 5, ""},
        // The shell reports 128 + 15 for a command that a SIGTERM ended.
        {sim + " --program /bin/sh -- -c 'kill -TERM $$'; echo status $?", 0, "status 143"},
        {sim + " --program /nonexistent/RavlenCtrl", 127, "/nonexistent/RavlenCtrl"},
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + sim + " --program /bin/false", 3,
         "ravlen-sim: no display found"},
        // A platform that needs no display, for the program: not refused.
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + sim +
             " --program /bin/echo -platform offscreen",
         0, "-platform offscreen"},
        {"env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " + sim + " --program /bin/true", 3,
         "ravlen-sim: no display found"},
        {sim + " --version", 0, "ravlen-sim"},
        {std::string(RAVLEN_SIMCTL) + " --version", 0, "ravlen-simctl"},
    };
    for (const Case& c : cases) {
        Result r = RunCommand(c.command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.command << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.command << ": " << r.output;
        if (c.command.find("--version") != std::string::npos) {
            EXPECT_EQ(r.output, c.says + version) << c.command;
        }
    }
}

// The usage text is made from the option table; the README and the manual page are
// written by hand and must keep up with it.
TEST(SimInteractive, EveryLauncherOptionIsDocumented) {
    Result help = RunCommand(std::string(RAVLEN_SIM_LAUNCHER) + " --help");
    ASSERT_EQ(help.exitCode, 0);
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string readme = read(std::string(RAVLEN_SOURCE_DIR) + "/sim/README.md");
    const std::string man = read(std::string(RAVLEN_SOURCE_DIR) + "/packaging/man/ravlen-sim.1.in");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(man.empty());
    std::istringstream lines(help.output);
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("--");
        if (line.rfind("  ", 0) != 0 || at == std::string::npos)
            continue;
        std::string name = line.substr(at, line.find_first_of(" ,", at) - at);
        ++options;
        EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " is not in sim/README.md";
        std::string roff = "\\-\\-" + name.substr(2);
        EXPECT_NE(man.find(roff), std::string::npos) << name << " is not in ravlen-sim.1";
    }
    EXPECT_EQ(options, 11) << help.output;
}

}  // namespace
