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
    m_readable = readable;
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

bool AppendFile::ReadFirstLine(std::string& line, size_t limit) const {
    line.clear();
    if (m_fd < 0 || !m_readable)
        return false;
    std::string head(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(m_fd, head.data() + got, limit - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (head.find('\n') < got)
            break;
    }
    head.resize(got);
    line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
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
