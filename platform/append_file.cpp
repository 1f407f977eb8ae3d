#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/output_file.h"

namespace platform {

AppendFile::~AppendFile() {
    Close();
}

bool AppendFile::Open(const std::string& path, std::string& error) {
    Close();
    // Reading too lets the last byte be looked at; a file that may only be written is still
    // taken.
    bool readable = true;
    int fd = OpenOutputFile(path, OutputOpen::Append, error);
    if (fd < 0 && error == std::strerror(EACCES)) {
        readable = false;
        fd = OpenOutputFile(path, OutputOpen::AppendWriteOnly, error);
    }
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_wasEmpty = st.st_size == 0;
    m_size = static_cast<uint64_t>(st.st_size);
    m_endedMidLine = false;
    if (readable && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1)
            m_endedMidLine = last != '\n';
    }
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    return true;
}

bool AppendFile::Append(std::string_view bytes, std::string& error) {
    if (m_fd < 0) {
        error = std::strerror(EBADF);
        return false;
    }
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != m_device ||
        static_cast<uint64_t>(st.st_ino) != m_inode) {
        error = "the file was removed or replaced";
        return false;
    }
    size_t written = 0;
    if (!WriteAll(m_fd, bytes, written, error)) {
        // Should taking it back fail too, the next row still starts on a line of its own
        // only if the file is opened again; there is nothing more to try here.
        if (written > 0 && ::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0)
            m_size += written;
        return false;
    }
    m_size += written;
    // A file system that cannot synchronise (EINVAL) still has the row.
    if (::fdatasync(m_fd) != 0 && errno != EINVAL) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void AppendFile::Close() {
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

}  // namespace platform
