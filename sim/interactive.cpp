// The simulator's interactive side: its status text, the commands of the control socket and
// ravlen-simctl, and its set-up from the environment.
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/board_settings.h"
#include "sim/control_commands.h"
#include "sim/control_socket.h"
#include "sim/simulator.h"

namespace ravlen::sim {

// ---- Interactive set-up ----------------------------------------------------------------

std::string Simulator::StatusText() {
    // Numbers with a point in whatever locale the program runs: scripts read these lines,
    // and the user of ravlen-simctl may not share the program's locale anyway. The switch
    // holds for this thread only, so the program's own formatting is left alone.
    struct CNumbers {
        // Only the numeric category comes from "C". If newlocale fails, c is null and nothing is
        // switched or restored, so numbers follow the current locale. The destructor restores the
        // previous locale before freeing, because a locale still in use by the thread must not be
        // freed.
        locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        locale_t previous = c ? uselocale(c) : static_cast<locale_t>(0);
        ~CNumbers() {
            if (c) {
                uselocale(previous);
                freelocale(c);
            }
        }
    } cNumbers;
    AdvanceAll();
    std::ostringstream out;
    // snprintf cuts a longer line at 159 characters instead of overflowing. A long description
    // shortens only that controller's line.
    char line[160];
    out << "controllers: " << m_controllers.size() << "\n";
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        const Controller& c = *m_controllers[i];
        std::snprintf(
            line, sizeof line, "controller %zu: \"%s\" serial %s%s, %s, model code %d, interlock %s%s\n", i,
            c.description.c_str(), c.serialDigits.c_str(), c.single ? " (single interface)" : "",
            c.plugged ? "plugged" : "unplugged", c.board.ModelCode(),
            c.board.InterlockClosed() ? "closed" : "open", c.board.Fault() ? ", supply faulted" : "");
        out << line;
    }
    // Observed may give none, and then the detail lines are left out. Only chip A's state is
    // shown.
    Controller* c = Observed();
    if (c) {
        // Say whose lines follow: with several controllers they are one controller's only.
        out << "controller " << observed << " in detail:\n";
        const MpsseChip& chip = c->chipA;
        std::snprintf(line, sizeof line, "bit mode: %s, latency %u ms, clock %.0f Hz\n",
                      chip.Mpsse() ? "MPSSE" : "reset", chip.latencyMs, chip.ClockHz());
        out << line;
        std::snprintf(line, sizeof line, "lines: low 0x%02X, high 0x%02X\n", chip.LowLevels(),
                      chip.HighLevels());
        out << line;
        const Board& b = c->board;
        std::snprintf(line, sizeof line, "setpoints: HV %.3f V (code %u), current %.3f V (code %u)\n",
                      b.DacVolts(0), b.DacCode(0), b.DacVolts(1), b.DacCode(1));
        out << line;
        std::snprintf(line, sizeof line, "supply: %s, output %.2f kV, %.2f uA (%.1f kV/V, gain %.3f)\n",
                      b.SupplyEnabled() ? "on" : "off", b.OutputKv(), b.OutputUa(), b.KvPerVolt(), b.Gain());
        out << line;
        std::snprintf(line, sizeof line, "temperature: %.2f C (sensor config 0x%02X)\n",
                      b.SensedTemperature(), b.TempConfig());
        out << line;
    }
    out << "protocol errors: " << protocolErrors;
    // The last text is shown only once at least one error has been counted.
    if (protocolErrors)
        out << " (last: " << lastProtocolError << ")";
    out << "\n";
    return out.str();
}

// Splits on whitespace before taking the mutex. The lock then covers the whole command, including
// StatusText, which takes none itself.
std::string Simulator::Command(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return "error: empty command";
    std::lock_guard lock(mutex);
    AdvanceAll();
    const std::string& cmd = words[0];
    // A missing word keeps the default index and succeeds. A word that does not parse fails. The
    // value is narrowed to int and range-checked afterwards by ControllerAt. Example: "unplug"
    // acts on the observed controller, "unplug 2" on controller 2, "unplug x" gives the error.
    auto indexArg = [&](size_t at, int* index) {
        long v = 0;
        if (words.size() <= at)
            return true;
        if (!ParseLong(words[at], &v))
            return false;
        *index = static_cast<int>(v);
        return true;
    };
    int index = observed;
    if (cmd == "status")
        return StatusText();
    // Commands that need an argument fall through to the unknown-command reply without one:
    // "interlock" alone gets that reply.
    if (cmd == "interlock" && words.size() >= 2) {
        int closed = ParseInterlock(words[1]);
        if (closed < 0 || !indexArg(2, &index) || !ControllerAt(index))
            return "error: interlock open|close [INDEX]";
        ControllerAt(index)->board.SetInterlockClosed(closed == 1);
        return "ok";
    }
    if (cmd == "unplug" || cmd == "replug") {
        if (!indexArg(1, &index) || !ControllerAt(index))
            return "error: " + cmd + " [INDEX]";
        if (cmd == "unplug")
            Unplug(index);
        else
            Replug(index);
        return "ok";
    }
    if (cmd == "fail" && words.size() >= 2) {
        // Defaults: the next call fails, with FT_IO_ERROR. "fail FT_Read 3 4" makes the third
        // FT_Read from now return status 4.
        long nth = 1, status = FT_IO_ERROR;
        if ((words.size() > 2 && !ParseLong(words[2], &nth)) ||
            (words.size() > 3 && !ParseLong(words[3], &status)) || nth < 1 || status < 0 ||
            !AddFailRule(words[1], static_cast<unsigned>(nth), static_cast<uint32_t>(status)))
            return "error: fail ENTRY [N] [STATUS] (ENTRY one of FT_Write, FT_Read, ...)";
        return "ok";
    }
    if (cmd == "short-read") {
        // Both arguments are optional: "short-read" alone shortens the next read to 0 bytes.
        long nth = 1, bytes = 0;
        if ((words.size() > 1 && !ParseLong(words[1], &nth)) ||
            (words.size() > 2 && !ParseLong(words[2], &bytes)) || nth < 1 || bytes < 0)
            return "error: short-read [N] [BYTES]";
        AddShortRead(static_cast<unsigned>(nth), static_cast<unsigned>(bytes));
        return "ok";
    }
    if (cmd == "clear-faults") {
        ClearFaults();
        return "ok";
    }
    if (cmd == "model" && words.size() >= 2) {
        long code = 0;
        if (!ParseModelCode(words[1], &code) || !indexArg(2, &index) || !ControllerAt(index))
            return "error: model 0..3 [INDEX]";
        ControllerAt(index)->board.SetModelCode(static_cast<int>(code));
        return "ok";
    }
    if (cmd == "supply-fault" && words.size() >= 2) {
        if ((words[1] != "on" && words[1] != "off") || !indexArg(2, &index) || !ControllerAt(index))
            return "error: supply-fault on|off [INDEX]";
        ControllerAt(index)->board.SetFault(words[1] == "on");
        return "ok";
    }
    return "error: unknown command; use " + ControlCommandNames();
}

// Empty variables count as unset. The controller count is settled first, because every later
// setting walks m_controllers. RAVLEN_SIM_CONTROLLERS wins. Without it, the number of items in
// RAVLEN_SIM_SERIAL sets the count.
void Simulator::ApplyEnvironment() {
    auto warn = [](const char* var, const char* value) {
        std::fprintf(stderr, "ravlen simulator: ignoring %s=%s\n", var, value);
    };
    auto get = [](const char* var) -> const char* {
        const char* v = std::getenv(var);
        return v && *v ? v : nullptr;
    };

    const char* serials = get("RAVLEN_SIM_SERIAL");
    if (const char* v = get("RAVLEN_SIM_CONTROLLERS")) {
        long n = 0;
        if (ParseControllerCount(v, &n))
            SetControllerCount(static_cast<int>(n));
        else
            warn("RAVLEN_SIM_CONTROLLERS", v);
    } else if (serials) {
        SetControllerCount(static_cast<int>(SplitList(serials).size()));
    }
    // A list names one value per controller; a single value applies to all.
    auto perController = [&](const char* var, auto apply) {
        const char* v = get(var);
        if (!v)
            return;
        auto items = SplitList(v);
        for (size_t i = 0; i < m_controllers.size(); ++i) {
            const std::string& item =
                items.size() == 1 ? items[0] : (i < items.size() ? items[i] : std::string());
            if (item.empty())
                continue;
            if (!apply(*m_controllers[i], item))
                warn(var, v);
        }
    };
    if (serials) {
        auto items = SplitList(serials);
        // Extra serials are ignored; with fewer serials than controllers, the rest keep theirs.
        for (size_t i = 0; i < m_controllers.size() && i < items.size(); ++i)
            if (!items[i].empty())
                m_controllers[i]->SetSerialDigits(items[i]);
    }
    perController("RAVLEN_SIM_DESCRIPTION", [](Controller& c, const std::string& s) {
        c.description = s;
        return true;
    });
    perController("RAVLEN_SIM_MODEL", [](Controller& c, const std::string& s) {
        long code = 0;
        if (!ParseModelCode(s, &code))
            return false;
        c.board.SetModelCode(static_cast<int>(code));
        return true;
    });
    perController("RAVLEN_SIM_INTERLOCK", [](Controller& c, const std::string& s) {
        int closed = ParseInterlock(s);
        if (closed < 0)
            return false;
        c.board.SetInterlockClosed(closed == 1);
        return true;
    });
    perController("RAVLEN_SIM_GAIN", [](Controller& c, const std::string& s) {
        double gain = 0;
        if (!ParseDouble(s, &gain) || !(gain > 0.0))
            return false;
        c.board.SetGain(gain);
        return true;
    });
    if (const char* v = get("RAVLEN_SIM_NOISE")) {
        auto items = SplitList(v);
        double kv = 0, ua = 0;
        long seed = kDefaultSeed;
        // Two or three items: kV sigma, uA sigma and an optional seed. All are applied together,
        // or none are, with a warning.
        if (items.size() >= 2 && items.size() <= 3 && ParseDouble(items[0], &kv) &&
            ParseDouble(items[1], &ua) && kv >= 0 && ua >= 0 &&
            (items.size() < 3 || ParseLong(items[2], &seed))) {
            supply.kvSigma = kv;
            supply.uaSigma = ua;
            supply.noise.Seed(static_cast<unsigned>(seed));
        } else {
            warn("RAVLEN_SIM_NOISE", v);
        }
    }
    if (const char* v = get("RAVLEN_SIM_LATENCY_MS")) {
        long ms = 0;
        if (ParseLatencyMs(v, &ms))
            readLatencyMs = static_cast<unsigned>(ms);
        else
            warn("RAVLEN_SIM_LATENCY_MS", v);
    }
    if (const char* v = get("RAVLEN_SIM_TRACE")) {
        // Opened for appending, so runs add to one file. On failure m_trace stays null and nothing
        // is traced.
        m_trace = std::fopen(v, "a");
        if (!m_trace)
            std::fprintf(stderr, "ravlen simulator: cannot open trace file %s\n", v);
    }
    if (const char* v = get("RAVLEN_SIM_SOCKET")) {
        auto server = std::make_unique<ControlServer>();
        std::string error;
        // Each line from the socket goes through Command. m_server is kept only when Start
        // succeeds.
        if (server->Start(
                v, [this](const std::string& line) { return Command(line); }, &error)) {
            m_server = std::move(server);
            // Said only now that it is there: ravlen-simctl --socket takes it from this line.
            std::fprintf(stderr, "ravlen simulator: control socket %s, for ravlen-simctl\n", v);
        } else {
            std::fprintf(stderr, "ravlen simulator: no control socket: %s\n", error.c_str());
        }
    }
}

void Simulator::StopServer() {
    // Does nothing when no control socket was started.
    if (m_server)
        m_server->Stop();
}

}  // namespace ravlen::sim
