// A file that only grows, for records that must outlive the program: each append is handed
// to the system before it returns, so it survives the process being killed, and a thread of
// its own then brings it to the disk, so a power cut loses at most the newest append. The
// caller never waits for the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class AppendFile {
public:
    AppendFile();
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens the file for appending, creating it when missing. False with the reason.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_fd >= 0; }
    // Nothing was in the file when it was opened.
    bool WasEmpty() const { return m_wasEmpty; }
    // The file ended inside a line when it was opened (an append cut short earlier).
    bool EndedMidLine() const { return m_endedMidLine; }
    // Writes all of the bytes at the end, or none of them: a failed append is taken back, so
    // that a later append never continues half a line. False with the reason when they could not all be
    // written, when bringing earlier appends to the disk failed, or when the file is no
    // longer the one at its path (removed or replaced, so nobody would ever read it).
    bool Append(std::string_view bytes, std::string& error);
    // Closes the file; the last appends reach the disk afterwards, without the caller waiting.
    void Close();

private:
    struct Syncer;
    int m_fd = -1;
    bool m_wasEmpty = false;
    bool m_endedMidLine = false;
    uint64_t m_size = 0;
    std::string m_path;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    Syncer* m_syncer = nullptr;  // owned by its own thread once finished
};

}  // namespace platform
