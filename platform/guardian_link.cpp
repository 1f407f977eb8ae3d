#include "platform/guardian_link.h"

#include <QObject>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/system.h"

namespace platform::guardian {

namespace {

int g_fd = -1;

// A pipe's write end that this process may write to; standard input, output and error
// never count, whatever the variable says.
bool IsPipeWriteEnd(int fd) {
    if (fd <= STDERR_FILENO)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void Send(const std::string& line) {
    if (g_fd < 0)
        return;
    const std::string text = line + "\n";
    // Lines are far below PIPE_BUF, so each goes in whole or not at all; a full pipe or a
    // guardian that has gone costs the line and nothing else.
    WriteWithoutPipeSignal(g_fd, text.data(), text.size());
}

}  // namespace

void Connect() {
    const char* value = std::getenv(kPipeVariable);
    if (!value || g_fd >= 0)
        return;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    const bool number = *value && *end == '\0' && errno == 0 && fd >= 0 && fd <= 1 << 20;
    ::unsetenv(kPipeVariable);
    if (!number || !IsPipeWriteEnd(static_cast<int>(fd)))
        return;
    g_fd = static_cast<int>(fd);
    ::fcntl(g_fd, F_SETFL, ::fcntl(g_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(g_fd, F_SETFD, FD_CLOEXEC);
}

bool Connected() {
    return g_fd >= 0;
}

void DeviceOpened(const std::string& description) {
    Send(kOpenLine + ToHex(description));
}

void Beat(bool hvMayBeOn) {
    Send(hvMayBeOn ? kBeatOnLine : kBeatOffLine);
}

void StartHeartbeat(QObject* owner, std::function<bool()> hvMayBeOn) {
    if (g_fd < 0 || !owner)
        return;
    // A timer of the owner's thread: it fires in that thread's event loop, in the pauses
    // (which run it in slices) and in the loops of message boxes, and never while a handler
    // holds the thread, which is what the guardian is to notice.
    Beat(hvMayBeOn());
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [hvMayBeOn = std::move(hvMayBeOn)] { Beat(hvMayBeOn()); });
    timer->start(static_cast<int>(kBeatPeriodMs));
}

void ShutDown() {
    Send(kShutDownLine);
}

}  // namespace platform::guardian
