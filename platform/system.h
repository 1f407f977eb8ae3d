// Operating-system services: run-time libraries and the machine-wide single-instance marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A library loaded by name with the platform's normal search. It is never unloaded: entry
// points taken from it stay valid for the life of the process.
class SharedLibrary {
public:
    bool Load(const std::string& name);
    bool IsLoaded() const { return m_handle != nullptr; }
    void* Resolve(const char* symbol) const;
    // The file the loader took, as a full path; empty when nothing is loaded. The loader
    // keeps a file it found through an empty or relative search-path entry under a name
    // relative to the current folder: `throughRelativeEntry` tells that case.
    std::string FilePath(bool* throughRelativeEntry = nullptr) const;

private:
    void* m_handle = nullptr;
    std::string m_filePath;
    bool m_throughRelativeEntry = false;
};

// Writes one line to standard error only if it can go at once, else drops it: standard
// error may be a pipe that nobody reads, and the caller must not wait on it.
void WriteNoticeLine(const std::string& line);

// One write(2) to `fd` that fails with EPIPE, rather than ending the process with SIGPIPE,
// when the reader has gone: the signal is held back for the call and taken if it came.
// Returns what write returned.
long WriteWithoutPipeSignal(int fd, const void* data, size_t size);

constexpr uint32_t kErrorAlreadyExists = 183;

// Marks a running copy machine-wide, across users, for as long as the process lives (or
// until Close). Creating it while another process holds the same name still succeeds and
// reports kErrorAlreadyExists.
class SingleInstanceMarker {
public:
    ~SingleInstanceMarker() { Close(); }
    // Returns false when no marker could be made at all.
    bool Create(const std::string& name);
    uint32_t LastError() const { return m_lastError; }
    // Why the lock file, or the socket, could not be taken (an errno value); 0 when it was
    // taken or when another copy holds it. Either one alone still finds a running copy.
    int LockError() const { return m_lockError; }
    int SocketError() const { return m_socketError; }
    bool IsOpen() const { return m_fd >= 0 || m_lockFd >= 0; }
    void Close();

    // The lock file that stands for the name (in the machine's shared temporary folder).
    static std::string LockPath(const std::string& name);

private:
    int m_fd = -1;
    int m_lockFd = -1;
    uint32_t m_lastError = 0;
    int m_lockError = 0;
    int m_socketError = 0;
};

}  // namespace platform
