// ravlen-usb: runs RavlenCtrl on real hardware. The program loads libftd2xx.so by name as
// always; this puts the right one in its way: the chip maker's D2XX library when the
// library search finds one, else the libftdi1 driver from the package's private folder.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb/driver_choice.h"

#ifndef RAVLEN_USB_VERSION
#define RAVLEN_USB_VERSION "unknown"
#endif
#ifndef RAVLEN_USB_BUILD_LIBDIR
#define RAVLEN_USB_BUILD_LIBDIR ""
#endif
#ifndef RAVLEN_USB_BUILD_PROGRAM
#define RAVLEN_USB_BUILD_PROGRAM ""
#endif

namespace {

using ravlen::usb::DriverChoice;
using ravlen::usb::DriverWish;

constexpr int kUsageError = 2;
constexpr int kNoDisplay = 3;

void Usage(FILE* out, const DriverChoice& choice) {
    std::fputs(
        "usage: ravlen-usb [OPTIONS] [--] [PROGRAM ARGS...]\n"
        "Runs RavlenCtrl on the controller at the USB port.\n"
        "  --driver auto|vendor|usb   which libftd2xx.so the program gets: the chip maker's D2XX\n"
        "                             library if installed, else the libftdi1 driver (auto, the\n"
        "                             default, or RAVLEN_USB_DRIVER); vendor or usb forces one\n"
        "  --program PATH             the program to run (default RavlenCtrl)\n"
        "  --version                  print ravlen-usb's version and end\n"
        "  -h, --help                 print this text and end\n"
        "Any other argument goes to the program. ravlen-usb becomes the program, so its exit\n"
        "status is the program's; its own are 2 (bad option), 3 (no display), 1 (no driver\n"
        "library), 126 and 127 (program not runnable or not found).\n"
        "ravlen-usb-probe lists the controllers the driver sees.\n\n",
        out);
    if (choice.found)
        std::fprintf(out, "Driver: %s\n  %s: %s.\n", choice.path.c_str(),
                     choice.vendor ? "the chip maker's D2XX library" : "the libftdi1 driver", choice.reason.c_str());
    else
        std::fprintf(out, "Driver: none: %s.\n", choice.reason.c_str());
}

[[noreturn]] void UsageError(const std::string& text) {
    std::fprintf(stderr, "ravlen-usb: %s\nTry 'ravlen-usb --help' for the options.\n", text.c_str());
    std::exit(kUsageError);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    std::vector<std::string> passThrough;
    DriverWish wish = DriverWish::Auto;
    if (const char* env = std::getenv("RAVLEN_USB_DRIVER"); env && *env && !ravlen::usb::ParseDriverWish(env, wish))
        UsageError(std::string("RAVLEN_USB_DRIVER: '") + env + "' is not allowed; use auto, vendor or usb");
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            help = true;
            continue;
        }
        if (arg == "--version") {
            std::printf("ravlen-usb %s\n", RAVLEN_USB_VERSION);
            return 0;
        }
        if (arg == "--") {
            for (++i; i < argc; ++i)
                passThrough.emplace_back(argv[i]);
            break;
        }
        std::string name = arg.substr(0, arg.find('='));
        bool inlineValue = name.size() < arg.size();
        auto value = [&]() -> std::string {
            if (inlineValue)
                return arg.substr(name.size() + 1);
            if (i + 1 >= argc)
                UsageError(name + " needs a value");
            return argv[++i];
        };
        if (name == "--driver") {
            std::string v = value();
            if (!ravlen::usb::ParseDriverWish(v, wish))
                UsageError("--driver: '" + v + "' is not allowed; use auto, vendor or usb");
        } else if (name == "--program") {
            program = value();
            if (program.empty())
                UsageError("--program needs a path");
        } else {
            passThrough.push_back(arg);
        }
    }

    const std::string self = ravlen::usb::SelfFolder();
    const DriverChoice choice = ravlen::usb::ChooseDriver(wish, self, RAVLEN_USB_BUILD_LIBDIR);
    // Help is answered after the options before and after it are read, so that it tells
    // what this very command line would do.
    if (help) {
        Usage(stdout, choice);
        return 0;
    }
    if (!choice.found) {
        std::fprintf(stderr, "ravlen-usb: %s\n", choice.reason.c_str());
        return 1;
    }

    auto set = [](const char* var) {
        const char* v = std::getenv(var);
        return v && *v;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fputs(
            "ravlen-usb: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from the "
            "desktop\n",
            stderr);
        return kNoDisplay;
    }

    // The chip maker's library is what the program's own search finds anyway; ours has to
    // come first on the search path.
    if (!choice.vendor) {
        const char* oldPath = std::getenv("LD_LIBRARY_PATH");
        std::string searchPath = choice.folder + (oldPath && *oldPath ? ":" + std::string(oldPath) : "");
        setenv("LD_LIBRARY_PATH", searchPath.c_str(), 1);
    }
    std::fprintf(stderr, "ravlen-usb: driver %s (%s)\n", choice.path.c_str(),
                 choice.vendor ? "the chip maker's D2XX library" : "the libftdi1 driver");

    if (program.empty()) {
        for (const std::string& p : {self + "/RavlenCtrl", std::string(RAVLEN_USB_BUILD_PROGRAM)}) {
            if (!p.empty() && access(p.c_str(), X_OK) == 0) {
                program = p;
                break;
            }
        }
    }
    if (program.empty())
        program = "RavlenCtrl";  // from PATH

    std::vector<char*> args;
    args.push_back(program.data());
    for (std::string& a : passThrough)
        args.push_back(a.data());
    args.push_back(nullptr);
    execvp(program.c_str(), args.data());
    int error = errno;
    std::fprintf(stderr, "ravlen-usb: %s: %s\n", program.c_str(), std::strerror(error));
    return error == ENOENT ? 127 : 126;
}
