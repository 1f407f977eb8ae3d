#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

namespace {

std::string Reason(int err) {
    return std::strerror(err);
}

}  // namespace

// Brings the appends to the disk away from the caller's thread: a synchronisation can take
// tens of milliseconds on a busy disk, far more than a monitor tick may spend. On Finish the
// thread takes the file over, brings the rest to the disk, closes it and ends by itself, so
// closing does not wait for the disk either.
struct AppendFile::Syncer {
    explicit Syncer(int fd) : fd(fd), thread([this] { Run(); }) {}

    void Request() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        wake.notify_one();
    }

    // The error of a failed synchronisation since the last call, or 0.
    int TakeError() {
        std::lock_guard<std::mutex> lock(mutex);
        const int err = error;
        error = 0;
        return err;
    }

    // Hands the file to the thread; the object belongs to the thread from here on.
    void Finish() {
        std::thread own = std::move(thread);
        {
            // Told under the lock: once it is released the thread may end and take the object
            // with it.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            wake.notify_one();
        }
        own.detach();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return pending || stop; });
            if (stop)
                break;
            pending = false;
            lock.unlock();
            const int result = ::fdatasync(fd);
            const int err = result == 0 ? 0 : errno;
            lock.lock();
            // Devices and pipes cannot be synchronised and need not be.
            if (err != 0 && err != EINVAL && err != EROFS)
                error = err;
        }
        lock.unlock();
        ::fdatasync(fd);
        ::close(fd);
        delete this;
    }

    int fd;
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool stop = false;
    int error = 0;
    std::thread thread;
};

AppendFile::AppendFile() = default;

AppendFile::~AppendFile() {
    Close();
}

bool AppendFile::Open(const std::string& path, std::string& error) {
    Close();
    // Reading too lets the last byte be looked at; a file that may only be written is still
    // taken.
    bool readable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        error = Reason(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = Reason(errno);
        ::close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = Reason(EISDIR);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_wasEmpty = st.st_size == 0;
    m_size = static_cast<uint64_t>(st.st_size);
    m_endedMidLine = false;
    if (readable && S_ISREG(st.st_mode) && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1)
            m_endedMidLine = last != '\n';
    }
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_syncer = new Syncer(fd);
    return true;
}

bool AppendFile::Append(std::string_view bytes, std::string& error) {
    if (m_fd < 0) {
        error = Reason(EBADF);
        return false;
    }
    if (const int err = m_syncer->TakeError()) {
        error = Reason(err);
        return false;
    }
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != m_device ||
        static_cast<uint64_t>(st.st_ino) != m_inode) {
        error = "the file was removed or replaced";
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = Reason(n < 0 ? errno : ENOSPC);
            if (done > 0 && S_ISREG(st.st_mode))
                (void)::ftruncate(m_fd, static_cast<off_t>(m_size));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    m_size += done;
    m_syncer->Request();
    return true;
}

void AppendFile::Close() {
    if (m_fd < 0)
        return;
    m_syncer->Finish();
    m_syncer = nullptr;
    m_fd = -1;
    m_path.clear();
}

}  // namespace platform
