#include "platform/system.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

bool SharedLibrary::Load(const std::string& name) {
    m_handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    m_filePath.clear();
    m_throughRelativeEntry = false;
    link_map* map = nullptr;
    if (m_handle && dlinfo(m_handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
        // Taken now, while the current folder is still the one the loader read the name against.
        m_filePath = map->l_name;
        if (!m_filePath.empty() && m_filePath[0] != '/') {
            m_throughRelativeEntry = true;
            char full[PATH_MAX];
            if (realpath(map->l_name, full))
                m_filePath = full;
        }
    }
    return m_handle != nullptr;
}

void* SharedLibrary::Resolve(const char* symbol) const {
    if (!m_handle)
        return nullptr;
    return dlsym(m_handle, symbol);
}

std::string SharedLibrary::FilePath(bool* throughRelativeEntry) const {
    if (throughRelativeEntry)
        *throughRelativeEntry = m_throughRelativeEntry;
    return m_filePath;
}

void WriteNoticeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (text.size() > PIPE_BUF)
        return;
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    // Ready for output means a line of at most PIPE_BUF bytes goes in one write without
    // waiting (a pipe with a free buffer, a terminal, a file). A pipe without a reader
    // reports an error and gets nothing.
    if (::poll(&out, 1, 0) != 1 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(out.revents & POLLOUT))
        return;
    // Should the reader go away just now, the write fails rather than ending the program.
    WriteWithoutPipeSignal(STDERR_FILENO, text.data(), text.size());
}

long WriteWithoutPipeSignal(int fd, const void* data, size_t size) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
        const int saved = errno;
        const timespec now{};
        sigtimedwait(&pipeSignal, nullptr, &now);
        errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return static_cast<long>(n);
}

namespace {

// An abstract-namespace socket bound to the name: the kernel knows it machine-wide
// (whoever runs the program) and drops it with the process, so a crash leaves no stale
// marker behind. It is per network namespace, though. Returns the socket, or -1 with
// `error` set (kErrorAlreadyExists when another process holds the name).
int BindAbstractSocket(const std::string& name, uint32_t& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t room = sizeof addr.sun_path - 1;
    const size_t len = name.size() < room ? name.size() : room;
    std::memcpy(addr.sun_path + 1, name.data(), len);
    const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
        error = errno == EADDRINUSE ? kErrorAlreadyExists : static_cast<uint32_t>(errno);
    return fd;
}

// A lock on a file in the shared temporary folder: it holds across network namespaces
// (a sandbox without network, `unshare -n`) and, like the socket, ends with the process.
// The file is opened for reading only, so any user can lock it, and never through a link.
int LockFile(const std::string& path, uint32_t& error) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0444);
        if (fd >= 0)
            ::fchmod(fd, 0444);  // whatever the umask: every user must be able to open it
        else if (errno == EEXIST)
            fd = ::open(path.c_str(), flags);  // another copy made it just now
    }
    if (fd < 0) {
        error = static_cast<uint32_t>(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = static_cast<uint32_t>(EINVAL);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        error = errno == EWOULDBLOCK ? kErrorAlreadyExists : static_cast<uint32_t>(errno);
    return fd;
}

}  // namespace

std::string SingleInstanceMarker::LockPath(const std::string& name) {
    std::string file;
    for (char c : name)
        file += (c == '/' || c == '\\') ? '-' : c;
    return "/tmp/.RavlenCtrl-" + file + ".lock";
}

bool SingleInstanceMarker::Create(const std::string& name) {
    Close();
    m_lastError = 0;
    m_lockError = 0;
    m_socketError = 0;
    uint32_t socketError = 0;
    uint32_t lockError = 0;
    m_fd = BindAbstractSocket(name, socketError);
    m_lockFd = LockFile(LockPath(name), lockError);
    // Either one finding another holder means a running copy; a marker that could not be
    // made at all only leaves the other one to protect.
    if (socketError == kErrorAlreadyExists || lockError == kErrorAlreadyExists)
        m_lastError = kErrorAlreadyExists;
    else if (m_fd < 0 && m_lockFd < 0)
        m_lastError = socketError;
    if (lockError != kErrorAlreadyExists)
        m_lockError = static_cast<int>(lockError);
    if (socketError != kErrorAlreadyExists)
        m_socketError = static_cast<int>(socketError);
    return m_fd >= 0 || m_lockFd >= 0;
}

void SingleInstanceMarker::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

}  // namespace platform
