/*
 * Wraps the POSIX socket calls a server thread needs: it builds a private path and address for a
 * local socket, opens local or TCP listeners, accepts connections and moves bytes through them
 * without ever blocking. System errors become readable text or the kWouldBlock and kFailed codes.
 * ListenLocal records a FileIdentity for the socket file it makes, and RemoveLocal needs that
 * record later to delete only that file. A server thread puts its listeners, its connections and a
 * Wakeup's Fd into Poll; other threads call Signal, and the server thread calls Drain after it
 * wakes.
 */
#include "platform/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::string Reason() {
    return std::strerror(errno);
}

// The path must fit with its terminating NUL, which the memcpy copies as well; where sun_path
// holds 108 bytes, a 107-byte path is the longest accepted.
bool LocalAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "the path is empty or longer than a socket address holds";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a program answers on the local socket at the address.
bool Answers(const sockaddr_un& addr) {
    // Non-blocking: a program whose queue of waiting connections is full answers too.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    // A stale socket file with no listener fails with ECONNREFUSED, so it does not answer; EAGAIN
    // means a listener with a full backlog, which still counts as answering.
    const bool answered =
        connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    close(probe);
    return answered;
}

// The change time is folded into nanoseconds, so tv_sec 2 with tv_nsec 5 gives 2000000005.
FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

std::string UserRuntimePath(const std::string& folderName, const std::string& name, std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset; folderName is only used for the fallback folder.
    if (runtime && *runtime)
        return std::string(runtime) + "/" + name;
    const uid_t uid = geteuid();
    const std::string folder = "/tmp/" + folderName + "-" + std::to_string(uid);
    // EEXIST is accepted because the folder may be left from an earlier run or made by someone
    // else; the lstat check below decides whether it may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + folder + ": " + Reason();
        return {};
    }
    // Made now or earlier, by this user or by someone else: only a folder of this user's own
    // that nobody else may enter will do.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        error = folder + ": " + Reason();
        return {};
    }
    // Any group or other bit refuses the folder: mode 0755 gives 0755 & 077 = 055. Because lstat
    // is used, a link at that name is not a directory and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        error = folder + " is not a private folder of this user's";
        return {};
    }
    return folder + "/" + name;
}

int ListenLocal(const std::string& path, std::string& error, FileIdentity& made) {
    sockaddr_un addr;
    if (!LocalAddress(path, addr, error))
        return -1;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            error = path + " exists and is not a socket of this user's";
            return -1;
        }
        if (Answers(addr)) {
            error = "another program answers on " + path;
            return -1;
        }
        // bind fails with EADDRINUSE while any file exists at the path, so the stale socket must
        // be removed first.
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Reason();
        return -1;
    }
    // Narrowed before listen(): until then nobody can connect, so nobody ever meets the
    // file with the process's default permissions.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = path + ": " + Reason();
        close(fd);
        return -1;
    }
    // The lstat comes after chmod, which changes the ctime, so `made` matches the file as it is
    // finally left. On any failure the file that bind created is removed.
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, 16) != 0) {
        error = path + ": " + Reason();
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    made = IdentityOf(st);
    return fd;
}

void RemoveLocal(const std::string& path, const FileIdentity& made) {
    // Only the file that was made: someone may have put another in its place since.
    struct stat there {};
    // A replacement file differs in device, inode or change time; if lstat fails, nothing is
    // removed.
    if (lstat(path.c_str(), &there) == 0 && IdentityOf(there) == made)
        unlink(path.c_str());
}

int ListenTcp(const std::string& address, uint16_t port, std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        error = "'" + address + "' is not a numeric IPv4 or IPv6 address";
        return -1;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Reason();
        return -1;
    }
    const int yes = 1;
    // Lets a restarted server bind the port while connections from an earlier run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
        error = address + " port " + std::to_string(port) + ": " + Reason();
        close(fd);
        return -1;
    }
    return fd;
}

// 0 when getsockname fails or the socket is neither IPv4 nor IPv6.
uint16_t BoundPort(int listener) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

bool IsLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    // In ::ffff:127.x.y.z, byte 12 holds the first octet of the IPv4 address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

int AcceptConnection(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Only EINTR is retried; EAGAIN, and any other error, returns -1.
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

bool PeerIsThisUser(int connection) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // A failed getsockopt counts as another user.
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == geteuid();
}

std::string PeerName(int connection) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return "an unknown peer";
    char text[INET6_ADDRSTRLEN] = "";
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "an unknown peer";
}

long ReceiveSome(int connection, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = recv(connection, buffer, size, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        // A return of 0 from recv passes through unchanged and means the peer ended its input.
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

long SendSome(int connection, const char* data, size_t size) {
    for (;;) {
        const ssize_t n = send(connection, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        // A full send buffer is reported as 0 bytes sent, not as an error. With MSG_NOSIGNAL, a
        // peer that has gone away gives EPIPE, which becomes kFailed.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : kFailed;
    }
}

void CloseSocket(int fd) {
    if (fd >= 0)
        close(fd);
}

// If eventfd fails, m_fd stays -1, and IsOpen reports it.
Wakeup::Wakeup() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
    if (m_fd >= 0)
        close(m_fd);
}

void Wakeup::Signal() {
    const uint64_t one = 1;
    // Non-blocking: a counter that is already up wakes the thread just as well.
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof one);
}

void Wakeup::Drain() {
    uint64_t count = 0;
    // Reading resets the counter to zero and makes the descriptor unreadable again; without this,
    // the next Poll would return at once.
    [[maybe_unused]] const ssize_t n = read(m_fd, &count, sizeof count);
}

void Poll(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<pollfd> fds(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        fds[i].fd = entries[i].fd;
        fds[i].events = static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0));
    }
    int n;
    do {
        // After EINTR the full timeoutMs starts again, so the total wait can be longer than
        // timeoutMs.
        n = poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    for (size_t i = 0; i < entries.size(); ++i) {
        // When poll times out (n == 0) or fails (n < 0), every result flag is set to false.
        entries[i].readable = n > 0 && (fds[i].revents & POLLIN);
        entries[i].writable = n > 0 && (fds[i].revents & POLLOUT);
        // poll reports POLLERR and POLLHUP even when they were not requested, and POLLNVAL for a
        // descriptor that is not open; an entry with a negative fd is skipped and gets no flags.
        entries[i].failed = n > 0 && (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL));
    }
}

}  // namespace platform
