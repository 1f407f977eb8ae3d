// Which libftd2xx.so ravlen-usb runs the program on, and ravlen-usb-probe lists with: the
// chip maker's D2XX library where the normal library search finds one, else the libftdi1
// driver from this package's private folder; either can be forced.
#pragma once

#include <string>
#include <vector>

namespace ravlen::usb {

enum class DriverWish { Auto, Vendor, Usb };

struct DriverChoice {
    bool found = false;
    bool vendor = false;  // the chip maker's library, else the libftdi1 driver
    std::string path;     // the library file
    std::string folder;   // its folder (what goes first on LD_LIBRARY_PATH for ours)
    std::string reason;   // one sentence: why this one
};

// Parses "auto", "vendor" or "usb"; false for anything else.
bool ParseDriverWish(const std::string& text, DriverWish& wish);

// `self` is the folder of the running tool: the libftdi1 driver is looked for only
// relative to it (usb/driver in a build, ../lib/ravlen-usb/driver in an installation).
DriverChoice ChooseDriver(DriverWish wish, const std::string& self);

// The library search path the program gets from `entries` (LD_LIBRARY_PATH without its
// relative entries), such that the loader's search takes exactly `choice.path`. Entries
// left out for that go to `left`.
std::vector<std::string> ProgramSearchPath(const DriverChoice& choice,
                                           const std::vector<std::string>& entries,
                                           std::vector<std::string>* left = nullptr);

// The chip maker's libftd2xx.so as the normal search finds it (LD_LIBRARY_PATH, then the
// ldconfig cache), built for this machine; empty when there is none.
std::string VendorLibrary(const std::string& privateFolder);

}  // namespace ravlen::usb
