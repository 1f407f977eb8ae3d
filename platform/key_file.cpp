/*
 * Reads and writes small secret files with POSIX calls. ReadPrivateFile checks the path with
 * lstat, opens it without following links, and compares the open file's device and inode with the
 * first look before reading through ReadUpTo. MakePrivateFile writes the whole content to a
 * mkstemp file beside the target, forces it to 0600, syncs it, and hard-links it into place, so an
 * existing file is never overwritten. ReadSecretFile is the looser reader: it follows links but
 * still refuses anything that is not a regular file.
 */
#include "platform/key_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

std::string Reason(int error = errno) {
    return std::strerror(error);
}

// Only the permission and special bits are kept, so at most four octal digits and a null fit the
// buffer.
std::string Octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// Why a file is no private file of this user's; empty when it is one.
std::string NotPrivate(const std::string& path, const struct stat& st) {
    // Checked in this order: a link is reported as a link before anything about its type, owner or
    // mode.
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    if (st.st_uid != geteuid())
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 077) != 0)
        return path + " is open to group or others (mode " + Octal(st.st_mode) + "; chmod 600 it)";
    return {};
}

// Reads at most maxBytes + 1 bytes, so that the caller sees a file that is too large.
bool ReadUpTo(int fd, size_t maxBytes, std::string& content, std::string& error) {
    content.clear();
    char buffer[1024];
    // The loop goes on while the content is no larger than maxBytes, so a file exactly maxBytes
    // long reads to its end. A larger file stops with content past maxBytes, possibly by up to a
    // whole buffer, which the callers detect.
    while (content.size() <= maxBytes) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = Reason();
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool MakeFolders(const std::string& folder, std::string& error) {
    // The search starts at index 1 so that a leading '/' is not treated as an empty first part.
    // For "/a/b" this makes "/a" and then "/a/b"; for "a/b" it makes "a" and then "a/b". Folders
    // that already exist are passed over.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + part + ": " + Reason();
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

}  // namespace

PrivateRead ReadPrivateFile(const std::string& path, size_t maxBytes, std::string& content,
                            std::string& error) {
    struct stat before {};
    // lstat reports a link as itself, so NotPrivate can refuse it. Only a missing path counts as
    // Absent; any other failure is Refused.
    if (lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT)
            return PrivateRead::Absent;
        error = path + ": " + Reason();
        return PrivateRead::Refused;
    }
    error = NotPrivate(path, before);
    if (!error.empty())
        return PrivateRead::Refused;
    // No link is followed and nothing is waited on, should the file be replaced meanwhile;
    // what is opened is looked at again.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + Reason();
        return PrivateRead::Refused;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = path + ": " + Reason();
    } else if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        error = path + " was replaced while it was read";
    } else {
        error = NotPrivate(path, st);
    }
    if (error.empty() && !ReadUpTo(fd, maxBytes, content, error))
        error = path + ": " + error;
    close(fd);
    // The caller's content is cleared on every refusal, so it never keeps a partial or oversized
    // read. On Read the error string is left empty.
    if (error.empty() && content.size() > maxBytes)
        error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
    if (!error.empty()) {
        content.clear();
        return PrivateRead::Refused;
    }
    return PrivateRead::Read;
}

PrivateMake MakePrivateFile(const std::string& path, const std::string& content, bool makeFolders,
                            std::string& error) {
    const size_t slash = path.rfind('/');
    // "key" gives ".", "/key" gives "/", and "/a/b/key" gives "/a/b". Folders are made only in the
    // last case, because a root or current folder needs no making.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (makeFolders && slash != std::string::npos && slash > 0 && !MakeFolders(folder, error))
        return PrivateMake::Failed;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = "cannot make a file in " + folder + ": " + Reason();
        return PrivateMake::Failed;
    }
    // The mode is set explicitly so that the result is 0600 whatever mkstemp and the umask left.
    int failure = fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; failure == 0 && done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns zero would otherwise loop forever, so it is reported as EIO.
        if (n <= 0)
            failure = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the link publishes the name, so a reader never finds a
    // partial file.
    if (failure == 0 && fsync(fd) != 0)
        failure = errno;
    if (close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        error = "cannot write " + temporary + ": " + Reason(failure);
        unlink(temporary.c_str());
        return PrivateMake::Failed;
    }
    // A link, unlike a rename, never replaces what another process put there first.
    const int linked = link(temporary.c_str(), path.c_str());
    // errno is saved before unlink can overwrite it. The temporary name is removed whether or not
    // the link worked, so only the final name remains.
    const int linkError = errno;
    unlink(temporary.c_str());
    if (linked == 0)
        return PrivateMake::Made;
    if (linkError == EEXIST)
        return PrivateMake::Exists;
    error = "cannot make " + path + ": " + Reason(linkError);
    return PrivateMake::Failed;
}

bool RandomBytes(void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        // A short return is continued from where it stopped. A return of zero is treated as a
        // failure, like an error.
        const ssize_t n = getrandom(bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadSecretFile(const std::string& path, std::string& content, std::string& error) {
    constexpr size_t kMaxBytes = 4096;
    // O_NONBLOCK keeps open from waiting on a named pipe placed at the path; the type check below
    // then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = Reason();
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        error = Reason();
    else if (!S_ISREG(st.st_mode))
        error = "not a regular file";
    // A failed fstat or a non-regular file skips the read, and the error set just above is kept.
    ok = ok && S_ISREG(st.st_mode) && ReadUpTo(fd, kMaxBytes, content, error);
    close(fd);
    if (ok && content.size() > kMaxBytes) {
        error = "larger than " + std::to_string(kMaxBytes) + " bytes";
        ok = false;
    }
    if (!ok)
        content.clear();
    return ok;
}

}  // namespace platform
