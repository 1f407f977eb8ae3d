// Files that hold a secret of the user's: read only when nobody else can have read or
// changed them, made so that nobody else ever can, and the random bytes of a new secret.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class PrivateRead { Read, Absent, Refused };
// Reads a small file that is the user's alone: a regular file, not a link to one, owned by
// this process's user, with no permission for group or others. Absent when nothing is at the
// path; Refused with the reason for anything else, a file over maxBytes, or a failed read.
PrivateRead ReadPrivateFile(const std::string& path, size_t maxBytes, std::string& content,
                            std::string& error);

enum class PrivateMake { Made, Exists, Failed };
// Makes the file with mode 0600 whatever the umask, never replacing anything at the path
// (Exists), and whole at once: a reader finds it complete or not at all. With makeFolders the
// missing folders on the way are made, 0700.
PrivateMake MakePrivateFile(const std::string& path, const std::string& content, bool makeFolders,
                            std::string& error);

// From the system's random source; false when it gave too little.
bool RandomBytes(void* data, size_t size);

// A secret as a client reads it: up to 4 KiB of a regular file (a link to one is followed);
// something else in its place, a named pipe among them, is refused rather than waited on.
bool ReadSecretFile(const std::string& path, std::string& content, std::string& error);

}  // namespace platform
