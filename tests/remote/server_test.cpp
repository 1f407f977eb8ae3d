// The server's side of the remote interface through real sockets: lines as they arrive,
// every error code, the client limit, clients that leave, flood or stop reading, TCP only
// when asked, and strangers on the local socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/remote/remote_fixture.h"

namespace {

// The address checker keeps freed memory back for a while to catch late uses: under it the
// resident memory grows with any work at all, and says nothing about what the server holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// Parses the "VmRSS:" line of /proc/self/status; stol skips the spaces after the prefix and stops
// at " kB", so "VmRSS:   12345 kB" gives 12345. It gives 0 when no such line is found, so both
// readings of a difference are 0 and the memory checks pass.
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

TEST_F(RemoteTest, LinesArriveInPiecesAndOverlongOrStrayBytesAreErrors) {
    Dlg();
    RemoteClient c(SocketPath());
    c.Send("SYST:");
    // The pauses let the server read each piece on its own, so the line really is put together
    // from separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send("STAT?\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A CR alone does not end a line, so SYST:STAT? has no answer yet.
    EXPECT_FALSE(c.Line(50, false));
    c.Send("\n*IDN");
    // The LF completes SYST:STAT?, which is answered; "*IDN" stays buffered until the next piece
    // comes.
    EXPECT_EQ(c.Line(1000, false), "DISCONNECTED");
    c.Send("?\r\n");
    // CR LF counts as one line end; the CR is not taken as part of the query.
    EXPECT_EQ(c.Line(1000, false), "Corvane,RavlenCtrl,0,1.0.0.10");
    // Ten thousand bytes without a line end: one overrun, and the next line is whole.
    c.Send(std::string(10000, 'A'));
    // The leading LF ends the overlong line; the *OPC? after it must still be parsed whole.
    c.Send("\n*OPC?\n");
    EXPECT_EQ(c.Line(1000, false), "1");
    EXPECT_EQ(Errors(c), std::vector<int>{-363});
    // An embedded NUL, a UTF-8 letter and stray high bytes each turn their line into one -102.
    c.Send(std::string("*IDN?\0\n", 7));
    c.Send("SOUR:VOLT 3\xC3\xA9\n");
    c.Send("\x80\xFF\n");
    EXPECT_EQ(Errors(c), (std::vector<int>{-102, -102, -102}));
    // The kV field still shows its starting "15": none of the bad lines acted.
    EXPECT_EQ(Text(IDC_KV_EDIT), "15");
}

TEST_F(RemoteTest, EveryErrorCodeAndNumbersThatAreNone) {
    Configure(false);
    Dlg();
    RemoteClient c(SocketPath());
    struct Case {
        std::string lines;
        std::vector<int> errors;
    };
    // Permission is off, so CONN is refused with -203 instead of acting. Each case expects only
    // its own errors, so reading them must leave the queue empty for the next case.
    const std::vector<Case> cases = {
        {"MEAS:VOLT\n", {-100}},
        {"SOUR::VOLT 5\n", {-102}},
        {"SOUR:VOLT nan\nSOUR:VOLT inf\nSOUR:VOLT 1e999\nSOUR:VOLT 0x1E\n", {-104, -104, -104, -104}},
        {"SOUR:VOLT 30,5\n*IDN? 1\n", {-108, -108}},
        {"APPL 30\n", {-109}},
        {"FOO?\n", {-113}},
        {"CONN\n", {-203}},
        {std::string(300, 'x') + "\n", {-363}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lines.substr(0, 40));
        c.Send(k.lines);
        EXPECT_EQ(Errors(c), k.errors);
    }
    // More than twenty: the last one kept says the rest were lost; *CLS empties the queue.
    for (int i = 0; i < 25; ++i)
        c.Send("FOO\n");
    // Twenty-five errors against a queue of twenty: 19 -113 entries are kept and the twentieth
    // slot holds -350, so six are lost.
    std::vector<int> expected(19, -113);
    expected.push_back(-350);
    EXPECT_EQ(Errors(c), expected);
    // *CLS also drops the two errors queued just before it on the same connection.
    c.Send("FOO\nFOO\n*CLS\n");
    EXPECT_EQ(Errors(c), std::vector<int>{});
    EXPECT_EQ(Text(IDC_KV_EDIT), "15");

    // With the permission: -0 is a number, but below every model's minimum; the rest change
    // nothing.
    Remote().Allow(true);
    ravlen_sim_set_controller(0, nullptr, "00012345");
    // "-0" parses as a number, so this is the range error -222 rather than a data-type error.
    EXPECT_EQ(Do(c, "SOUR:VOLT -0"), std::vector<int>{-222});
    EXPECT_EQ(Text(IDC_KV_EDIT), "15");
    EXPECT_EQ(Do(c, "SOUR:VOLT +10.0"), std::vector<int>{});
    // The field takes the text as it was sent, while the query answers the value normalized as
    // "10".
    EXPECT_EQ(Text(IDC_KV_EDIT), "+10.0");
    EXPECT_EQ(Ask(c, "SOUR:VOLT?"), "10");
    // A refused command leaves the field as it was: nothing of "30,5" is applied.
    EXPECT_EQ(Do(c, "SOUR:VOLT 30,5"), std::vector<int>{-108});
    EXPECT_EQ(Text(IDC_KV_EDIT), "+10.0");
    // APPL takes both values at once, voltage then current.
    EXPECT_EQ(Do(c, "APPL 30,5"), std::vector<int>{});
    EXPECT_EQ(Ask(c, "SOUR:VOLT?"), "30");
    EXPECT_EQ(Ask(c, "SOUR:CURR?"), "5");
    // No ConnectReady has run, so switching on is a settings conflict even with permission.
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{-221});
}

TEST_F(RemoteTest, EightClientsAtOnceAndANinthIsToldAndClosed) {
    Dlg();
    std::vector<std::unique_ptr<RemoteClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RemoteClient>(SocketPath()));
        // Asking before the next connect makes sure each client is registered with the server in
        // turn.
        EXPECT_EQ(Ask(*clients.back(), "*IDN?"), "Corvane,RavlenCtrl,0,1.0.0.10");
    }
    RemoteClient ninth(SocketPath());
    // The ninth connection is accepted by the socket; only then does the server answer it with
    // -310 and close it.
    ASSERT_TRUE(ninth.IsConnected());
    EXPECT_EQ(ninth.Line(1000, false), "-310,\"System error;too many clients, at most 8 at once\"");
    EXPECT_TRUE(ninth.ClosedByServer(1000, false));
    for (auto& c : clients)
        EXPECT_EQ(Ask(*c, "SYST:STAT?"), "DISCONNECTED");
    clients[3].reset();
    // Wait up to a second for the server to notice the freed slot before the tenth connects.
    for (int i = 0; i < 100 && Remote().Server().ClientCount() > 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RemoteClient tenth(SocketPath());
    EXPECT_EQ(Ask(tenth, "SYST:REM?"), "1");
}

TEST_F(RemoteTest, AFloodOfQueriesIsAnsweredInOrderWithoutGrowth) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient c(SocketPath());
    // *IDN? and MEAS:ALL? have no fixed text, so their expected answers are taken from one live
    // query.
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"*IDN?", Ask(c, "*IDN?")},
        {"SYST:STAT?", "READY"},
        {"OUTP?", "0"},
        {"SYST:ERR?", "0,\"No error\""},
        {"SOUR:VOLT?", Text(IDC_KV_EDIT)},
        {"MEAS:ALL?", Ask(c, "MEAS:ALL?")},
    };
    auto flood = [&](int n) {
        // Writing on a second thread keeps the reader draining answers; with both on one thread,
        // Send could block once the socket buffers fill in both directions.
        std::thread writer([&] {
            std::string all;
            for (int i = 0; i < n; ++i)
                all += queries[static_cast<size_t>(i) % queries.size()].first + "\n";
            c.Send(all);
        });
        int inOrder = 0;
        for (int i = 0; i < n; ++i) {
            const std::optional<std::string> line = c.Line(5000, false);
            // A timeout ends the count early, so a lost or stalled answer lowers inOrder.
            if (!line)
                break;
            inOrder += *line == queries[static_cast<size_t>(i) % queries.size()].second;
        }
        writer.join();
        return inOrder;
    };
    // The first flood warms up buffers before the memory baseline is taken.
    EXPECT_EQ(flood(10000), 10000);
    const long before = ResidentKb();
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(flood(10000), 10000);
    if (kMemoryTells) {
        // Growth must stay under 1024 kB across the three floods of 10000 queries each.
        EXPECT_LT(ResidentKb() - before, 1024) << "resident memory grew";
    }
}

TEST_F(RemoteTest, AClientThatStopsReadingHoldsNothingAndIsClosed) {
    // A stalledMs of 1000 is the limit before a client that takes no answers is closed.
    Configure(true, false, 1000);
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient stuck(SocketPath());
    RemoteClient other(SocketPath());
    // Queries until the socket takes no more: the server has stopped reading them.
    const int flags = fcntl(stuck.Fd(), F_GETFL);
    // Non-blocking, so send returns instead of waiting once the socket is full.
    fcntl(stuck.Fd(), F_SETFL, flags | O_NONBLOCK);
    const std::string line = "MEAS:ALL?\n";
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += line;
    size_t sent = 0;
    const long before = ResidentKb();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < giveUp) {
        // MSG_NOSIGNAL keeps a close by the server from raising SIGPIPE in the test.
        const ssize_t n = send(stuck.Fd(), many.data(), many.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, 10000u);
    // More than 16 MiB accepted would mean the server went on reading and answering.
    EXPECT_LT(sent, 16u * 1024 * 1024) << "the server kept reading";
    // Meanwhile everything else goes on: other clients, ticks, the tube.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(other, "SYST:STAT?", 100), "READY");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    Tick(2);
    Dlg().OnHvOn();
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Ask(other, "OUTP?", 100), "1");
    if (kMemoryTells) {
        EXPECT_LT(ResidentKb() - before, 2048) << "the answers nobody takes piled up";
    }
    // After a second without taking an answer it is closed; what it sent is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    for (int i = 0; i < 100 && Remote().Server().ClientCount() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Remote().Server().ClientCount(), 1u);
    // Blocking again, so ClosedByServer waits for the end rather than seeing no data.
    fcntl(stuck.Fd(), F_SETFL, flags);
    EXPECT_TRUE(stuck.ClosedByServer(2000, false));
    // The queries the stuck client sent had no effect on the switch-on made meanwhile.
    EXPECT_EQ(Ask(other, "SYST:STAT?", 100), "ON");
}

TEST_F(RemoteTest, TcpOnlyWhenAskedForAndTheLocalSocketIsTheUsersAlone) {
    Dlg();
    // A port of 0 means TCP is not served unless Configure asks for it.
    EXPECT_EQ(Remote().Server().TcpPort(), 0);
    struct stat st {};
    ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    Configure(true, true);
    // The new options only take effect in a freshly made dialog.
    RestartDialog();
    Dlg();
    ASSERT_GT(Remote().Server().TcpPort(), 0);
    RemoteClient tcp(Remote().Server().TcpPort());
    ASSERT_TRUE(tcp.IsConnected());
    EXPECT_EQ(Ask(tcp, "*IDN?"), "Corvane,RavlenCtrl,0,1.0.0.10");

    if (geteuid() != 0)
        GTEST_SKIP() << "another user's connection needs root to be made";
    // Another user, let through the file's permissions, is still turned away unanswered.
    ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);
    // The test's folder must be traversable for the other user to reach the socket path.
    ASSERT_EQ(chmod(".", 0755), 0);
    const std::string path = SocketPath();
    const pid_t child = fork();
    if (child == 0) {
        // The child drops to another group and user id; the group goes first, while it still has
        // the right.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        RemoteClient stranger(path);
        if (!stranger.IsConnected())
            _exit(3);
        stranger.Send("*IDN?\n");
        // The exit codes are the ones named in the message at the end of the test.
        _exit(stranger.Line(2000, false) ? 4 : stranger.ClosedByServer(1000, false) ? 0 : 5);
    }
    int status = -1;
    // Retries until waitpid succeeds, so a failed wait is never read as the child's status.
    while (waitpid(child, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no other user, 3: not connected, 4: answered, 5: kept open";
}

}  // namespace
