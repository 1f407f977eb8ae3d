/*
 * Test helpers that drive the remote-control server through a real socket. RemoteClient connects
 * to a Unix socket path or a loopback TCP port, sends raw bytes, and reads newline-terminated
 * answers through an internal buffer, optionally turning the Qt event loop while it waits.
 * RemoteTest sets the server's start options before each test and resets them after. Its helpers
 * follow each command with *OPC? to wait for completion, then poll SYST:ERR? to collect the queued
 * error answers.
 */
#include "tests/remote/remote_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace {

uint64_t NowMs() {
    using namespace std::chrono;
    // A steady clock is used so that deadlines are not moved by changes to the wall clock.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

RemoteClient::RemoteClient(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path that long returns without opening a
    // socket.
    if (path.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect closes the socket and sets m_fd to -1, so Send does nothing and Line
    // returns nullopt.
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Close();
}

RemoteClient::RemoteClient(uint16_t tcpPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tcpPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Close();
}

RemoteClient::~RemoteClient() {
    Close();
}

void RemoteClient::Close() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void RemoteClient::Send(const std::string& bytes) {
    size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. On failure
        // the remaining bytes are dropped without notice.
        const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

std::optional<std::string> RemoteClient::Line(int ms, bool turnEvents) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    for (;;) {
        // Complete lines already buffered are returned first, even after the stream has ended or
        // the deadline has passed. For example, "1\n0,x" yields "1" and keeps "0,x".
        const size_t lf = m_buffer.find('\n');
        if (lf != std::string::npos) {
            std::string line = m_buffer.substr(0, lf);
            m_buffer.erase(0, lf + 1);
            return line;
        }
        if (m_fd < 0 || m_ended || NowMs() >= end)
            return std::nullopt;
        // Turning events lets work on this thread's event loop progress between short polls.
        // Without it, a server running in the same thread would never answer.
        if (turnEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, turnEvents ? 5 : 20) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        // Zero means an orderly close and a negative value means an error. Both end the stream for
        // good.
        if (n <= 0)
            m_ended = true;
        else
            m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

bool RemoteClient::ClosedByServer(int ms, bool turnEvents) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    while (!m_ended && NowMs() < end) {
        // Pending data is discarded, because only the end of the stream matters here.
        m_buffer.clear();
        Line(static_cast<int>(end - NowMs()), turnEvents);
    }
    return m_ended;
}

void RemoteTest::SetUp() {
    ControlTest::SetUp();
    Configure(true);
}

void RemoteTest::TearDown() {
    ControlTest::TearDown();
    // The options are reset to their defaults so the next test starts without this test's
    // configuration.
    remote::SetStartOptions({});
}

void RemoteTest::Configure(bool allowed, bool tcp, unsigned stalledMs) {
    remote::StartOptions options;
    options.serve = true;
    options.localPath = SocketPath();
    options.allowed = allowed;
    options.tcp = tcp;
    if (tcp)
        options.tcpKey = kKey;
    options.stalledMs = stalledMs;
    remote::SetStartOptions(options);
}

std::string RemoteTest::SocketPath() const {
    // The socket file is placed in the current working directory.
    return (std::filesystem::current_path() / "ctl.sock").string();
}

void RemoteTest::OnAt30(RemoteClient& client) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    ASSERT_EQ(Do(client, "APPL 30,100"), std::vector<int>{});
    ASSERT_EQ(Do(client, "OUTP ON"), std::vector<int>{});
    ASSERT_TRUE(Dlg().m_hvOn);
}

std::string RemoteTest::Ask(RemoteClient& client, const std::string& query, int ms) {
    client.Send(query + "\n");
    return client.Line(ms, false).value_or("<no answer>");
}

std::vector<int> RemoteTest::Do(RemoteClient& client, const std::string& command) {
    std::vector<int> codes;
    for (const std::string& answer : Refusals(client, command))
        codes.push_back(std::atoi(answer.c_str()));
    return codes;
}

std::vector<std::string> RemoteTest::Refusals(RemoteClient& client, const std::string& command) {
    // The "1" answer to *OPC? arrives only after the command has been processed, so its errors are
    // already queued.
    client.Send(command + "\n*OPC?\n");
    EXPECT_EQ(client.Line(10000).value_or("<no answer>"), "1") << command;
    return ErrorAnswers(client);
}

std::vector<int> RemoteTest::Errors(RemoteClient& client) {
    std::vector<int> codes;
    for (const std::string& answer : ErrorAnswers(client))
        codes.push_back(std::atoi(answer.c_str()));
    return codes;
}

std::vector<std::string> RemoteTest::ErrorAnswers(RemoteClient& client) {
    std::vector<std::string> answers;
    // The limit of 25 reads stops the loop if no answer ever parses to 0. A missing answer also
    // parses to 0 and ends the loop.
    for (int i = 0; i < 25; ++i) {
        const std::string answer = Ask(client, "SYST:ERR?");
        if (std::atoi(answer.c_str()) == 0)
            break;
        answers.push_back(answer);
    }
    return answers;
}

void RemoteTest::Turn(int ms) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    while (NowMs() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
