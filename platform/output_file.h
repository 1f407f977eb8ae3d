// Opening the files the program writes its records into. They are named by the operator, on
// the command line or in a file dialog, and may lie anywhere, so two things are refused
// before a byte is written:
// - anything but a regular file: a named pipe whose reader went away, a device or a socket
//   can take a write and never return it, or take it and keep nothing;
// - a symbolic link that another user planted in a folder everyone may write to (the
//   machine's temporary folder), which would have the program create or extend a file of
//   that user's choosing. The kernel refuses such links itself where protected_symlinks is
//   on; this holds where it is off too.
// Opening can wait on the file system like any other file work: call these off the
// dialog's thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class OutputOpen {
    Append,           // for appending, readable too when the file allows it
    AppendWriteOnly,  // for appending, write only
    Replace,          // emptied first
};

// Opens (creating when missing, mode 0644 less the umask) and returns the descriptor, or
// -1 with the reason in words.
int OpenOutputFile(const std::string& path, OutputOpen how, std::string& error);

// Writes every byte from the descriptor's position on, retrying short writes. False with the
// reason when they could not all be written; `written` tells how many were.
bool WriteAll(int fd, std::string_view bytes, size_t& written, std::string& error);

// Puts the bytes into the file in place of what it held and brings them to the disk.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string& error);

// Puts the bytes in place of the file's contents as one step: they go into a new file beside
// it (path + ".new"), are brought to the disk, and the new file then takes the name. A crash
// at any moment leaves either the old contents or the new ones, never a mix of the two.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes, std::string& error);

enum class ReadOutcome { Read, Missing, Failed };
// Reads a whole regular file of at most `limit` bytes. Anything else at the path (a named
// pipe, a device), a larger file or a failed read is Failed, with the reason; never waits
// for a writer.
ReadOutcome ReadRegularFile(const std::string& path, size_t limit, std::string& contents, std::string& error);

// Tests: while held, every open and write above waits, on whichever thread makes it, as on
// a file system that no longer answers. Releasing lets them go on.
void HoldFileSystemForTests(bool hold);

}  // namespace platform
