// ravlen-usb-probe: what the driver sees, without touching the board. It lists the
// 0403:6010 chips on the bus from their descriptors as the kernel keeps them (sysfs): the
// strings, whether the device node is accessible and which kernel driver holds each
// interface; then it loads the driver ravlen-usb would use and lists its entries. Nothing
// is opened: with the libftdi1 driver an open takes the kernel's serial driver off the
// interface and resets its port, and other devices with the same chip (lab serial and
// JTAG adapters) must keep theirs. Asked to (--open), it opens the one interface the
// program would open, the first entry by its description, to read its latency timer; not
// one byte is written to the board.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device/d2xx_api.h"
#include "platform/launch.h"
#include "usb/driver_choice.h"

#ifndef RAVLEN_USB_VERSION
#define RAVLEN_USB_VERSION "unknown"
#endif

namespace {

using ravlen::usb::DriverChoice;
using ravlen::usb::DriverWish;

constexpr int kUsageError = platform::launch::kUsageError;

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

const char* StatusName(FT_STATUS st) {
    static const char* const names[] = {"FT_OK",
                                        "FT_INVALID_HANDLE",
                                        "FT_DEVICE_NOT_FOUND",
                                        "FT_DEVICE_NOT_OPENED",
                                        "FT_IO_ERROR",
                                        "FT_INSUFFICIENT_RESOURCES",
                                        "FT_INVALID_PARAMETER",
                                        "FT_INVALID_BAUD_RATE",
                                        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
                                        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
                                        "FT_FAILED_TO_WRITE_DEVICE",
                                        "FT_EEPROM_READ_FAILED",
                                        "FT_EEPROM_WRITE_FAILED",
                                        "FT_EEPROM_ERASE_FAILED",
                                        "FT_EEPROM_NOT_PRESENT",
                                        "FT_EEPROM_NOT_PROGRAMMED",
                                        "FT_INVALID_ARGS",
                                        "FT_NOT_SUPPORTED",
                                        "FT_OTHER_ERROR"};
    return st < sizeof names / sizeof names[0] ? names[st] : "unknown status";
}

// A descriptor string as the kernel read it, or what its absence means.
std::string StringOrAbsent(const std::string& path, const char* absent) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return absent;
    return "\"" + line + "\"";
}

// The chips on the bus as the kernel lists them; returns how many there are.
int ListBus() {
    int chips = 0;
    const std::string root = "/sys/bus/usb/devices";
    DIR* dir = opendir(root.c_str());
    std::vector<std::string> names;
    if (dir) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && !std::strchr(e->d_name, ':'))
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string base = root + "/" + name;
        if (ReadLine(base + "/idVendor") != "0403" || ReadLine(base + "/idProduct") != "6010")
            continue;
        ++chips;
        const int bus = std::atoi(ReadLine(base + "/busnum").c_str());
        const int dev = std::atoi(ReadLine(base + "/devnum").c_str());
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, dev);
        const bool rw = access(node, R_OK | W_OK) == 0;
        std::printf("  %s (%s): %s\n", node, name.c_str(),
                    rw ? "readable and writable" : "NOT accessible to this user (udev rule, group plugdev)");
        // The kernel keeps a string attribute only where the descriptor names one.
        std::printf("    product %s, serial number %s\n",
                    StringOrAbsent(base + "/product", "(none: no product string)").c_str(),
                    StringOrAbsent(base + "/serial", "(none: no serial-number string)").c_str());
        for (int i = 0; i < 2; ++i) {
            char link[PATH_MAX];
            const std::string iface = base + "/" + name + ":1." + std::to_string(i);
            ssize_t n = readlink((iface + "/driver").c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            const char* driver = std::strrchr(link, '/');
            std::printf("    interface %s:1.%d held by the kernel driver %s\n", name.c_str(), i,
                        driver ? driver + 1 : link);
        }
    }
    if (chips == 0)
        std::puts("  none: check cable and power (lsusb -d 0403:6010)");
    return chips;
}

template <class Fn>
bool Resolve(void* lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!fn)
        std::printf("the driver lacks %s\n", name);
    return fn != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    auto usageError = [](const std::string& text) {
        std::fprintf(stderr, "ravlen-usb-probe: %s\nTry 'ravlen-usb-probe --help'.\n", text.c_str());
        return kUsageError;
    };
    DriverWish wish = DriverWish::Auto;
    bool openOne = false;
    if (const char* env = std::getenv("RAVLEN_USB_DRIVER");
        env && *env && !ravlen::usb::ParseDriverWish(env, wish))
        return usageError(std::string("RAVLEN_USB_DRIVER: '") + env +
                          "' is not allowed; use auto, vendor or usb");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::puts(
                "usage: ravlen-usb-probe [--open] [--driver auto|vendor|usb]\n"
                "Lists the controllers' chips on the bus and what the driver ravlen-usb would use\n"
                "lists of them (description, serial number), without opening anything.\n"
                "--open also opens the interface the program would open (the first entry) and\n"
                "reads its latency timer; with the libftdi1 driver that takes the kernel's\n"
                "serial driver off it. Nothing is written to the board. Exit status 0 when a\n"
                "controller was listed (and, with --open, opened), 1 when none was or it could\n"
                "not be opened, 2 for a usage error.");
            return 0;
        }
        if (arg == "--version") {
            std::printf("ravlen-usb-probe %s\n", RAVLEN_USB_VERSION);
            return 0;
        }
        if (arg == "--open") {
            openOne = true;
            continue;
        }
        std::string value;
        if (arg.rfind("--driver=", 0) == 0)
            value = arg.substr(9);
        else if (arg == "--driver" && i + 1 < argc)
            value = argv[++i];
        else if (arg == "--driver")
            return usageError("--driver needs a value");
        else
            return usageError("unknown argument '" + arg + "'");
        if (!ravlen::usb::ParseDriverWish(value, wish))
            return usageError("--driver: '" + value + "' is not allowed; use auto, vendor or usb");
    }

    std::puts("chips 0403:6010 on the bus:");
    const int chips = ListBus();

    const DriverChoice choice = ravlen::usb::ChooseDriver(wish, platform::launch::SelfFolder());
    if (!choice.found) {
        std::printf("driver: none: %s\n", choice.reason.c_str());
        return 1;
    }
    std::printf("driver: %s\n  %s: %s\n", choice.path.c_str(),
                choice.vendor ? "the chip maker's D2XX library" : "the libftdi1 driver",
                choice.reason.c_str());
    void* lib = dlopen(choice.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("the driver cannot be loaded: %s\n", dlerror());
        return 1;
    }
    PtrToListDevices listDevices = nullptr;
    if (!Resolve(lib, "FT_ListDevices", listDevices))
        return 1;

    DWORD count = 0;
    FT_STATUS st = listDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    if (st != FT_OK) {
        std::printf("listing failed: status %u (%s)\n", st, StatusName(st));
        return 1;
    }
    std::printf("listed by the driver: %u\n", count);
    std::string first;  // the description the program opens
    for (DWORD i = 0; i < count; ++i) {
        char description[FT_LIST_STRING_BYTES + 1] = {}, serial[FT_LIST_STRING_BYTES + 1] = {};
        const auto index = reinterpret_cast<PVOID>(static_cast<uintptr_t>(i));
        listDevices(index, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
        listDevices(index, serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
        if (i == 0)
            first = description;
        // A chip without these strings lists with empty ones.
        std::printf("  %u  %s  %s%s\n", i,
                    *description ? ("\"" + std::string(description) + "\"").c_str() : "(no product string)",
                    *serial ? ("serial " + std::string(serial)).c_str() : "(no serial number)",
                    i == 0 ? "  <- the program opens this one" : "");
    }
    if (count == 0) {
        std::puts(chips > 0 ? "the driver sees none of the chips on the bus: check the access above"
                            : "no controller found");
        return 1;
    }
    if (!openOne)
        return 0;

    // As the program does: by the first entry's description.
    PtrToOpenEx openEx = nullptr;
    PtrToClose close = nullptr;
    PtrToGetLatencyTimer getLatency = nullptr;
    if (!Resolve(lib, "FT_OpenEx", openEx) || !Resolve(lib, "FT_Close", close) ||
        !Resolve(lib, "FT_GetLatencyTimer", getLatency))
        return 1;
    FT_HANDLE handle = nullptr;
    std::printf("opening \"%s\": ", first.c_str());
    // The driver tells why an open fails on standard error: after this line, not before.
    std::fflush(stdout);
    st = openEx(first.data(), FT_OPEN_BY_DESCRIPTION, &handle);
    if (st != FT_OK) {
        std::printf("cannot open: status %u (%s): another program holds it, or no permission\n", st,
                    StatusName(st));
        return 1;
    }
    UCHAR latency = 0;
    st = getLatency(handle, &latency);
    if (st == FT_OK)
        std::printf("latency timer %u ms\n", latency);
    else
        std::printf("latency timer unreadable: status %u (%s)\n", st, StatusName(st));
    close(handle);
    return st == FT_OK ? 0 : 1;
}
