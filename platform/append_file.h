// A file that only grows, for records that must outlive the program: each append is handed
// to the system and brought to the disk before it returns, so it survives the process being
// killed and a power cut loses at most the append under way. Every call can wait on the file
// system: the program makes them on a FileWorker's thread, never on the dialog's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens the file for appending, creating it when missing: a regular file only, and not
    // through another user's link in a shared folder (see output_file.h). False with the
    // reason.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_fd >= 0; }
    // Nothing was in the file when it was opened.
    bool WasEmpty() const { return m_wasEmpty; }
    // The file ended inside a line when it was opened (an append cut short earlier).
    bool EndedMidLine() const { return m_endedMidLine; }
    // The file's first line without its line end, read from the start of the file, at most
    // `limit` bytes of it. False when the file may only be written, or reading failed.
    bool ReadFirstLine(std::string& line, size_t limit) const;
    // Writes all of the bytes at the end, or none of them: a failed append is taken back, so
    // that a later append never continues half a line. False with the reason when they could
    // not all be written or brought to the disk, or when the file is no longer the one at
    // its path (removed or replaced, so nobody would ever read it).
    bool Append(std::string_view bytes, std::string& error);
    void Close();

private:
    int m_fd = -1;
    bool m_wasEmpty = false;
    bool m_endedMidLine = false;
    bool m_readable = false;
    uint64_t m_size = 0;
    std::string m_path;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
};

}  // namespace platform
