/*
 * Keeps the current Channel Access value of each process variable in a fixed table, built from the
 * Definitions list and the prefix. The program's status, its ticks, loss of the program, notes and
 * timer writes update that table under one mutex. Each change ORs event bits into a per-variable
 * mask in m_events. After the lock is released, Notify calls the changed callback, and the server
 * collects the accumulated masks with TakeEvents. Set and Apply methods take the lock themselves,
 * while the Locked helpers expect it to be held already.
 */
#include "clients/epics/pv_table.h"

#include <cmath>

namespace ravlen::epics {

namespace {

// Fixed description of one variable: name suffix, whether clients may write it, its DBR type, ENUM
// states, units and display precision.
struct Definition {
    const char* suffix;
    bool writable;
    ca::DbrType type;
    std::vector<std::string> states;
    const char* units;
    int16_t precision;
};

// The program's states (SYSTem:STATe?), in the order STATE_RBV numbers them.
const std::vector<std::string> kStates = {"DISCONNECTED", "CONNECTING", "INTERLOCK_OPEN", "WAITING",
                                          "READY",        "ON",         "APPLYING"};

// Of indexes this array by the Pv value, so the entries must stay in the Pv enum's order.
const std::array<Definition, kPvCount>& Definitions() {
    static const std::array<Definition, kPvCount> table = {{
        {"VOLT", true, ca::kDbrDouble, {}, "kV", 1},
        {"CURR", true, ca::kDbrDouble, {}, "uA", 1},
        {"VOLT_RBV", false, ca::kDbrDouble, {}, "kV", 1},
        {"CURR_RBV", false, ca::kDbrDouble, {}, "uA", 1},
        {"POWER_RBV", false, ca::kDbrDouble, {}, "mW", 0},
        {"TEMP_RBV", false, ca::kDbrDouble, {}, "C", 0},
        {"HV", true, ca::kDbrEnum, {"Off", "On"}, "", 0},
        {"HV_RBV", false, ca::kDbrEnum, {"Off", "On"}, "", 0},
        {"INTERLOCK_RBV", false, ca::kDbrEnum, {"Open", "Closed"}, "", 0},
        {"STATE_RBV", false, ca::kDbrEnum, kStates, "", 0},
        {"REMOTE_RBV", false, ca::kDbrEnum, {"No", "Yes"}, "", 0},
        {"CONNECT", true, ca::kDbrEnum, {"Idle", "Connect"}, "", 0},
        {"ABORT", true, ca::kDbrEnum, {"Idle", "Abort"}, "", 0},
        {"TIMER", true, ca::kDbrDouble, {}, "s", 1},
        {"TIMER_RBV", false, ca::kDbrDouble, {}, "s", 1},
        {"STATUS", false, ca::kDbrString, {}, "", 0},
    }};
    return table;
}

const Definition& Of(Pv pv) {
    return Definitions()[static_cast<size_t>(pv)];
}

ca::TimeStamp Stamp(int64_t utcMs) {
    return ca::StampFromUtcMs(utcMs);
}

// Exact comparison of every field, so SetDisplayLocked raises a property event only when something
// actually differs.
bool SameDisplay(const ca::Display& a, const ca::Display& b) {
    return a.units == b.units && a.precision == b.precision && a.displayLow == b.displayLow &&
           a.displayHigh == b.displayHigh && a.alarmLow == b.alarmLow && a.warningLow == b.warningLow &&
           a.warningHigh == b.warningHigh && a.alarmHigh == b.alarmHigh && a.controlLow == b.controlLow &&
           a.controlHigh == b.controlHigh;
}

// A reading's alarm from its high limits; a limit of 0 is none.
void HighAlarm(const ca::Display& d, double value, int16_t& status, int16_t& severity) {
    status = ca::kNoAlarm;
    severity = ca::kNoSeverity;
    // The alarm limit is checked before the warning one. With a warning at 40 and an alarm at 50,
    // 45 gives HIGH/MINOR and 55 gives HIHI/MAJOR.
    if (d.alarmHigh > 0 && value >= d.alarmHigh) {
        status = ca::kHihiAlarm;
        severity = ca::kMajor;
    } else if (d.warningHigh > 0 && value >= d.warningHigh) {
        status = ca::kHighAlarm;
        severity = ca::kMinor;
    }
}

}  // namespace

const char* Suffix(Pv pv) {
    return Of(pv).suffix;
}

bool Writable(Pv pv) {
    return Of(pv).writable;
}

// Names are the prefix plus the suffix, such as "RAVLEN:VOLT" with the default prefix. Every value
// starts as UDF/INVALID.
PvTable::PvTable(std::string prefix, std::function<void()> changed) : m_changed(std::move(changed)) {
    for (size_t i = 0; i < kPvCount; ++i) {
        const Definition& d = Definitions()[i];
        m_names[i] = prefix + d.suffix;
        ca::Value& v = m_values[i];
        v.type = d.type;
        v.states = d.states;
        v.display.units = d.units;
        v.display.precision = d.precision;
        // Until the program has answered, nothing is known.
        v.status = ca::kUdfAlarm;
        v.severity = ca::kInvalid;
    }
    // Fixed ranges for TIMER (0.1 to 86400 s), TIMER_RBV and TEMP_RBV. The temperature's warning
    // and alarm limits drive HighAlarm in ApplyTick.
    ca::Display& timer = m_values[static_cast<size_t>(Pv::Timer)].display;
    timer.displayHigh = timer.controlHigh = 86400;
    timer.controlLow = 0.1;
    ca::Display& left = m_values[static_cast<size_t>(Pv::TimerRbv)].display;
    left.displayHigh = left.controlHigh = 86400;
    ca::Display& temperature = m_values[static_cast<size_t>(Pv::TempRbv)].display;
    temperature.displayHigh = temperature.controlHigh = 100;
    temperature.warningHigh = kTemperatureWarningC;
    temperature.alarmHigh = kTemperatureAlarmC;
    m_values[static_cast<size_t>(Pv::Status)].text = m_unreachable;
}

std::optional<Pv> PvTable::Find(std::string_view name) const {
    // Exact match against the full prefixed names; an unknown name gives nullopt.
    for (size_t i = 0; i < kPvCount; ++i)
        if (m_names[i] == name)
            return static_cast<Pv>(i);
    return std::nullopt;
}

ca::Value PvTable::Get(Pv pv) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy taken under the lock, so the caller gets a consistent value while the links
    // keep updating.
    return m_values[static_cast<size_t>(pv)];
}

bool PvTable::RemoteAllowed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Writes are allowed only while the program is reachable and it allows remote control.
    return m_reachable && m_remoteAllowed;
}

// Callers hold m_mutex. A changed number (or everyTime) adds VALUE and LOG, and a changed alarm
// adds ALARM and VALUE. When neither applies, nothing changes, not even the stamp. For example,
// the same number with severity going from INVALID to NONE adds ALARM|VALUE and takes the new
// stamp. Masks accumulate until TakeEvents clears them.
void PvTable::SetLocked(Pv pv, double number, int16_t status, int16_t severity, const ca::TimeStamp& stamp,
                        bool everyTime) {
    ca::Value& v = m_values[static_cast<size_t>(pv)];
    uint16_t mask = 0;
    if (everyTime || v.number != number)
        mask |= ca::kEventValue | ca::kEventLog;
    if (v.status != status || v.severity != severity)
        mask |= ca::kEventAlarm | ca::kEventValue;
    if (mask == 0)
        return;
    v.number = number;
    v.status = status;
    v.severity = severity;
    v.stamp = stamp;
    m_events.masks[static_cast<size_t>(pv)] |= mask;
}

void PvTable::SetDisplayLocked(Pv pv, const ca::Display& display) {
    ca::Value& v = m_values[static_cast<size_t>(pv)];
    if (SameDisplay(v.display, display))
        return;
    v.display = display;
    m_events.masks[static_cast<size_t>(pv)] |= ca::kEventProperty;
}

// The text is the state, or "program not reachable", plus "; " and the note if there is one, for
// example "READY; note". Status is not compared because it and severity both follow m_reachable.
void PvTable::UpdateStatusTextLocked(const ca::TimeStamp& stamp) {
    ca::Value& v = m_values[static_cast<size_t>(Pv::Status)];
    std::string text = m_reachable ? m_state : "program not reachable";
    if (!m_note.empty())
        text += "; " + m_note;
    const int16_t severity = m_reachable ? ca::kNoSeverity : ca::kInvalid;
    const int16_t status = m_reachable ? ca::kNoAlarm : ca::kCommAlarm;
    if (v.text == text && v.severity == severity)
        return;
    m_events.masks[static_cast<size_t>(Pv::Status)] |=
        ca::kEventValue | ca::kEventLog | (v.severity != severity ? ca::kEventAlarm : 0);
    v.text = text;
    v.status = status;
    v.severity = severity;
    v.stamp = stamp;
}

void PvTable::ApplyStatus(const ProgramStatus& s, int64_t nowUtcMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ca::TimeStamp stamp = Stamp(nowUtcMs);
        const bool wasReachable = m_reachable;
        // Client access rights are re-sent when the program becomes reachable or when its remote
        // permission changes.
        if (m_reachable != true || m_remoteAllowed != s.remoteAllowed)
            m_events.rightsChanged = true;
        m_reachable = true;
        m_remoteAllowed = s.remoteAllowed;
        m_state = s.state;

        // A setpoint's control range is the program's min to max, and its reading's range is 0 to
        // max.
        auto limits = [&](Pv setpoint, Pv reading, double low, double high) {
            ca::Display d = m_values[static_cast<size_t>(setpoint)].display;
            d.displayLow = 0;
            d.displayHigh = high;
            d.controlLow = low;
            d.controlHigh = high;
            SetDisplayLocked(setpoint, d);
            ca::Display r = m_values[static_cast<size_t>(reading)].display;
            r.displayLow = 0;
            r.displayHigh = high;
            r.controlLow = 0;
            r.controlHigh = high;
            SetDisplayLocked(reading, r);
        };
        limits(Pv::Volt, Pv::VoltRbv, s.kvMin, s.kvMax);
        limits(Pv::Curr, Pv::CurrRbv, s.uaMin, s.uaMax);
        ca::Display power = m_values[static_cast<size_t>(Pv::PowerRbv)].display;
        // POWER_RBV warns at the power limit and alarms at the limit times kPowerAlarmOverLimit,
        // which is also its display and control top.
        power.displayHigh = power.controlHigh = s.powerLimitMw * kPowerAlarmOverLimit;
        power.warningHigh = s.powerLimitMw;
        power.alarmHigh = s.powerLimitMw * kPowerAlarmOverLimit;
        SetDisplayLocked(Pv::PowerRbv, power);

        // A status answer clears any UDF or COMM alarm on the setpoints and state variables.
        const int16_t ok = ca::kNoAlarm, none = ca::kNoSeverity;
        SetLocked(Pv::Volt, s.sourceKv, ok, none, stamp);
        SetLocked(Pv::Curr, s.sourceUa, ok, none, stamp);
        SetLocked(Pv::Hv, s.outputOn ? 1 : 0, ok, none, stamp);
        SetLocked(Pv::InterlockRbv, s.interlockClosed ? 1 : 0,
                  s.interlockClosed ? ok : int16_t{ca::kStateAlarm},
                  s.interlockClosed ? none : int16_t{ca::kMajor}, stamp);
        // The state string maps to its index in kStates, and an unknown state gives 0.
        double state = 0;
        for (size_t i = 0; i < kStates.size(); ++i)
            if (kStates[i] == s.state)
                state = static_cast<double>(i);
        SetLocked(Pv::StateRbv, state, ok, none, stamp);
        SetLocked(Pv::RemoteRbv, s.remoteAllowed ? 1 : 0, ok, none, stamp);
        SetLocked(Pv::TimerRbv, s.exposureLeftS, ok, none, stamp);
        // These keep their numbers; only their alarm is refreshed to none.
        for (Pv pv : {Pv::Connect, Pv::Abort, Pv::Timer}) {
            const ca::Value& v = m_values[static_cast<size_t>(pv)];
            SetLocked(pv, v.number, ok, none, stamp);
        }
        // While the program has no connection to the board there are no readings; until the
        // first tick after coming back, the last ones are not valid either.
        const bool noReadings = s.state == "DISCONNECTED" || s.state == "CONNECTING" || !wasReachable;
        if (noReadings) {
            for (Pv pv : {Pv::VoltRbv, Pv::CurrRbv, Pv::PowerRbv, Pv::TempRbv, Pv::HvRbv}) {
                const ca::Value& v = m_values[static_cast<size_t>(pv)];
                // Right after coming back with the board connected, only readings already INVALID
                // (left by construction or SetUnreachable) are marked UDF until the next tick.
                // With DISCONNECTED or CONNECTING, every reading is marked.
                if (v.severity == ca::kInvalid || s.state == "DISCONNECTED" || s.state == "CONNECTING")
                    SetLocked(pv, v.number, ca::kUdfAlarm, ca::kInvalid, stamp);
            }
        }
        UpdateStatusTextLocked(stamp);
    }
    // Notify runs after the lock is released, so the callback that wakes the server never runs
    // under m_mutex.
    Notify();
}

void PvTable::ApplyTick(const Tick& t) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ticks are ignored while the program is unreachable.
        if (!m_reachable)
            return;
        const ca::TimeStamp stamp = Stamp(t.utcMs);
        const std::pair<Pv, double> readings[] = {{Pv::VoltRbv, t.kv},
                                                  {Pv::CurrRbv, t.ua},
                                                  {Pv::PowerRbv, t.powerMw},
                                                  {Pv::TempRbv, t.temperatureC}};
        for (const auto& [pv, value] : readings) {
            int16_t status, severity;
            // Limits of 0 give no alarm, as for VOLT_RBV and CURR_RBV, whose high limits are not
            // set here.
            HighAlarm(m_values[static_cast<size_t>(pv)].display, value, status, severity);
            // everyTime posts a value event and a new stamp on every tick, even when the reading
            // has not changed.
            SetLocked(pv, value, status, severity, stamp, true);
        }
        SetLocked(Pv::HvRbv, t.hvOn ? 1 : 0, ca::kNoAlarm, ca::kNoSeverity, stamp, true);
    }
    Notify();
}

void PvTable::SetUnreachable(const std::string& why, int64_t nowUtcMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ca::TimeStamp stamp = Stamp(nowUtcMs);
        // Rights change only on the transition out of reachable.
        if (m_reachable)
            m_events.rightsChanged = true;
        m_reachable = false;
        m_unreachable = why;
        // Every variable except STATUS keeps its number but goes to COMM/INVALID. STATUS takes the
        // reason through its text.
        for (size_t i = 0; i < kPvCount; ++i)
            if (static_cast<Pv>(i) != Pv::Status)
                SetLocked(static_cast<Pv>(i), m_values[i].number, ca::kCommAlarm, ca::kInvalid, stamp);
        UpdateStatusTextLocked(stamp);
    }
    Notify();
}

void PvTable::SetNote(const std::string& note, int64_t nowUtcMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_note = note;
        UpdateStatusTextLocked(Stamp(nowUtcMs));
    }
    Notify();
}

void PvTable::SetTimer(double seconds, int64_t nowUtcMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ca::Value& v = m_values[static_cast<size_t>(Pv::Timer)];
        // The timer keeps its current alarm, and only the number and stamp may change.
        SetLocked(Pv::Timer, seconds, v.status, v.severity, Stamp(nowUtcMs));
    }
    Notify();
}

PvTable::Events PvTable::TakeEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Hands over the masks accumulated since the last call and resets them, all under one lock.
    Events events = m_events;
    m_events = {};
    return events;
}

void PvTable::Notify() {
    // The callback may be empty, in which case Notify does nothing.
    if (m_changed)
        m_changed();
}

}  // namespace ravlen::epics
