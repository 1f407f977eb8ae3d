// What the program tells the launcher that watches it on real hardware (ravlen-usb's
// guardian): which controller it opened, a heartbeat from the dialog's thread that says
// whether the high voltage may be on, and that its own shutdown is done. One short line
// each, through a pipe the launcher leaves open in the program and names in the
// environment. Without that pipe (ravlen-sim, the program started directly) every call is
// a no-op.
//
// The lines, and their helpers, are header only and Qt-free: the launcher reads them and
// is built without the program's library.
#pragma once

#include <functional>
#include <string>

class QObject;

namespace platform::guardian {

// Names the file descriptor of the pipe's write end, in decimal.
constexpr const char* kPipeVariable = "RAVLEN_GUARDIAN_FD";

// "open <description in hex>": FT_OpenEx by that description succeeded. In hex because a
// description comes from the chip and may hold any byte but a null.
constexpr const char* kOpenLine = "open ";
// The heartbeat: "beat 1" while the high voltage may be on, else "beat 0".
constexpr const char* kBeatOnLine = "beat 1";
constexpr const char* kBeatOffLine = "beat 0";
// The program's own shutdown has run, so the board is its own business to the end (it has
// reported what it could not switch off).
constexpr const char* kShutDownLine = "shut down";

// How often the heartbeat comes while the dialog's thread runs its event loop, a pause or a
// message box.
constexpr unsigned kBeatPeriodMs = 250;

inline std::string ToHex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

// False for anything but pairs of hex digits.
inline bool FromHex(const std::string& hex, std::string& text) {
    auto value = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    text.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        text += static_cast<char>(high << 4 | low);
    }
    return true;
}

// --- The program's side (guardian_link.cpp) -------------------------------------------------

// Takes the pipe named in the environment, once, at the start, and removes the variable.
// A value that names no pipe's write end (absent, not a number, closed, a read end, a
// file) leaves the link unconnected. The pipe never blocks the program: a line that does
// not fit is dropped, and a guardian gone away ends nothing.
void Connect();
bool Connected();

void DeviceOpened(const std::string& description);
void Beat(bool hvMayBeOn);
// Beats every kBeatPeriodMs on the thread of `owner`, for as long as `owner` lives.
void StartHeartbeat(QObject* owner, std::function<bool()> hvMayBeOn);
void ShutDown();

}  // namespace platform::guardian
