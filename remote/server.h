// The remote interface's sockets, served on a thread of their own so that nothing a client
// does (or fails to do) ever holds the dialog's thread. Queries are answered there from the
// snapshot the dialog last published; commands that act are handed to the dialog, which
// carries them out in its own time and reports back. Every client's input is read as it
// arrives, whatever waits: each line is stamped with the stop generation it arrived in, so
// that a stop voids what came before it, and ABORt is handed on as it is read, wherever it
// stands in its client's stream.
//
// The local socket is the user's alone; TCP carries no user, so a TCP client is held to the
// key: until it has given it, it may only ask who answers and read its errors, and it has a
// few seconds and a few tries to give it. The two kinds of client have slots of their own, so
// that nothing on the network can keep a local client (and its ABORt) out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream_socket.h"
#include "remote/protocol.h"

namespace remote {

class Server {
public:
    // The dialog's side. Both are called on the server's thread and must only hand on.
    class Dialog {
    public:
        virtual ~Dialog() = default;
        // A command that acts, in the client's order, with the stop generation its line arrived
        // in; answered by Done(client, error, reason) once it has run (or will never run).
        virtual void Act(const Command& command, uint64_t client, uint64_t generation) = 0;
        // The stop, asked for at once; answered by Done(client, 0) once it has been taken and
        // no handler runs any more. Returns the generation it opened: the client's lines after
        // it arrived after the stop.
        virtual uint64_t Abort(uint64_t client) = 0;
        // The stop generation now.
        virtual uint64_t Generation() = 0;
        // For the event journal: a TCP client gave the key, or a key was refused.
        virtual void Note(const std::string& text) = 0;
    };

    struct Options {
        std::string localPath;  // empty: no local socket
        bool tcp = false;
        std::string tcpAddress = "127.0.0.1";
        uint16_t tcpPort = 0;  // 0: a free one
        // The key TCP clients give; without one no TCP port is opened.
        std::string tcpKey;
        // A TCP client that has not given the key this long after it connected is closed.
        unsigned keyWaitMs = 10000;
        // A client that has answers waiting and takes none of them for this long is closed.
        unsigned stalledMs = 30000;
    };

    static constexpr size_t kMaxLocalClients = 8;
    static constexpr size_t kMaxTcpClients = 4;
    // A TCP connection is closed at its third wrong key.
    static constexpr int kMaxWrongKeys = 3;
    // Refused keys the journal hears of one by one in a minute; of more only how many.
    static constexpr int kRefusalNotesPerMinute = 10;
    // A client's commands waiting on the dialog; a command beyond them is refused (-350).
    static constexpr size_t kMaxWaitingActions = 16;
    // Answers held for a client that does not read; beyond this its lines wait, read.
    static constexpr size_t kOutputLimit = 16 * 1024;
    // Lines read and waiting for their turn (behind *OPC?, READ? or answers the client does
    // not take); while there are this many, the client's further lines wait in the socket.
    static constexpr size_t kMaxWaitingLines = 1024;

    explicit Server(Dialog& dialog);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens what the options ask for and starts serving it. Returns one line for each
    // endpoint that could not be opened; the server serves whatever did open.
    std::vector<std::string> Start(const Options& options);
    // Closes every connection and endpoint and ends the thread; waits only for the thread to
    // notice, which never waits on a peer.
    void Stop();
    bool IsServing() const { return m_thread.joinable(); }
    uint16_t TcpPort() const { return m_tcpPort; }

    // Any thread.
    void Publish(const Snapshot& snapshot);
    // A device error ends the program: every client finds -300 with the activity log's message
    // in its error queue from now on, and is sent it as its last line when the server stops.
    void Fail(const std::string& message);
    void Done(uint64_t client, int error, std::string reason = {});
    // Connections being served now.
    size_t ClientCount() const { return m_clientCount; }

    struct Client;

private:
    void Run();
    void AcceptFrom(int listener, bool local);
    void Pump(Client& client);
    void Take(Client& client, std::optional<std::string_view> line);
    struct Line;
    void TakeKey(Client& client, Line& line);
    void Handle(Client& client, Line& line);
    // Tells the client why in one line, and closes it without reading or answering more.
    void Dismiss(Client& client, const std::string& why);
    void NoteRefusal(const std::string& text, uint64_t nowMs);
    // When the loop must look again for a deadline of its own; 0 for none.
    uint64_t NextDeadline() const;
    void KeepDeadlines(uint64_t nowMs);
    void Reply(Client& client, const std::string& text);
    void Flush(Client& client, uint64_t nowMs);
    // The server stops: a device error's farewell to each client, sent as far as its socket
    // takes it without waiting.
    void SayFarewell();

    Dialog& m_dialog;
    Options m_options;
    int m_localListener = -1;
    platform::FileIdentity m_localFile;
    int m_tcpListener = -1;
    uint16_t m_tcpPort = 0;
    platform::Wakeup m_wakeup;
    std::thread m_thread;
    std::atomic<size_t> m_clientCount{0};

    // Handed over from other threads.
    std::mutex m_mutex;
    bool m_stop = false;
    Snapshot m_published;
    uint64_t m_publishedVersion = 0;
    struct Completion {
        uint64_t client;
        int error;
        std::string reason;
    };
    std::vector<Completion> m_completions;
    std::string m_failure;  // the device error's message; empty while none

    // The server thread's own.
    Snapshot m_snapshot;
    uint64_t m_snapshotVersion = 0;
    std::string m_failureTaken;
    std::vector<std::unique_ptr<Client>> m_clients;
    uint64_t m_nextClient = 1;
    uint64_t m_refusalMinuteMs = 0;  // when the minute of the refusals counted began
    int m_refusalsNoted = 0;
    int m_refusalsUnnoted = 0;
};

}  // namespace remote
