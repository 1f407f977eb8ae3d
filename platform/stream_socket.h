// Stream sockets for a server that runs on a thread of its own: a local (Unix-domain) socket
// that only its own user may reach, a TCP socket, their connections, and waiting on all of
// them at once. Every descriptor here is non-blocking and closed on exec; writes never raise
// SIGPIPE. Nothing here ever waits on a peer, except Poll for as long as it is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// $XDG_RUNTIME_DIR/name; without that variable, name in a private folder of the user's own
// in the machine's shared temporary folder, made 0700 and refused when it is anything else
// (a link, another user's, open to others). Empty, with the reason, when there is no such
// place.
std::string UserRuntimePath(const std::string& folderName, const std::string& name, std::string& error);

// A listening local socket at path, mode 0600. A socket file left there by a copy that has
// ended is replaced; anything else at the path (a file, another user's socket, a socket that
// a running program answers on) is left alone and refused. -1 with the reason on failure.
// `made` names the file made, for RemoveLocal.
// (An inode number alone may come back at once for the file that replaces it.)
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
int ListenLocal(const std::string& path, std::string& error, FileIdentity& made);
// Removes the socket file again, if it is still the one that was made.
void RemoveLocal(const std::string& path, const FileIdentity& made);

// A listening TCP socket on a numeric IPv4 or IPv6 address; port 0 takes a free one.
int ListenTcp(const std::string& address, uint16_t port, std::string& error);
uint16_t BoundPort(int listener);
// A numeric address that only this machine reaches: 127.0.0.0/8, ::1, or such an IPv4
// address written as IPv6. False for anything else, a wildcard (0.0.0.0, ::) among them.
bool IsLoopbackAddress(const std::string& address);

// The next waiting connection, non-blocking; -1 when none waits.
int AcceptConnection(int listener);
// The peer of a local connection runs as this process's user.
bool PeerIsThisUser(int connection);
// The address and port of a TCP connection's peer: "192.0.2.7:40112", "[2001:db8::7]:40112".
std::string PeerName(int connection);

// Bytes read (> 0), 0 at the peer's end of input, kWouldBlock when nothing waits, kFailed.
constexpr long kWouldBlock = -1;
constexpr long kFailed = -2;
long ReceiveSome(int connection, char* buffer, size_t size);
// Bytes written (>= 0, possibly fewer than given), or kFailed when the peer is gone.
long SendSome(int connection, const char* data, size_t size);
void CloseSocket(int fd);

// Wakes a thread that waits in Poll, from any thread, without ever blocking.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Signal();
    void Drain();

private:
    int m_fd = -1;
};

struct PollEntry {
    int fd = -1;
    bool read = false;
    bool write = false;
    // Filled in by Poll.
    bool readable = false;
    bool writable = false;
    bool failed = false;  // hung up or in error
};
// Waits until one entry is ready or timeoutMs passed (-1: no limit).
void Poll(std::vector<PollEntry>& entries, int timeoutMs);

}  // namespace platform
