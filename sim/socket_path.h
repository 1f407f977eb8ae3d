// Where ravlen-sim puts the control socket and ravlen-simctl looks for it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ravlen::sim {

// Without XDG_RUNTIME_DIR the socket goes into a folder of the user's own in the shared
// temporary folder: ravlen-sim-<uid>, or, while another user holds that name (a file or a
// folder left there), ravlen-sim-<uid>.2 and so on. A name in a folder everyone may write
// to is only ever used once it is this user's directory, closed to everyone else.
constexpr int kPrivateFolders = 8;

inline std::string PrivateFolder(int number) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/ravlen-sim-" +
                             std::to_string(static_cast<unsigned>(geteuid()));
    return number <= 1 ? base : base + "." + std::to_string(number);
}

// A directory itself (no link to one), this user's, and closed to everyone else.
inline bool IsOwnPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// $RAVLEN_SIM_SOCKET when set, else $XDG_RUNTIME_DIR/ravlen-sim.sock, else control.sock in
// the first private folder that is this user's (the first one's name while there is none).
inline std::string DefaultSocketPath() {
    const char* chosen = std::getenv("RAVLEN_SIM_SOCKET");
    if (chosen && *chosen)
        return chosen;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/ravlen-sim.sock";
    for (int n = 1; n <= kPrivateFolders; ++n)
        if (IsOwnPrivateFolder(PrivateFolder(n)))
            return PrivateFolder(n) + "/control.sock";
    return PrivateFolder(1) + "/control.sock";
}

// The same path for the simulator to serve, making the private folder (mode 0700) when it
// is missing. Empty, with the reason, when every private folder's name is another user's.
inline std::string PrepareSocketPath(std::string& error) {
    const char* chosen = std::getenv("RAVLEN_SIM_SOCKET");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((chosen && *chosen) || (runtime && *runtime))
        return DefaultSocketPath();
    for (int n = 1; n <= kPrivateFolders; ++n) {
        const std::string folder = PrivateFolder(n);
        // Made here, it is this user's; the umask may only have taken rights away.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = folder + ": " + std::strerror(errno);
            return {};
        }
        struct stat st {};
        // One of this user's gets exactly the owner's rights (a umask may have taken some
        // away, an earlier hand given others some); anything else is left alone.
        if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 0777) != 0700)
            chmod(folder.c_str(), 0700);
        if (IsOwnPrivateFolder(folder))
            return folder + "/control.sock";
    }
    error = PrivateFolder(1) + " and the " + std::to_string(kPrivateFolders - 1) +
            " names after it belong to other users";
    return {};
}

}  // namespace ravlen::sim
