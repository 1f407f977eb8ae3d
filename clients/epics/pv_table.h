// The process variables of ravlen-ca and their values as Channel Access clients read them: what
// the program last answered, with units, limits, alarm limits, enum strings, alarm status and
// time stamps. The links to the program write into the table; the server reads it and posts
// what changed. One mutex guards it, and nothing waits on the program while holding it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clients/epics/ca_message.h"
#include "clients/epics/ca_value.h"

namespace ravlen::epics {

enum class Pv : uint8_t {
    Volt,
    Curr,
    VoltRbv,
    CurrRbv,
    PowerRbv,
    TempRbv,
    Hv,
    HvRbv,
    InterlockRbv,
    StateRbv,
    RemoteRbv,
    Connect,
    Abort,
    Timer,
    TimerRbv,
    Status,
};
inline constexpr size_t kPvCount = 16;

// The name after the prefix (VOLT_RBV) and whether clients may write it.
const char* Suffix(Pv pv);
bool Writable(Pv pv);

// What one status poll learned from the program.
struct ProgramStatus {
    std::string state;  // SYSTem:STATe?
    bool remoteAllowed = false;
    bool interlockClosed = false;
    bool outputOn = false;
    double kvMin = 0, kvMax = 0, uaMin = 0, uaMax = 0, powerLimitMw = 0;
    double sourceKv = 0, sourceUa = 0;
    double exposureLeftS = 0;
};

// One monitor tick: READ? and MEASure:TIME? answered from the same tick.
struct Tick {
    double kv = 0, ua = 0, powerMw = 0, temperatureC = 0;
    bool interlockClosed = false, hvOn = false;
    int64_t utcMs = 0;
};

// Warning and alarm limits of the board temperature, in degrees C; the power's follow the power
// limit in force (warning at the limit, alarm this far above it).
inline constexpr double kTemperatureWarningC = 45, kTemperatureAlarmC = 55;
inline constexpr double kPowerAlarmOverLimit = 1.1;

class PvTable {
public:
    // `changed` is called (without the table's lock) after every change that gives events.
    PvTable(std::string prefix, std::function<void()> changed);

    std::optional<Pv> Find(std::string_view name) const;
    const std::string& Name(Pv pv) const { return m_names[static_cast<size_t>(pv)]; }

    ca::Value Get(Pv pv) const;
    // Whether the operator allows remote control, as last polled (false while unreachable).
    bool RemoteAllowed() const;

    void ApplyStatus(const ProgramStatus& status, int64_t nowUtcMs);
    void ApplyTick(const Tick& tick);
    // The program cannot be reached: every variable INVALID with a communication alarm.
    void SetUnreachable(const std::string& why, int64_t nowUtcMs);
    // The last refusal or device error, shown in STATUS after the state until the next one
    // (empty: none).
    void SetNote(const std::string& note, int64_t nowUtcMs);
    // The exposure time last armed through TIMER.
    void SetTimer(double seconds, int64_t nowUtcMs);

    // What changed since the last call, per variable as EVENT_ADD masks (value, log, alarm,
    // property), and whether the permission changed.
    struct Events {
        std::array<uint16_t, kPvCount> masks{};
        bool rightsChanged = false;
    };
    Events TakeEvents();

private:
    // Sets a variable's value and alarm; records the events. Under m_mutex.
    void SetLocked(Pv pv, double number, int16_t status, int16_t severity, const ca::TimeStamp& stamp,
                   bool everyTime = false);
    void SetDisplayLocked(Pv pv, const ca::Display& display);
    void UpdateStatusTextLocked(const ca::TimeStamp& stamp);
    void Notify();

    std::array<std::string, kPvCount> m_names;
    std::function<void()> m_changed;

    mutable std::mutex m_mutex;
    std::array<ca::Value, kPvCount> m_values;
    Events m_events;
    bool m_reachable = false;
    bool m_remoteAllowed = false;
    std::string m_state;
    std::string m_note;
    std::string m_unreachable = "waiting for the program";
};

}  // namespace ravlen::epics
