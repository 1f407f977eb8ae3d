#include "usb/driver_choice.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/launch.h"

namespace ravlen::usb {
namespace {

constexpr const char* kLibraryName = "libftd2xx.so";

bool Readable(const std::string& path) {
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// ELF class and machine of a file; a library built for another machine is not one the
// program could load.
bool ElfKind(const std::string& path, unsigned char& elfClass, unsigned& machine) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[20] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head))
        return false;
    if (std::memcmp(head,
                    "\x7f"
                    "ELF",
                    4) != 0)
        return false;
    elfClass = head[4];
    machine = head[5] == 2 ? (head[18] << 8 | head[19]) : (head[18] | head[19] << 8);
    return true;
}

bool BuiltForThisMachine(const std::string& path) {
    unsigned char ourClass = 0, theirClass = 0;
    unsigned ourMachine = 0, theirMachine = 0;
    if (!ElfKind("/proc/self/exe", ourClass, ourMachine))
        return Readable(path);
    return ElfKind(path, theirClass, theirMachine) && theirClass == ourClass && theirMachine == ourMachine;
}

// A file the loader would take when its search meets it: it passes over files it cannot
// read or that are built for another machine.
bool Loadable(const std::string& path) {
    return Readable(path) && BuiltForThisMachine(path);
}

std::vector<std::string> LdconfigCache() {
    std::vector<std::string> paths;
    for (const char* tool : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
        if (access(tool, X_OK) != 0)
            continue;
        std::string command = std::string(tool) + " -p 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            continue;
        char line[4096];
        // Lines read "\tlibftd2xx.so (libc6,x86-64) => /usr/local/lib/libftd2xx.so".
        while (std::fgets(line, sizeof line, pipe)) {
            const char* name = line;
            while (*name == ' ' || *name == '\t')
                ++name;
            if (std::strncmp(name, kLibraryName, std::strlen(kLibraryName)) != 0 ||
                name[std::strlen(kLibraryName)] != ' ')
                continue;
            const char* arrow = std::strstr(name, "=> ");
            if (!arrow)
                continue;
            std::string path = arrow + 3;
            while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
                path.pop_back();
            paths.push_back(path);
        }
        pclose(pipe);
        break;
    }
    return paths;
}

}  // namespace

bool ParseDriverWish(const std::string& text, DriverWish& wish) {
    if (text == "auto")
        wish = DriverWish::Auto;
    else if (text == "vendor")
        wish = DriverWish::Vendor;
    else if (text == "usb")
        wish = DriverWish::Usb;
    else
        return false;
    return true;
}

std::string VendorLibrary(const std::string& privateFolder) {
    std::vector<std::string> candidates;
    // The search the program's own load makes: LD_LIBRARY_PATH first, then the cache. The
    // launchers leave the entries out that are not plain absolute folders; the probe,
    // which cannot, passes over them.
    for (const std::string& dir : platform::launch::LibraryPathEntries())
        if (platform::launch::IsPlainAbsoluteEntry(dir))
            candidates.push_back(dir + "/" + kLibraryName);
    for (const std::string& p : LdconfigCache())
        candidates.push_back(p);
    const std::string ours = privateFolder.empty() ? "" : RealPath(privateFolder + "/" + kLibraryName);
    for (const std::string& c : candidates) {
        if (!Loadable(c))
            continue;
        const std::string real = RealPath(c);
        // Our own driver, or the simulator's, met through a search path is not the
        // chip maker's.
        if (real == ours || real.find("/ravlen-sim/") != std::string::npos ||
            real.find("/ravlen-usb/") != std::string::npos || real.find("/sim/lib/") != std::string::npos)
            continue;
        return c;
    }
    return "";
}

DriverChoice ChooseDriver(DriverWish wish, const std::string& self) {
    DriverChoice choice;
    // Only where the tool itself lies: the build tree's layout, then the installation's.
    std::string ours;
    for (const std::string& dir : {self + "/usb/driver", self + "/../lib/ravlen-usb/driver"}) {
        if (Readable(dir + "/" + kLibraryName)) {
            ours = RealPath(dir);
            break;
        }
    }
    const std::string vendor = wish == DriverWish::Usb ? "" : VendorLibrary(ours);
    if (wish != DriverWish::Usb && !vendor.empty()) {
        choice.found = true;
        choice.vendor = true;
        choice.path = vendor;
        choice.folder = vendor.substr(0, vendor.rfind('/'));
        choice.reason = wish == DriverWish::Vendor
                            ? "asked for with --driver vendor"
                            : "the chip maker's D2XX library is installed (found by the library search); "
                              "--driver usb uses the libftdi1 driver instead";
        return choice;
    }
    if (wish == DriverWish::Vendor) {
        choice.reason =
            "--driver vendor asks for the chip maker's D2XX library, but the library search "
            "(LD_LIBRARY_PATH, ldconfig -p) finds no libftd2xx.so built for this machine";
        return choice;
    }
    if (ours.empty()) {
        choice.reason = "the libftdi1 driver (lib/ravlen-usb/driver/libftd2xx.so) is not installed";
        return choice;
    }
    choice.found = true;
    choice.path = ours + "/" + kLibraryName;
    choice.folder = ours;
    choice.reason = wish == DriverWish::Usb ? "asked for with --driver usb"
                                            : "no D2XX library from the chip maker in the library search "
                                              "(ldconfig -p); the libftdi1 driver needs nothing else";
    return choice;
}

std::vector<std::string> ProgramSearchPath(const DriverChoice& choice,
                                           const std::vector<std::string>& entries,
                                           std::vector<std::string>* left) {
    std::vector<std::string> path;
    if (!choice.vendor) {
        // Ours holds the file, so the search ends in the folder put first.
        path.push_back(choice.folder);
        path.insert(path.end(), entries.begin(), entries.end());
        return path;
    }
    // The chip maker's library is what the search finds once nothing comes before it that
    // the loader would take: a libftd2xx.so that VendorLibrary passed over as ours or the
    // simulator's. Its own folder, and everything after, stays as it is.
    bool reached = false;
    for (const std::string& e : entries) {
        if (!reached && e + "/" + kLibraryName == choice.path)
            reached = true;
        if (!reached && Loadable(e + "/" + kLibraryName)) {
            if (left)
                left->push_back(e);
            continue;
        }
        path.push_back(e);
    }
    return path;
}

}  // namespace ravlen::usb
