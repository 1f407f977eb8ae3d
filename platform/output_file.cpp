#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::mutex g_holdMutex;
std::condition_variable g_holdReleased;
bool g_held = false;

void WaitWhileHeld() {
    std::unique_lock<std::mutex> lock(g_holdMutex);
    g_holdReleased.wait(lock, [] { return !g_held; });
}

std::string Reason(int err) {
    return std::strerror(err);
}

// Why a file of this type is not taken, or empty for a regular file.
std::string NotARegularFile(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return Reason(EISDIR);
    if (S_ISFIFO(mode))
        return "it is a named pipe, not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device, not a regular file";
    return "it is not a regular file";
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's rule for links in sticky folders that everyone may write to: followed only
// when the link belongs to whoever follows it or to the folder's owner. Anyone else could
// have put it there, and nobody else can take it away again (the sticky bit), so a link
// that passes cannot be swapped behind the program's back by another user.
bool MayFollow(const std::string& path, const struct stat& link, std::string& error) {
    struct stat folder {};
    if (::stat(FolderOf(path).c_str(), &folder) != 0) {
        error = Reason(errno);
        return false;
    }
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    if (shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid) {
        error = "it is a symbolic link of another user in a shared folder";
        return false;
    }
    return true;
}

int OpenFlags(OutputOpen how) {
    switch (how) {
        case OutputOpen::Append:
            return O_RDWR | O_APPEND;
        case OutputOpen::AppendWriteOnly:
            return O_WRONLY | O_APPEND;
        case OutputOpen::Replace:
            return O_WRONLY | O_TRUNC;
    }
    return O_WRONLY;
}

}  // namespace

int OpenOutputFile(const std::string& path, OutputOpen how, std::string& error) {
    WaitWhileHeld();
    // A link at the path is judged before anything is opened through it; a name that is no
    // link is then opened without following one, should a link appear there meanwhile.
    struct stat st {};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link && !MayFollow(path, st, error))
        return -1;
    // What is there already is looked at before it is opened: opening a device can act on it.
    if (::stat(path.c_str(), &st) == 0) {
        error = NotARegularFile(st.st_mode);
        if (!error.empty())
            return -1;
    }
    // Never blocking in open: a named pipe put there meanwhile would wait for a reader.
    const int flags = OpenFlags(how) | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (link ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        error = errno == ENXIO ? "it is not a regular file" : Reason(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = Reason(errno);
        ::close(fd);
        return -1;
    }
    error = NotARegularFile(st.st_mode);
    if (!error.empty()) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool WriteAll(int fd, std::string_view bytes, size_t& written, std::string& error) {
    WaitWhileHeld();
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = Reason(n < 0 ? errno : ENOSPC);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string& error) {
    const int fd = OpenOutputFile(path, OutputOpen::Replace, error);
    if (fd < 0)
        return false;
    size_t written = 0;
    bool ok = WriteAll(fd, bytes, written, error);
    if (ok && ::fdatasync(fd) != 0) {
        error = Reason(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = Reason(errno);
        ok = false;
    }
    return ok;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes, std::string& error) {
    const std::string fresh = path + ".new";
    // Whatever an earlier attempt left there, even a named pipe, gives way.
    ::unlink(fresh.c_str());
    if (!ReplaceFileContents(fresh, bytes, error))
        return false;
    WaitWhileHeld();
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        error = Reason(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    // The new name itself reaches the disk with the folder.
    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

ReadOutcome ReadRegularFile(const std::string& path, size_t limit, std::string& contents,
                            std::string& error) {
    WaitWhileHeld();
    contents.clear();
    // Not blocking in open, and not following a link planted by another user: a named pipe
    // at the path would otherwise wait for a writer.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return ReadOutcome::Missing;
        error = Reason(errno);
        return ReadOutcome::Failed;
    }
    if (S_ISLNK(st.st_mode) && !MayFollow(path, st, error))
        return ReadOutcome::Failed;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadOutcome::Missing;
        error = Reason(errno);
        return ReadOutcome::Failed;
    }
    if (::fstat(fd, &st) != 0 || !(error = NotARegularFile(st.st_mode)).empty()) {
        if (error.empty())
            error = Reason(errno);
        ::close(fd);
        return ReadOutcome::Failed;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        error = "it is larger than " + std::to_string(limit) + " bytes";
        ::close(fd);
        return ReadOutcome::Failed;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = Reason(errno);
            ::close(fd);
            return ReadOutcome::Failed;
        }
        if (n == 0)
            break;
        contents.append(buffer, static_cast<size_t>(n));
        if (contents.size() > limit) {
            error = "it is larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return ReadOutcome::Failed;
        }
    }
    ::close(fd);
    return ReadOutcome::Read;
}

void HoldFileSystemForTests(bool hold) {
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_held = hold;
    }
    g_holdReleased.notify_all();
}

}  // namespace platform
