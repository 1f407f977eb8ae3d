// The main dialog on the simulated board with the remote interface serving a real local
// socket in the test's folder, and clients that talk to it as a script would. The test's
// thread is the dialog's: a client waiting for an answer may let the dialog's event loop
// turn meanwhile (commands that act need it), or not (queries must be answered without it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_control.h"
#include "tests/control/control_fixture.h"

class RemoteClient {
public:
    // Connects to the local socket, or to the TCP port on 127.0.0.1.
    explicit RemoteClient(const std::string& path);
    explicit RemoteClient(uint16_t tcpPort);
    ~RemoteClient();
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    bool IsConnected() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Send(const std::string& bytes);
    // The next line without its LF, waiting at most ms; with turnEvents the dialog's event
    // loop runs meanwhile. Nothing when none came or the server closed.
    std::optional<std::string> Line(int ms = 3000, bool turnEvents = true);
    // The server closed the connection within ms (lines still coming are read and dropped).
    bool ClosedByServer(int ms = 3000, bool turnEvents = true);
    void Close();

private:
    int m_fd = -1;
    std::string m_buffer;
    bool m_ended = false;
};

class RemoteTest : public ControlTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The key TCP clients give in these tests.
    static constexpr const char* kKey = "00112233445566778899aabbccddeeff";
    // The start options for the dialog that Dlg() makes next: serving the local socket
    // SocketPath(), allowed or not, and TCP on 127.0.0.1 with kKey when asked.
    void Configure(bool allowed, bool tcp = false, unsigned stalledMs = 30000);
    std::string SocketPath() const;
    RemoteControl& Remote() { return *Dlg().m_remote; }
    // Connected, allowed, the high voltage on at 30 kV through the client.
    void OnAt30(RemoteClient& client);

    // A query's answer, read without turning the dialog's event loop: the server answers.
    std::string Ask(RemoteClient& client, const std::string& query, int ms = 2000);
    // Sends a command, waits for its *OPC? while the event loop turns, and returns the errors
    // the client's queue then holds, oldest first.
    std::vector<int> Do(RemoteClient& client, const std::string& command);
    // The same, with the errors as SYSTem:ERRor? answers them, reasons and all.
    std::vector<std::string> Refusals(RemoteClient& client, const std::string& command);
    std::vector<int> Errors(RemoteClient& client);
    // Every entry of the client's error queue as SYSTem:ERRor? answers it, reasons and all.
    std::vector<std::string> ErrorAnswers(RemoteClient& client);
    // Turns the dialog's event loop for about ms.
    static void Turn(int ms);
};
