// The board settings that the simulator library reads from its environment when it loads
// and that ravlen-sim takes as options. Both sides check a value by the rules here, so
// the launcher can refuse a value that the library would otherwise only warn about.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace ravlen::sim {

constexpr int kMaxControllers = 64;
constexpr long kMaxLatencyMs = 1000;

// "a,b,,c" -> {"a", "b", "", "c"}; an empty item keeps that controller's default.
inline std::vector<std::string> SplitList(const char* text) {
    std::vector<std::string> items;
    std::string item;
    for (const char* p = text; *p; ++p) {
        if (*p == ',') {
            items.push_back(item);
            item.clear();
        } else {
            item += *p;
        }
    }
    items.push_back(item);
    return items;
}

// A whole-text integer (decimal, 0x hex or 0 octal); trailing characters make it invalid.
inline bool ParseLong(const std::string& text, long* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Always with a decimal point: the library reads its environment inside a program that may
// have switched to a locale with a decimal comma, where strtod would stop at the point.
inline bool ParseDouble(const std::string& text, double* out) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+')
        ++first;
    double v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (text.empty() || ec != std::errc() || end != last)
        return false;
    *out = v;
    return true;
}

// 1 closed, 0 open, -1 neither.
inline int ParseInterlock(const std::string& text) {
    if (text == "closed" || text == "close" || text == "1")
        return 1;
    if (text == "open" || text == "0")
        return 0;
    return -1;
}

inline bool ParseControllerCount(const std::string& text, long* n) {
    return ParseLong(text, n) && *n >= 0 && *n <= kMaxControllers;
}

inline bool ParseModelCode(const std::string& text, long* code) {
    return ParseLong(text, code) && *code >= 0 && *code <= 3;
}

inline bool ParseLatencyMs(const std::string& text, long* ms) {
    return ParseLong(text, ms) && *ms >= 0 && *ms <= kMaxLatencyMs;
}

// One option of ravlen-sim and the variable it sets.
struct BoardOption {
    const char* name;      // "--model"
    const char* variable;  // "RAVLEN_SIM_MODEL"
    const char* value;     // what the value is, for the usage text
    const char* help;      // the usage text's explanation, with the default
    const char* allowed;   // what a value may be, for the error message; nullptr: any text
    bool list;             // a comma list gives one value per controller
    bool (*valid)(const std::string& item);
};

inline const std::vector<BoardOption>& BoardOptions() {
    static const std::vector<BoardOption> options = {
        {"--controllers", "RAVLEN_SIM_CONTROLLERS", "N", "number of controllers on the bus (default 1)",
         "a number 0..64", false,
         [](const std::string& s) {
             long n = 0;
             return ParseControllerCount(s, &n);
         }},
        {"--serial", "RAVLEN_SIM_SERIAL", "DIGITS[,...]", "serial digits per controller (default 00012345)",
         nullptr, true, nullptr},
        {"--description", "RAVLEN_SIM_DESCRIPTION", "TEXT[,...]",
         "chip description (default \"Ravlen Controller\")", nullptr, true, nullptr},
        {"--model", "RAVLEN_SIM_MODEL", "CODE[,...]", "model-code lines 0..3 (default 3)", "0, 1, 2 or 3",
         true,
         [](const std::string& s) {
             long code = 0;
             return ParseModelCode(s, &code);
         }},
        {"--interlock", "RAVLEN_SIM_INTERLOCK", "open|closed[,...]",
         "interlock state at start (default closed)", "open or closed", true,
         [](const std::string& s) { return ParseInterlock(s) >= 0; }},
        {"--trace", "RAVLEN_SIM_TRACE", "FILE", "append every driver call to FILE", nullptr, false, nullptr},
        {"--socket", "RAVLEN_SIM_SOCKET", "PATH", "control socket for ravlen-simctl", nullptr, false,
         nullptr},
        {"--latency", "RAVLEN_SIM_LATENCY_MS", "MS", "read latency emulation in ms (default 4)",
         "a number of milliseconds 0..1000", false,
         [](const std::string& s) {
             long ms = 0;
             return ParseLatencyMs(s, &ms);
         }},
    };
    return options;
}

// Empty when the value is acceptable, else what is allowed.
inline std::string RejectedValue(const BoardOption& option, const std::string& value) {
    if (value.empty())
        return option.allowed ? option.allowed : "a text that is not empty";
    if (!option.valid)
        return {};
    if (!option.list)
        return option.valid(value) ? std::string() : option.allowed;
    // Empty items keep a controller's default, but at least one must say something.
    bool any = false;
    for (const std::string& item : SplitList(value.c_str())) {
        if (item.empty())
            continue;
        if (!option.valid(item))
            return std::string(option.allowed) + ", or a comma list of these, one per controller";
        any = true;
    }
    return any ? std::string() : option.allowed;
}

}  // namespace ravlen::sim
