// ravlen-usb: runs RavlenCtrl on real hardware. The program loads libftd2xx.so by name as
// always; this puts the right one in its way: the chip maker's D2XX library when the
// library search finds one, else the libftdi1 driver from the package's private folder.
// The search path the program gets makes the loader take exactly the library named here.
// It stays the program's parent as its guardian (usb/guardian.h).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/launch.h"
#include "usb/driver_choice.h"
#include "usb/guardian.h"

#ifndef RAVLEN_USB_VERSION
// Lets the build leave the version undefined; --version then prints "unknown".
#define RAVLEN_USB_VERSION "unknown"
#endif

namespace {

using ravlen::usb::DriverChoice;
using ravlen::usb::DriverWish;

namespace launch = platform::launch;

// Prints the help text with the hang time-out and the guardian's two exit statuses taken from
// usb/guardian.h, so the text cannot drift from the code, then the driver this very command line
// would get.
void Usage(FILE* out, const DriverChoice& choice) {
    std::fprintf(out,
                 "usage: ravlen-usb [OPTIONS] [--] [PROGRAM ARGS...]\n"
                 "Runs RavlenCtrl on the controller at the USB port.\n"
                 "  --driver auto|vendor|usb   which libftd2xx.so the program gets: the chip maker's D2XX\n"
                 "                             library if installed, else the libftdi1 driver (auto, the\n"
                 "                             default, or RAVLEN_USB_DRIVER); vendor or usb forces one\n"
                 "  --program PATH             the program to run (default RavlenCtrl)\n"
                 "  --version                  print ravlen-usb's version and end\n"
                 "  -h, --help                 print this text and end\n"
                 "Any other argument goes to the program. Empty and relative LD_LIBRARY_PATH entries are\n"
                 "left out.\n"
                 "ravlen-usb stays the program's guardian: it passes on the signals it gets, and when the\n"
                 "program dies holding the controller without its shutdown (kill -9, a crash) or stops\n"
                 "answering for %u s while the high voltage may be on (it is then killed), ravlen-usb\n"
                 "switches the high voltage off itself and adds a line saying so to RavlenLog.txt.\n"
                 "Exit status: the program's (128+N when signal N ended it); %d when ravlen-usb switched\n"
                 "the high voltage off after the program, %d when it could not; 2 (bad option), 3 (no\n"
                 "display), 1 (no driver library), 126 and 127 (program not runnable, or not found:\n"
                 "without --program only RavlenCtrl beside ravlen-usb is run).\n"
                 "ravlen-usb-probe lists the controllers the driver sees.\n\n",
                 ravlen::usb::kHangTimeoutMs / 1000, ravlen::usb::kGuardianSwitchedOff,
                 ravlen::usb::kGuardianSwitchOffFailed);
    // With a driver found, its path and why it was picked; without one, only the reason, which
    // main also prints before it returns 1.
    if (choice.found)
        std::fprintf(out, "Driver: %s\n  %s: %s.\n", choice.path.c_str(),
                     choice.vendor ? "the chip maker's D2XX library" : "the libftdi1 driver",
                     choice.reason.c_str());
    else
        std::fprintf(out, "Driver: none: %s.\n", choice.reason.c_str());
}

// Every usage error names ravlen-usb; it does not return.
[[noreturn]] void UsageError(const std::string& text) {
    launch::UsageError("ravlen-usb", text);
}

}  // namespace

int main(int argc, char** argv) {
    DriverWish wish = DriverWish::Auto;
    // RAVLEN_USB_DRIVER is read before the options, so a --driver on the command line overwrites
    // `wish` and wins. An empty variable counts as unset, and a bad value is a usage error.
    if (const char* env = std::getenv("RAVLEN_USB_DRIVER");
        env && *env && !ravlen::usb::ParseDriverWish(env, wish))
        UsageError(std::string("RAVLEN_USB_DRIVER: '") + env + "' is not allowed; use auto, vendor or usb");
    const launch::Arguments args = launch::ReadArguments(
        argc, argv, "ravlen-usb", RAVLEN_USB_VERSION, false,
        [&wish](const std::string& name, const std::function<std::string()>& value) {
            // Any other option name is left to ReadArguments, so only --driver is claimed here.
            if (name != "--driver")
                return false;
            // The option's value is fetched only once the name matched, so other options keep
            // their own values.
            const std::string v = value();
            if (!ravlen::usb::ParseDriverWish(v, wish))
                UsageError("--driver: '" + v + "' is not allowed; use auto, vendor or usb");
            return true;
        });

    // Relative entries are dropped before the driver is chosen and the program's search path is
    // built, so neither one sees them.
    launch::DropRelativeLibraryPaths("ravlen-usb");
    const std::string self = launch::SelfFolder();
    // Chosen before help is answered, so the help text can show the driver choice.
    const DriverChoice choice = ravlen::usb::ChooseDriver(wish, self);
    // Help is answered after the options before and after it are read, so that it tells
    // what this very command line would do.
    if (args.help) {
        Usage(stdout, choice);
        return 0;
    }
    if (!choice.found) {
        std::fprintf(stderr, "ravlen-usb: %s\n", choice.reason.c_str());
        return 1;
    }

    // Checked before the program starts; launch::kNoDisplay is the status 3 in the usage text.
    if (!launch::HasDisplay()) {
        std::fputs(
            "ravlen-usb: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from the "
            "desktop\n",
            stderr);
        return launch::kNoDisplay;
    }

    std::vector<std::string> left;
    // Entries whose libftd2xx.so would come before the chosen one are collected in `left`. They
    // are kept out of the program's path and reported below.
    launch::SetLibraryPath(ravlen::usb::ProgramSearchPath(choice, launch::LibraryPathEntries(), &left));
    for (const std::string& e : left)
        std::fprintf(stderr,
                     "ravlen-usb: LD_LIBRARY_PATH: left out %s, whose libftd2xx.so would come first\n",
                     e.c_str());
    std::fprintf(stderr, "ravlen-usb: driver %s (%s)\n", choice.path.c_str(),
                 choice.vendor ? "the chip maker's D2XX library" : "the libftdi1 driver");

    // Without --program, only RavlenCtrl beside ravlen-usb is run, as the usage text says. An
    // empty result means no program was found, hence 127.
    const std::string program = launch::ProgramPath("ravlen-usb", args.program, self);
    if (program.empty())
        return 127;
    // `given` is true only when --program named the program. The result is ravlen-usb's exit
    // status: the program's own, or 5 or 6 when the guardian stepped in.
    return ravlen::usb::RunGuarded(
        {"ravlen-usb", program, !args.program.empty(), args.passThrough, choice.path});
}
