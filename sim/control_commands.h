// The commands of the simulator's control socket: the usage text of ravlen-simctl, the form
// it checks before it sends one (a command it cannot send is a usage error, whether or not
// a simulator runs), and the names the simulator gives for one it does not know. Whether a
// controller of that index or an entry point of that name exists only the simulator knows.
#pragma once

#include <string>
#include <vector>

#include "sim/board_settings.h"

namespace ravlen::sim {

struct ControlCommand {
    const char* name;
    const char* arguments;  // as the usage text shows them
    const char* help;       // a line break continues it under the first line
    size_t fewest, most;    // how many arguments
    // Whether argument `at` has its form; nullptr: any word.
    bool (*valid)(size_t at, const std::string& argument);
};

inline bool IsCount(const std::string& text, long least) {
    long v = 0;
    return ParseLong(text, &v) && v >= least;
}

inline const std::vector<ControlCommand>& ControlCommands() {
    static const std::vector<ControlCommand> commands = {
        {"interlock", "open|close [INDEX]", "open or close a controller's interlock", 1, 2,
         [](size_t at, const std::string& a) { return at == 0 ? ParseInterlock(a) >= 0 : IsCount(a, 0); }},
        {"unplug", "[INDEX]",
         "pull the controller off the bus (a connected program\nends with a device error, and the board with "
         "it)",
         0, 1, [](size_t, const std::string& a) { return IsCount(a, 0); }},
        {"replug", "[INDEX]",
         "plug it back in (before Start, or after \"No devices\nattached\": the next Start finds it)", 0, 1,
         [](size_t, const std::string& a) { return IsCount(a, 0); }},
        {"fail", "ENTRY [N] [STATUS]", "the Nth call (default 1) of ENTRY returns STATUS (default 4)", 1, 3,
         [](size_t at, const std::string& a) { return at == 0 || IsCount(a, at == 1 ? 1 : 0); }},
        {"short-read", "[N] [BYTES]", "the Nth FT_Read returns only BYTES bytes", 0, 2,
         [](size_t at, const std::string& a) { return IsCount(a, at == 0 ? 1 : 0); }},
        {"clear-faults", "", "drop pending fault rules", 0, 0, nullptr},
        {"model", "0..3 [INDEX]", "set the model-code lines", 1, 2,
         [](size_t at, const std::string& a) {
             long code = 0;
             return at == 0 ? ParseModelCode(a, &code) : IsCount(a, 0);
         }},
        {"supply-fault", "on|off [INDEX]", "fault the high-voltage supply", 1, 2,
         [](size_t at, const std::string& a) { return at == 0 ? a == "on" || a == "off" : IsCount(a, 0); }},
        {"status", "", "the controllers, then lines, setpoints, outputs and\ntemperature of the first one", 0,
         0, nullptr},
    };
    return commands;
}

// "interlock, unplug, ... or status".
inline std::string ControlCommandNames() {
    std::string names;
    const auto& commands = ControlCommands();
    for (size_t i = 0; i < commands.size(); ++i)
        names += std::string(i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i].name;
    return names;
}

// Empty when the words make a command of its form, else what is wrong with them.
inline std::string ControlCommandError(const std::vector<std::string>& words) {
    if (words.empty())
        return "no command given";
    for (const ControlCommand& c : ControlCommands()) {
        if (words[0] != c.name)
            continue;
        const size_t given = words.size() - 1;
        bool formed = given >= c.fewest && given <= c.most;
        for (size_t at = 0; formed && c.valid && at < given; ++at)
            formed = c.valid(at, words[at + 1]);
        if (formed)
            return {};
        return std::string(c.name) +
               (*c.arguments ? std::string(" takes ") + c.arguments : " takes no arguments");
    }
    return "unknown command '" + words[0] + "'; use " + ControlCommandNames();
}

}  // namespace ravlen::sim
