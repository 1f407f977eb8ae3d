#include "clients/tango/tube_device.h"

#include <sys/time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/stream_socket.h"

namespace ravlen::tango_ds {

namespace {

// How long a command's caller waits for the program to report it done. Tango clients give
// up after 3 s unless told otherwise; a setpoint application can take 25 s and goes on after
// the caller has its answer (the state is MOVING meanwhile).
constexpr int kCallerWaitMs = 2500;
using link::kAnswerMs;
using link::kCommandMs;
using link::kTickWaitMs;
// Abort returns once the program reports the high voltage off, or after this long, saying so.
constexpr int kAbortConfirmMs = 1000;

using Clock = std::chrono::steady_clock;

// What is left of a wait that ends at `deadline`, at least a millisecond: an answer that is
// already there is still taken.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(std::min<int64_t>(left, kCommandMs));
}

const char* const kAttributes[] = {"Voltage",         "Current",       "Power",        "Temperature",
                                   "InterlockClosed", "HighVoltageOn", "RemoteAllowed"};
const char* const kStringAttributes[] = {"Model", "SerialNumber", "ConditioningState", "Activity"};

// Warning and alarm limits of the board temperature unless the device properties say
// otherwise, in degrees C; the power's follow the power limit in force.
constexpr double kTemperatureWarningC = 45, kTemperatureAlarmC = 55;
constexpr double kPowerAlarmOverLimit = 1.1;

// The readings count as settled once the instantaneous ones lie within this fraction of the
// setpoints, give or take one unit: as narrow as the program's own correction step.
bool Settled(double setpoint, double reading) {
    return setpoint * 0.95 - 1 < reading && reading < setpoint * 1.05 + 1;
}

[[noreturn]] void Throw(const std::string& reason, const std::string& description, const char* origin) {
    Tango::Except::throw_exception(reason, description, std::string("RavlenTube::") + origin);
}

using link::Fields;
using link::Number;
using link::Plain;

std::string Describe(const Outcome& o) {
    return std::to_string(o.code) + " " + o.text;
}

// The program gives its reason for a refusal after the standard text ("Settings
// conflict;stopped: dropped by a stop"); a command its stop voided says "stopped".
bool VoidedByStop(const Outcome& o) {
    const size_t semicolon = o.text.find(';');
    return semicolon != std::string::npos && o.text.compare(semicolon + 1, 7, "stopped") == 0;
}

// State, permission, interlock, limits, setpoints and output, in one exchange, answered
// within timeoutMs.
ProgramStatus AskStatus(ProgramLink& link, int timeoutMs = kAnswerMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto answer = [&] { return link.ReadLine(MsLeft(deadline)); };
    // SYSTem:TUBE? answers nothing before the first connection: *OPC? behind it tells, and *CLS
    // leaves no error of it in the queue.
    link.Send(
        "SYST:STAT?\nSYST:REM?\nSYST:INT?\nSYST:LIM?\nSOUR:VOLT?\nSOUR:CURR?\nOUTP?\nOUTP:TIM?\nCOND:STAT?\n"
        "SYST:ACT?\nSYST:TUBE?\n*CLS\n*OPC?\n");
    ProgramStatus s;
    s.state = answer();
    s.remoteAllowed = answer() == "1";
    s.interlockClosed = answer() == "1";
    const std::vector<std::string> limits = Fields(answer());
    if (limits.size() < 6)
        throw LinkError("RavlenCtrl answered SYSTem:LIMits? with too few fields");
    s.kvMin = Number(limits[0]);
    s.kvMax = Number(limits[1]);
    s.uaMin = Number(limits[2]);
    s.uaMax = Number(limits[3]);
    s.powerLimitMw = Number(limits[4]);
    s.model = limits[5];
    s.sourceKv = Number(answer());
    s.sourceUa = Number(answer());
    s.outputOn = answer() == "1";
    s.exposureLeftS = Number(answer());
    s.conditioning = answer();
    s.activity = answer();
    const std::string tube = answer();
    if (tube != "1") {
        const std::vector<std::string> record = Fields(tube);
        if (record.size() < 3)
            throw LinkError("RavlenCtrl answered SYSTem:TUBE? with too few fields");
        s.hasTube = true;
        s.serialNumber = record[0];
        s.tubeHours = Number(record[1]);
        s.hvSwitchings = static_cast<int64_t>(Number(record[2]));
        if (answer() != "1")
            throw LinkError("RavlenCtrl answered *OPC? unexpectedly");
    }
    return s;
}

// Voltage and Current: the measured value, and the setpoint as the write value.
class SetpointAttr : public Tango::Attr {
public:
    explicit SetpointAttr(const char* name) : Attr(name, Tango::DEV_DOUBLE, Tango::READ_WRITE) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& attr) override {
        static_cast<RavlenTube*>(dev)->ReadAttribute(attr);
    }
    void write(Tango::DeviceImpl* dev, Tango::WAttribute& attr) override {
        Tango::DevDouble value = 0;
        attr.get_write_value(value);
        static_cast<RavlenTube*>(dev)->WriteSetpoint(attr.get_name(), value);
    }
};

class ReadAttr : public Tango::Attr {
public:
    ReadAttr(const char* name, long type) : Attr(name, type, Tango::READ) {}
    void read(Tango::DeviceImpl* dev, Tango::Attribute& attr) override {
        static_cast<RavlenTube*>(dev)->ReadAttribute(attr);
    }
};

class ActCommand : public Tango::Command {
public:
    ActCommand(const char* name, const char* line, const char* description, bool emptiesQueue = false)
        : Command(name, Tango::DEV_VOID, Tango::DEV_VOID, description, ""),
          m_line(line),
          m_emptiesQueue(emptiesQueue) {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any&) override {
        static_cast<RavlenTube*>(dev)->Act(get_name(), m_line, m_emptiesQueue);
        return new CORBA::Any();
    }

private:
    std::string m_line;
    bool m_emptiesQueue;
};

class AbortCommand : public Tango::Command {
public:
    AbortCommand()
        : Command("Abort", Tango::DEV_VOID, Tango::DEV_VOID,
                  "the stop: the high voltage off at once, whatever runs, and every command asked before "
                  "it dropped; returns once the program reports the high voltage off (at most 1 s); needs no "
                  "permission",
                  "") {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any&) override {
        static_cast<RavlenTube*>(dev)->Abort();
        return new CORBA::Any();
    }
};

// Expose: seconds, kV, uA.
class ExposeCommand : public Tango::Command {
public:
    ExposeCommand()
        : Command(
              "Expose", Tango::DEVVAR_DOUBLEARRAY, Tango::DEV_VOID,
              "a timed exposure: [seconds, kV, uA]; the setpoints, the timer, then HV ON, each once the one "
              "before it went through; the high voltage goes off by itself when the time is up",
              "") {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override {
        const Tango::DevVarDoubleArray* values = nullptr;
        extract(in, values);
        std::vector<double> v;
        for (CORBA::ULong i = 0; values && i < values->length(); ++i)
            v.push_back((*values)[i]);
        static_cast<RavlenTube*>(dev)->Expose(v);
        return new CORBA::Any();
    }
};

class ConditionCommand : public Tango::Command {
public:
    ConditionCommand()
        : Command("Condition", Tango::DEV_STRING, Tango::DEV_VOID,
                  "starts a conditioning run of the named profile; empty: the one RavlenCtrl recommends",
                  "") {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any& in) override {
        Tango::ConstDevString profile = nullptr;
        extract(in, profile);
        static_cast<RavlenTube*>(dev)->Condition(profile ? profile : "");
        return new CORBA::Any();
    }
};

class StopConditioningCommand : public Tango::Command {
public:
    StopConditioningCommand()
        : Command(
              "StopConditioning", Tango::DEV_VOID, Tango::DEV_VOID,
              "ends the conditioning run: the program's stop, as Abort (the high voltage off, every command "
              "asked before it dropped); needs no permission",
              "") {}
    CORBA::Any* execute(Tango::DeviceImpl* dev, const CORBA::Any&) override {
        static_cast<RavlenTube*>(dev)->Abort("COND:STOP");
        return new CORBA::Any();
    }
};

struct Shown {
    const char* name;
    long type;
    bool writable;
    const char *label, *unit, *standardUnit, *format, *change, *description;
};

void Describe(Tango::Attr* attr, const Shown& a) {
    Tango::UserDefaultAttrProp p;
    p.set_label(a.label);
    if (*a.unit) {
        p.set_unit(a.unit);
        p.set_display_unit(a.unit);
    }
    // What one unit is in SI units, for tools that convert (none for degrees C, whose zero is
    // not the kelvin's).
    if (*a.standardUnit)
        p.set_standard_unit(a.standardUnit);
    // The events the server pushes at each tick go out when the value moved by this much (or
    // its quality changed): enough for a panel or an archiver, without the noise.
    if (*a.change) {
        p.set_event_abs_change(a.change);
        p.set_archive_event_abs_change(a.change);
    }
    p.set_format(a.format);
    p.set_description(a.description);
    attr->set_default_properties(p);
}

}  // namespace

RavlenTube::RavlenTube(Tango::DeviceClass* cl, const char* name) : Device_5Impl(cl, name) {
    init_device();
}

RavlenTube::~RavlenTube() {
    delete_device();
}

void RavlenTube::init_device() {
    std::string socketPath, host, keyFile;
    long port = 0, pollingMs = 1000;
    const double unset = std::numeric_limits<double>::quiet_NaN();
    double alarms[4] = {kTemperatureWarningC, kTemperatureAlarmC, unset, unset};
    if (Tango::Util::_UseDb) {
        Tango::DbData props;
        for (const char* name : {"ControlSocket", "Host", "Port", "PollingMs", "KeyFile",
                                 "TemperatureWarning", "TemperatureAlarm", "PowerWarning", "PowerAlarm"})
            props.push_back(Tango::DbDatum(name));
        get_db_device()->get_property(props);
        if (!props[0].is_empty())
            props[0] >> socketPath;
        if (!props[1].is_empty())
            props[1] >> host;
        if (!props[2].is_empty())
            props[2] >> port;
        if (!props[3].is_empty())
            props[3] >> pollingMs;
        if (!props[4].is_empty())
            props[4] >> keyFile;
        for (int i = 0; i < 4; ++i)
            if (!props[5 + i].is_empty())
                props[5 + i] >> alarms[i];
    }
    m_endpoint = {};
    if (port > 0 && port < 65536) {
        m_endpoint.host = host.empty() ? "127.0.0.1" : host;
        m_endpoint.port = static_cast<uint16_t>(port);
        m_endpoint.keyFile = keyFile;
    } else if (!socketPath.empty()) {
        m_endpoint.localPath = socketPath;
    } else {
        // The program's own default, found the same way it finds it.
        std::string error;
        m_endpoint.localPath = platform::UserRuntimePath("ravlenctrl", "ravlenctrl.sock", error);
    }
    m_pollingMs = pollingMs >= 50 ? static_cast<int>(pollingMs) : 1000;

    // The numbers' events go when they moved by their absolute change (the kernel checks); the
    // flags' and State's when they change, which the server sees itself.
    for (int i = 0; i < 7; ++i) {
        const bool number = i < 4;
        set_change_event(kAttributes[i], true, number);
        set_archive_event(kAttributes[i], true, number);
    }
    set_change_event("State", true, false);
    set_archive_event("State", true, false);
    m_pushedState.reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
        m_everReached = m_reachable = false;
        m_fault.clear();
        m_tick.reset();
        m_limitsShown = false;
        m_lateOutcome.clear();
        m_stopNote.clear();
        m_noteState.reset();
        m_deviceError.clear();
        m_settling = m_sawHvOn = false;
        m_pushedTick.reset();
        m_temperatureWarning = alarms[0];
        m_temperatureAlarm = alarms[1];
        m_powerWarning = alarms[2];
        m_powerAlarm = alarms[3];
        ApplyAlarmDefaultsLocked();
    }
    m_statusThread = std::thread([this] { StatusLoop(); });
    m_tickThread = std::thread([this] { TickLoop(); });
    m_commandThread = std::thread([this] { CommandLoop(); });
}

void RavlenTube::delete_device() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (auto& job : m_jobs)
            job->done.set_value(Outcome{0, "the device server is shutting down", true, "", ""});
        m_jobs.clear();
    }
    m_wake.notify_all();
    // The tick link may sit in a wait for the next tick, which an application can hold off.
    m_tickLink.Interrupt();
    for (std::thread* t : {&m_statusThread, &m_tickThread, &m_commandThread})
        if (t->joinable())
            t->join();
    {
        std::lock_guard<std::mutex> lock(m_statusLinkMutex);
        m_statusLink.Close();
    }
    std::lock_guard<std::mutex> lock(m_abortMutex);
    m_abortLink.Close();
}

bool RavlenTube::Sleep(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop || m_statusRequested; });
    m_statusRequested = false;
    return !m_stop;
}

void RavlenTube::StatusLoop() {
    ProgramLink& link = m_statusLink;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        int pause = m_pollingMs;
        try {
            std::unique_lock<std::mutex> linkLock(m_statusLinkMutex);
            if (!link.IsOpen())
                OpenStatusLinkLocked();
            const uint64_t ticket = StatusTicket();
            const ProgramStatus s = AskStatus(link);
            const uint64_t endsBefore = m_statusLinkEnds;
            linkLock.unlock();
            std::lock_guard<std::mutex> lock(m_mutex);
            // A program that has said it ends on a device error still answers until it has
            // switched off and closed: only a connection made since then counts.
            if (endsBefore != m_programEnds)
                throw LinkError("RavlenCtrl is ending on a device error: " + m_deviceError);
            m_reachable = m_everReached = true;
            m_fault.clear();
            m_deviceError.clear();
            KeepStatusLocked(ticket, s);
            m_statusFresh = true;
            if (m_status.state == "DISCONNECTED" || m_status.state == "CONNECTING")
                m_tick.reset();
            FollowSettlingLocked();
            ApplyLimits();
        } catch (const LinkError& e) {
            if (const auto* ended = dynamic_cast<const ProgramEnded*>(&e))
                NoteProgramEnded(*ended);
            {
                std::lock_guard<std::mutex> linkLock(m_statusLinkMutex);
                link.Close();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reachable = false;
            m_statusFresh = false;
            m_fault = e.what();
            m_tick.reset();
            pause = m_retryMs;
        } catch (const Tango::DevFailed&) {
            // Limits the attribute would not take; they are tried again at the next poll.
        }
        PushState();
        if (!Sleep(pause))
            return;
    }
}

uint64_t RavlenTube::AskStopGeneration(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_statusLinkMutex);
    std::string answer;
    try {
        if (!m_statusLink.IsOpen() || m_statusLink.PeerHasClosed())
            OpenStatusLinkLocked();
        answer = m_statusLink.Ask("SYST:STOP:GEN?", kAnswerMs);
    } catch (const LinkError& e) {
        m_statusLink.Close();
        if (const auto* ended = dynamic_cast<const ProgramEnded*>(&e))
            NoteProgramEnded(*ended);
        Throw("ProgramNotReachable", what + " failed: " + e.what(), "AskStopGeneration");
    }
    uint64_t generation = 0;
    const auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), generation);
    if (answer.empty() || error != std::errc() || end != answer.data() + answer.size())
        Throw("RemoteError", what + " failed: RavlenCtrl answered SYST:STOP:GEN? with \"" + answer + "\"",
              "AskStopGeneration");
    return generation;
}

void RavlenTube::OpenStatusLinkLocked() {
    m_statusLink.Open(m_endpoint, kAnswerMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusLinkEnds = m_programEnds;
}

uint64_t RavlenTube::StatusTicket() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_statusTickets;
}

void RavlenTube::KeepStatusLocked(uint64_t ticket, const ProgramStatus& status) {
    // A poll asked before Abort's own question must not bring the high voltage back on the
    // device's face once Abort has returned.
    if (ticket <= m_statusKept)
        return;
    m_status = status;
    m_statusKept = ticket;
}

void RavlenTube::PushState() {
    Tango::DevState state;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string why;
        state = StateLocked(why);
        ExpireNotesLocked(state);
    }
    if (m_pushedState == state)
        return;
    m_pushedState = state;
    // Without the device's lock: the kernel asks dev_state() for the value it sends.
    set_state(state);
    try {
        push_change_event("State");
        push_archive_event("State");
    } catch (const Tango::DevFailed&) {
    }
}

void RavlenTube::NoteProgramEnded(const ProgramEnded& e) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deviceError = e.Message();
        ++m_programEnds;
        m_reachable = false;
        m_statusFresh = false;
        m_fault = e.what();
        m_tick.reset();
        m_statusRequested = true;
    }
    m_wake.notify_all();
}

void RavlenTube::TickLoop() {
    ProgramLink& link = m_tickLink;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        try {
            if (!link.IsOpen())
                link.Open(m_endpoint, kAnswerMs);
            // Lines that arrive together are answered from the same tick. A READ? that gets no
            // tick (not connected) leaves its error for SYSTem:ERRor?, which always answers, in
            // quotes; *CLS leaves nothing behind.
            const std::vector<std::string> answers =
                link::AnswersBeforeError(link, "READ?\nMEAS:INST?\n", kTickWaitMs);
            std::optional<Tick> tick;
            for (const std::string& answer : answers) {
                const std::vector<std::string> f = Fields(answer);
                if (f.size() >= 6) {
                    Tick t;
                    t.kv = Number(f[0]);
                    t.ua = Number(f[1]);
                    t.powerMw = Number(f[2]);
                    t.temperatureC = Number(f[3]);
                    t.interlockClosed = f[4] == "1";
                    t.hvOn = f[5] == "1";
                    tick = t;
                } else if (f.size() == 2 && tick) {
                    tick->hasInstantaneous = true;
                    tick->instantKv = Number(f[0]);
                    tick->instantUa = Number(f[1]);
                }
            }
            if (!tick) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(m_pollingMs), [this] { return m_stop; });
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tick = tick;
            FollowSettlingLocked();
            PushTick();
        } catch (const LinkError& e) {
            link.Close();
            if (const auto* ended = dynamic_cast<const ProgramEnded*>(&e))
                NoteProgramEnded(*ended);
            std::unique_lock<std::mutex> lock(m_mutex);
            m_tick.reset();
            m_wake.wait_for(lock, std::chrono::milliseconds(m_retryMs), [this] { return m_stop; });
        }
    }
}

void RavlenTube::FollowSettlingLocked() {
    const bool on = (m_tick && m_tick->hvOn) || (m_statusFresh && m_status.outputOn);
    if (!on) {
        m_settling = m_sawHvOn = false;
        return;
    }
    // HV ON, an application (from here or anywhere) or new setpoints while on: the readings
    // are on their way until the instantaneous ones have arrived.
    if (!m_sawHvOn || m_status.state == "APPLYING" || m_status.sourceKv != m_settleKv ||
        m_status.sourceUa != m_settleUa)
        m_settling = true;
    m_sawHvOn = true;
    m_settleKv = m_status.sourceKv;
    m_settleUa = m_status.sourceUa;
    if (m_settling && m_status.state == "ON" && m_tick && m_tick->hvOn && m_tick->hasInstantaneous &&
        Settled(m_settleKv, m_tick->instantKv) && Settled(m_settleUa, m_tick->instantUa))
        m_settling = false;
}

Tango::AttrQuality RavlenTube::QualityLocked(const std::string& name, double value) {
    Tango::Attribute& attr = get_device_attr()->get_attr_by_name(name.c_str());
    const auto& set = attr.is_alarmed();
    auto past = [&](Tango::Attribute::alarm_flags low, Tango::Attribute::alarm_flags high) {
        double limit = 0;
        if (set.test(high)) {
            if (high == Tango::Attribute::max_level)
                attr.get_max_alarm(limit);
            else
                attr.get_max_warning(limit);
            if (value > limit)
                return true;
        }
        if (set.test(low)) {
            if (low == Tango::Attribute::min_level)
                attr.get_min_alarm(limit);
            else
                attr.get_min_warning(limit);
            if (value < limit)
                return true;
        }
        return false;
    };
    try {
        if (past(Tango::Attribute::min_level, Tango::Attribute::max_level))
            return Tango::ATTR_ALARM;
        if (past(Tango::Attribute::min_warn, Tango::Attribute::max_warn))
            return Tango::ATTR_WARNING;
    } catch (const Tango::DevFailed&) {
    }
    if (m_settling && name != "Temperature")
        return Tango::ATTR_CHANGING;
    return Tango::ATTR_VALID;
}

std::string RavlenTube::AlarmLocked(Tango::AttrQuality level) {
    if (!m_reachable || !m_tick)
        return "";
    const Tick& t = *m_tick;
    const struct {
        const char* name;
        double value;
        const char* unit;
    } measured[] = {{"Voltage", t.kv, "kV"},
                    {"Current", t.ua, "uA"},
                    {"Power", t.powerMw, "mW"},
                    {"Temperature", t.temperatureC, "degC"}};
    std::string said;
    for (const auto& m : measured) {
        if (QualityLocked(m.name, m.value) != level)
            continue;
        said += std::string(said.empty() ? "" : ", ") + m.name + " " + Plain(m.value) + " " + m.unit;
    }
    if (said.empty())
        return "";
    return level == Tango::ATTR_ALARM ? "In alarm: " + said + " (past the alarm limits)."
                                      : "Warning: " + said + " (past the warning limits).";
}

void RavlenTube::ApplyAlarmDefaultsLocked() {
    Tango::MultiAttribute* attrs = get_device_attr();
    // Only what differs: with a database, each change is written there.
    auto setLimit = [](Tango::Attribute& attr, bool alarm, double value) {
        const auto flag = alarm ? Tango::Attribute::max_level : Tango::Attribute::max_warn;
        double now = 0;
        if (attr.is_alarmed().test(flag)) {
            alarm ? attr.get_max_alarm(now) : attr.get_max_warning(now);
            if (now == value)
                return;
        }
        alarm ? attr.set_max_alarm(value) : attr.set_max_warning(value);
    };
    try {
        Tango::Attribute& temperature = attrs->get_attr_by_name("Temperature");
        if (!std::isnan(m_temperatureWarning))
            setLimit(temperature, false, m_temperatureWarning);
        if (!std::isnan(m_temperatureAlarm))
            setLimit(temperature, true, m_temperatureAlarm);
        // Without properties, the power's limits follow the power limit in force.
        const double limit = m_limitsShown ? m_limitsApplied.powerLimitMw : 0;
        const double warning = std::isnan(m_powerWarning) ? limit : m_powerWarning;
        const double alarm = std::isnan(m_powerAlarm) ? limit * kPowerAlarmOverLimit : m_powerAlarm;
        if (warning > 0 && alarm > 0) {
            Tango::Attribute& power = attrs->get_attr_by_name("Power");
            setLimit(power, false, warning);
            setLimit(power, true, alarm);
        }
    } catch (const Tango::DevFailed&) {
        // A warning above the alarm limit, say: the attributes keep what they have.
    }
}

void RavlenTube::PushTick() {
    if (!m_tick)
        return;
    const Tick& t = *m_tick;
    Tango::DevDouble numbers[] = {t.kv, t.ua, t.powerMw, t.temperatureC};
    // Between status polls the tick's own flags are the newest.
    Tango::DevBoolean flags[] = {t.interlockClosed, t.hvOn, m_status.remoteAllowed};
    const bool flagsMoved =
        !m_pushedTick || m_pushedTick->interlockClosed != t.interlockClosed || m_pushedTick->hvOn != t.hvOn;
    timeval now;
    gettimeofday(&now, nullptr);
    try {
        for (int i = 0; i < 4; ++i) {
            const Tango::AttrQuality quality = QualityLocked(kAttributes[i], numbers[i]);
            push_change_event(kAttributes[i], &numbers[i], now, quality);
            push_archive_event(kAttributes[i], &numbers[i], now, quality);
        }
        if (flagsMoved) {
            for (int i = 0; i < 3; ++i) {
                push_change_event(kAttributes[4 + i], &flags[i]);
                push_archive_event(kAttributes[4 + i], &flags[i]);
            }
        }
        m_pushedTick = t;
    } catch (const Tango::DevFailed&) {
        // A client went away; the next tick tries again.
    }
    // An alarm or its end is a change of State, which the status thread pushes.
    const bool alarmed = !AlarmLocked(Tango::ATTR_ALARM).empty();
    if (alarmed != m_tickAlarmed) {
        m_tickAlarmed = alarmed;
        m_statusRequested = true;
        m_wake.notify_all();
    }
}

void RavlenTube::ApplyLimits() {
    const ProgramStatus& s = m_status;
    if (m_limitsShown && s.kvMin == m_limitsApplied.kvMin && s.kvMax == m_limitsApplied.kvMax &&
        s.uaMin == m_limitsApplied.uaMin && s.uaMax == m_limitsApplied.uaMax &&
        s.powerLimitMw == m_limitsApplied.powerLimitMw)
        return;
    if (s.kvMin >= s.kvMax || s.uaMin >= s.uaMax)
        return;
    Tango::MultiAttribute* attrs = get_device_attr();
    Tango::WAttribute& kv = attrs->get_w_attr_by_name("Voltage");
    Tango::WAttribute& ua = attrs->get_w_attr_by_name("Current");
    // Widen before narrowing, so that the minimum never passes the maximum on the way.
    kv.set_max_value(std::max(s.kvMax, m_limitsShown ? m_limitsApplied.kvMax : s.kvMax));
    kv.set_min_value(s.kvMin);
    kv.set_max_value(s.kvMax);
    ua.set_max_value(std::max(s.uaMax, m_limitsShown ? m_limitsApplied.uaMax : s.uaMax));
    ua.set_min_value(s.uaMin);
    ua.set_max_value(s.uaMax);
    m_limitsApplied = s;
    m_limitsShown = true;
    ApplyAlarmDefaultsLocked();
}

void RavlenTube::ReadAttribute(Tango::Attribute& attr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string& name = attr.get_name();
    const bool ticked = m_reachable && m_tick.has_value();
    const bool known = m_reachable && m_statusFresh;
    timeval now;
    gettimeofday(&now, nullptr);
    auto number = [&](double v, bool valid, Tango::AttrQuality quality = Tango::ATTR_VALID) {
        if (valid)
            attr.set_value_date_quality(new Tango::DevDouble(v), now, quality, 1, 0, true);
        else
            attr.set_quality(Tango::ATTR_INVALID);
    };
    auto measured = [&](double v) { number(v, ticked, ticked ? QualityLocked(name, v) : Tango::ATTR_VALID); };
    auto flag = [&](bool v, bool valid) {
        if (valid)
            attr.set_value(new Tango::DevBoolean(v), 1, 0, true);
        else
            attr.set_quality(Tango::ATTR_INVALID);
    };
    auto text = [&](int slot, const std::string& v, bool valid) {
        if (!valid) {
            attr.set_quality(Tango::ATTR_INVALID);
            return;
        }
        // Kept here while the kernel sends it: it holds the attribute meanwhile.
        m_stringValues[slot] = v;
        m_stringPointers[slot] = m_stringValues[slot].data();
        attr.set_value(&m_stringPointers[slot]);
    };
    const ProgramStatus& s = m_status;
    if (name == "Voltage" || name == "Current") {
        const bool kv = name == "Voltage";
        measured(!ticked ? 0 : kv ? m_tick->kv : m_tick->ua);
        if (known)
            static_cast<Tango::WAttribute&>(attr).set_write_value(kv ? s.sourceKv : s.sourceUa);
    } else if (name == "Power") {
        measured(ticked ? m_tick->powerMw : 0);
    } else if (name == "Temperature") {
        measured(ticked ? m_tick->temperatureC : 0);
    } else if (name == "InterlockClosed") {
        flag(s.interlockClosed, known);
    } else if (name == "HighVoltageOn") {
        flag(s.outputOn, known);
    } else if (name == "RemoteAllowed") {
        flag(s.remoteAllowed, known);
    } else if (name == "VoltageMin") {
        number(s.kvMin, known);
    } else if (name == "VoltageMax") {
        number(s.kvMax, known);
    } else if (name == "CurrentMin") {
        number(s.uaMin, known);
    } else if (name == "CurrentMax") {
        number(s.uaMax, known);
    } else if (name == "PowerLimit") {
        number(s.powerLimitMw, known);
    } else if (name == "TubeHours") {
        number(s.tubeHours, known && s.hasTube);
    } else if (name == "HvSwitchings") {
        if (known && s.hasTube)
            attr.set_value(new Tango::DevLong64(s.hvSwitchings), 1, 0, true);
        else
            attr.set_quality(Tango::ATTR_INVALID);
    } else if (name == "ExposureTimeLeft") {
        number(s.exposureLeftS, known);
    } else {
        for (int slot = 0; slot < 4; ++slot) {
            if (name != kStringAttributes[slot])
                continue;
            const std::string values[] = {s.model, s.serialNumber, s.conditioning, s.activity};
            text(slot, values[slot], known && (slot != 1 || s.hasTube) && (slot != 0 || !s.model.empty()));
        }
    }
}

Tango::DevState RavlenTube::StateLocked(std::string& why) {
    if (!m_reachable) {
        if (!m_deviceError.empty()) {
            why = "RavlenCtrl switched the high voltage off and ended on a device error: " + m_deviceError +
                  "; trying again every " + std::to_string(m_retryMs / 1000) + " s.";
            return Tango::FAULT;
        }
        if (m_fault.empty()) {
            why = "Connecting to RavlenCtrl at " + m_endpoint.Describe() + ".";
            return Tango::UNKNOWN;
        }
        why = "RavlenCtrl is not running or cannot be reached (" + m_fault + "); trying again every " +
              std::to_string(m_retryMs / 1000) + " s.";
        return Tango::FAULT;
    }
    const ProgramStatus& s = m_status;
    // The program's states (SYSTem:STATe?) as Tango's, with the cause in words.
    static const struct {
        const char* name;
        Tango::DevState state;
        const char* why;
    } states[] = {
        {"DISCONNECTED", Tango::UNKNOWN, "RavlenCtrl is not connected to the tube (Connect connects it)."},
        {"CONNECTING", Tango::STANDBY, "RavlenCtrl is connecting to the tube."},
        {"WAITING", Tango::STANDBY,
         "The interlock is closed; the high voltage may go on after the interlock poll."},
        {"INTERLOCK_OPEN", Tango::ALARM, "The interlock is open: the high voltage is off and cannot go on."},
        {"READY", Tango::OFF, "Ready; the high voltage is off."},
        {"ON", Tango::ON, "The high voltage is on"},
        {"APPLYING", Tango::MOVING, "RavlenCtrl is applying setpoints or switching the high voltage off."},
    };
    Tango::DevState state = Tango::UNKNOWN;
    why = "RavlenCtrl reports the state \"" + s.state + "\".";
    for (const auto& known : states) {
        if (s.state == known.name) {
            state = known.state;
            why = known.why;
        }
    }
    if (state == Tango::ON)
        why += " (setpoints " + Plain(s.sourceKv) + " kV, " + Plain(s.sourceUa) + " uA).";
    if (!s.remoteAllowed && state != Tango::ALARM) {
        why =
            "Remote control is not allowed by the operator at RavlenCtrl's window (window menu: Allow "
            "Remote Control); only reading and Abort work. " +
            why;
        state = Tango::DISABLE;
    }
    if (m_settling && (state == Tango::ON || state == Tango::MOVING || state == Tango::DISABLE))
        why += " The readings are on their way to the setpoints (quality CHANGING).";
    // A measured value past its alarm limits outweighs everything but the program's absence.
    if (const std::string alarm = AlarmLocked(Tango::ATTR_ALARM); !alarm.empty()) {
        why = alarm + " " + why;
        state = Tango::ALARM;
    }
    return state;
}

void RavlenTube::StampNotesLocked() {
    std::string why;
    m_noteState = StateLocked(why);
}

void RavlenTube::ExpireNotesLocked(Tango::DevState now) {
    if (m_noteState && *m_noteState != now) {
        m_lateOutcome.clear();
        m_stopNote.clear();
        m_noteState.reset();
    }
}

Tango::DevState RavlenTube::dev_state() {
    std::string why;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Tango::DevState state = StateLocked(why);
    set_state(state);
    return state;
}

Tango::ConstDevString RavlenTube::dev_status() {
    // The answer is copied before this thread calls again; other threads have their own.
    thread_local std::string text;
    std::lock_guard<std::mutex> lock(m_mutex);
    ExpireNotesLocked(StateLocked(text));
    if (const std::string warning = AlarmLocked(Tango::ATTR_WARNING); !warning.empty())
        text += " " + warning;
    // What came of commands and stops whose callers may no longer be listening, until the state
    // changes.
    for (const std::string* note : {&m_lateOutcome, &m_stopNote})
        if (!note->empty())
            text += " " + *note;
    return text.c_str();
}

void RavlenTube::CheckMayAct(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reachable)
        Throw("ProgramNotReachable",
              what + " refused: RavlenCtrl is not running or cannot be reached" +
                  (m_fault.empty() ? std::string(".") : " (" + m_fault + ")."),
              "CheckMayAct");
    if (!m_status.remoteAllowed)
        Throw("RemoteControlNotAllowed",
              what +
                  " refused: remote control is not allowed by the operator at RavlenCtrl's window (window "
                  "menu: Allow Remote Control); only reading and Abort work.",
              "CheckMayAct");
}

void RavlenTube::WriteSetpoint(const std::string& name, double value) {
    Act("write " + name, (name == "Voltage" ? "SOUR:VOLT " : "SOUR:CURR ") + Plain(value));
}

void RavlenTube::Act(const std::string& what, const std::string& line, bool emptiesQueue) {
    ActInTurn(what, {line}, emptiesQueue);
}

void RavlenTube::ActInTurn(const std::string& what, const std::vector<std::string>& lines,
                           bool emptiesQueue) {
    CheckMayAct(what);
    auto job = std::make_shared<Job>();
    job->what = what;
    job->lines = lines;
    // Asked for now: a stop from anywhere before it is sent voids it in the program.
    job->generation = AskStopGeneration(what);
    job->switchesOff = emptiesQueue;
    std::future<Outcome> done = job->done.get_future();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lateOutcome.clear();
        if (emptiesQueue) {
            const std::string dropped = DropQueuedLocked(what);
            m_stopNote = dropped.empty() ? "" : "The last " + what + " dropped " + dropped + ".";
            // It holds until the state changes after the Off is done, not on its way there.
            m_noteState.reset();
        }
        m_jobs.push_back(job);
    }
    m_wake.notify_all();
    if (done.wait_for(std::chrono::milliseconds(kCallerWaitMs)) != std::future_status::ready)
        return;  // Still running: MOVING meanwhile, and the outcome goes into Status.
    const Outcome o = done.get();
    if (job->DoneByStop(o))
        return;
    if (!o.droppedBy.empty())
        Throw("DroppedByStop",
              what + " was dropped by " + o.droppedBy +
                  " before it went to RavlenCtrl: Abort and Off void the commands asked before them.",
              "Act");
    if (o.linkFailed)
        Throw("ProgramNotReachable", what + " failed: " + o.text, "Act");
    if (o.code != 0)
        Throw(VoidedByStop(o) ? "DroppedByStop" : "RemoteError",
              Describe(o) + " (" + what + ": " + o.line + ")", "Act");
}

void RavlenTube::Expose(const std::vector<double>& v) {
    if (v.size() != 3 || !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
        Throw("BadArgument", "Expose takes three numbers: seconds, kV, uA", "Expose");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The setpoints would go to a running tube before the timer was refused.
        if (m_reachable && m_status.outputOn)
            Throw("HighVoltageOn", "Expose refused: the high voltage is on; an exposure starts from off.",
                  "Expose");
        // Nor is the timer armed where HV ON would be refused (the interlock open, not ready): it
        // would stay armed for whoever switches on next, until a stop.
        if (m_reachable && m_statusFresh && m_status.state != "READY")
            Throw("NotReady",
                  "Expose refused: RavlenCtrl is not ready for HV ON (state " + m_status.state + ").",
                  "Expose");
    }
    ActInTurn("Expose", {"APPL " + Plain(v[1]) + "," + Plain(v[2]), "OUTP:TIM " + Plain(v[0]), "OUTP ON"});
}

void RavlenTube::Condition(const std::string& profile) {
    std::string line = "COND";
    if (!profile.empty()) {
        // One line, printable ASCII: anything else could end the line and start another command.
        for (const char c : profile)
            if (c < 0x20 || c > 0x7e)
                Throw("BadArgument", "Condition: a profile name is printable ASCII, one line", "Condition");
        line += " \"";
        for (const char c : profile)
            line += c == '"' ? std::string("\"\"") : std::string(1, c);
        line += "\"";
    }
    ActInTurn("Condition", {line});
}

std::string RavlenTube::DropQueuedLocked(const std::string& by) {
    std::string names;
    for (const auto& job : m_jobs) {
        names += (names.empty() ? "" : ", ") + job->what;
        Outcome dropped;
        dropped.droppedBy = by;
        job->done.set_value(dropped);
    }
    const size_t count = m_jobs.size();
    m_jobs.clear();
    if (count == 0)
        return "";
    return std::to_string(count) + (count == 1 ? " queued command (" : " queued commands (") + names + ")";
}

// A stop that came first has switched off: what Off asked for is done.
bool RavlenTube::Job::DoneByStop(const Outcome& o) const {
    return switchesOff && VoidedByStop(o);
}

void RavlenTube::CommandLoop() {
    ProgramLink link;
    for (;;) {
        std::shared_ptr<Job> job;
        uint64_t abortsBefore;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop)
                return;
            job = m_jobs.front();
            m_jobs.pop_front();
            abortsBefore = m_aborts;
        }
        Outcome o;
        std::optional<ProgramStatus> after;
        uint64_t ticket = 0;
        try {
            if (!link.IsOpen() || link.PeerHasClosed())
                link.Open(m_endpoint, kAnswerMs);
            // The error queue is emptied first, so that what follows is this command's alone. The
            // stop generation holds for every line after it on this link: a stop meanwhile voids
            // the lines still to come in the program, too.
            std::string first = "*CLS\nSYST:STOP:SINC " + std::to_string(job->generation) + "\n";
            for (const std::string& line : job->lines) {
                // An Abort that came while the command was on its way went on the abort link; once
                // the program has read the command, any later Abort comes after it and voids it there.
                const link::ProgramError e = link::CarryOut(link, first, line, [&] {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    return m_aborts != abortsBefore;
                });
                first.clear();
                o.code = e.code;
                o.text = e.text;
                o.line = line;
                // The next line builds on this one: an exposure's HV ON never follows refused
                // setpoints.
                if (o.code != 0)
                    break;
            }
            // What the command changed is there when the caller has its answer: the write
            // values after any clamp, the state.
            ticket = StatusTicket();
            after = AskStatus(link);
        } catch (const LinkError& e) {
            link.Close();
            if (const auto* ended = dynamic_cast<const ProgramEnded*>(&e))
                NoteProgramEnded(*ended);
            o = Outcome{0, e.what(), true, "", o.line};
        }
        // Whether the caller still waits or not: the status shows a late refusal, and the
        // state is asked for again at once.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (after && m_reachable)
            KeepStatusLocked(ticket, *after);
        const bool refused = o.code != 0 && !job->DoneByStop(o);
        if (refused)
            m_lateOutcome = "The last command (" + o.line + ") was refused: " + Describe(o) + ".";
        // A note lasts until the state changes after the job it tells of: an Off's note is not
        // stamped by the end of the On ahead of it in the queue, or the Off's own switching off
        // would wipe it before the Off is done.
        if (refused || (job->switchesOff && !m_stopNote.empty()))
            StampNotesLocked();
        m_statusRequested = true;
        job->done.set_value(o);
        m_wake.notify_all();
    }
}

void RavlenTube::Abort(const std::string& line) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAbortConfirmMs);
    // What waits here was asked before the stop: it goes before the program is even asked, so
    // that nothing of it can follow the stop there.
    std::string dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_aborts;
        dropped = DropQueuedLocked("Abort");
        m_stopNote.clear();
    }
    m_wake.notify_all();
    // Its own link and lock: nothing else the server waits for stands in its way.
    std::lock_guard<std::mutex> lock(m_abortMutex);
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (!m_abortLink.IsOpen() || m_abortLink.PeerHasClosed())
                m_abortLink.Open(m_endpoint, MsLeft(deadline));
            // *OPC? is answered once the stop is done: the handler it cut short has returned, and
            // what the program shows has been published.
            m_abortLink.Send(line + "\n*OPC?\n");
            failure.clear();
            break;
        } catch (const LinkError& e) {
            m_abortLink.Close();
            if (const auto* ended = dynamic_cast<const ProgramEnded*>(&e))
                NoteProgramEnded(*ended);
            failure = e.what();
        }
    }
    ConfirmAbort(deadline, dropped, failure);
}

void RavlenTube::ConfirmAbort(Clock::time_point deadline, const std::string& dropped, std::string failure) {
    std::optional<ProgramStatus> off;
    uint64_t ticket = 0;
    const bool sent = failure.empty();
    if (sent) {
        try {
            if (m_abortLink.ReadLine(MsLeft(deadline)) != "1")
                throw LinkError("RavlenCtrl answered *OPC? unexpectedly");
            for (;;) {
                ticket = StatusTicket();
                const ProgramStatus s = AskStatus(m_abortLink, MsLeft(deadline));
                if (!s.outputOn && s.state != "ON") {
                    off = s;
                    break;
                }
                if (Clock::now() >= deadline) {
                    failure = "it still reports it on";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (const LinkError& e) {
            m_abortLink.Close();
            if (const auto* ended = dynamic_cast<const ProgramEnded*>(&e))
                NoteProgramEnded(*ended);
            failure = e.what();
        }
    }
    std::string note =
        "The last Abort dropped " + (dropped.empty() ? std::string("no queued command") : dropped);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The device's own values say so at once, not at the next poll.
        if (off) {
            KeepStatusLocked(ticket, *off);
            note += "; RavlenCtrl reports the high voltage off.";
        } else if (!sent) {
            note += "; it could not reach RavlenCtrl: " + failure + ".";
        } else {
            note += "; RavlenCtrl did not report the high voltage off within " +
                    std::to_string(kAbortConfirmMs) + " ms (" + failure + ").";
        }
        m_stopNote = note;
        StampNotesLocked();
        m_statusRequested = true;
    }
    m_wake.notify_all();
    if (!off)
        Throw(sent ? "AbortNotConfirmed" : "ProgramNotReachable", note, "Abort");
}

RavlenTubeClass* RavlenTubeClass::s_instance = nullptr;

RavlenTubeClass::RavlenTubeClass(std::string& name) : Tango::DeviceClass(name) {}

RavlenTubeClass* RavlenTubeClass::Init(const char* name) {
    if (!s_instance) {
        std::string n(name);
        s_instance = new RavlenTubeClass(n);
    }
    return s_instance;
}

RavlenTubeClass* RavlenTubeClass::Instance() {
    return s_instance;
}

void RavlenTubeClass::command_factory() {
    command_list.push_back(
        new ActCommand("On", "OUTP ON", "HV ON (the operator's permission answers its question)"));
    command_list.push_back(new ActCommand(
        "Off", "OUTP OFF", "HV OFF; the commands waiting in this server are dropped first", true));
    command_list.push_back(new ActCommand("Connect", "CONN", "connect to the tube, as Start at the window"));
    command_list.push_back(new AbortCommand());
    command_list.push_back(new ExposeCommand());
    command_list.push_back(new ConditionCommand());
    command_list.push_back(new StopConditioningCommand());
}

void RavlenTubeClass::attribute_factory(std::vector<Tango::Attr*>& list) {
    using namespace Tango;
    static const Shown attributes[] = {
        {"Voltage", DEV_DOUBLE, true, "Voltage", "kV", "1000", "%5.1f", "0.1",
         "the measured tube voltage; the write value is the setpoint (SOURce:VOLTage)"},
        {"Current", DEV_DOUBLE, true, "Current", "uA", "1e-6", "%5.1f", "0.1",
         "the measured emission current; the write value is the setpoint (SOURce:CURRent)"},
        {"Power", DEV_DOUBLE, false, "Power", "mW", "1e-3", "%6.0f", "10", "the power readout"},
        {"Temperature", DEV_DOUBLE, false, "Board temperature", "degC", "", "%3.0f", "0.5",
         "the board temperature, in whole degrees"},
        {"InterlockClosed", DEV_BOOLEAN, false, "Interlock closed", "", "", "%d", "",
         "the safety interlock as last polled"},
        {"HighVoltageOn", DEV_BOOLEAN, false, "High voltage on", "", "", "%d", "", "the high voltage is on"},
        {"RemoteAllowed", DEV_BOOLEAN, false, "Remote control allowed", "", "", "%d", "",
         "the operator allows remote control at the window; without it only reading and Abort work"},
        {"Model", DEV_STRING, false, "Tube model", "", "", "%s", "",
         "the tube model, once the connection has identified it"},
        {"SerialNumber", DEV_STRING, false, "Serial number", "", "", "%s", "",
         "the serial number of the tube record"},
        {"VoltageMin", DEV_DOUBLE, false, "Voltage min", "kV", "1000", "%4.1f", "",
         "the lowest voltage setpoint"},
        {"VoltageMax", DEV_DOUBLE, false, "Voltage max", "kV", "1000", "%4.1f", "",
         "the highest voltage setpoint"},
        {"CurrentMin", DEV_DOUBLE, false, "Current min", "uA", "1e-6", "%5.1f", "",
         "the lowest current setpoint"},
        {"CurrentMax", DEV_DOUBLE, false, "Current max", "uA", "1e-6", "%5.1f", "",
         "the highest current setpoint"},
        {"PowerLimit", DEV_DOUBLE, false, "Power limit", "mW", "1e-3", "%6.0f", "",
         "the model's power limit; the current setpoint is lowered to keep under it"},
        {"TubeHours", DEV_DOUBLE, false, "High-voltage hours", "h", "3600", "%9.3f", "",
         "the tube's hours with the high voltage on, from its record"},
        {"HvSwitchings", DEV_LONG64, false, "HV ON switchings", "", "", "%d", "",
         "how often the high voltage went on, from the tube record"},
        {"ExposureTimeLeft", DEV_DOUBLE, false, "Exposure time left", "s", "1", "%7.1f", "",
         "seconds left of the timed exposure under way (Expose); 0 when none runs"},
        {"ConditioningState", DEV_STRING, false, "Conditioning", "", "", "%s", "",
         "IDLE; RUNNING,\"profile\",step,steps,seconds left; ENDED,\"profile\",DONE|STOPPED|FAILED"},
        {"Activity", DEV_STRING, false, "Activity", "", "", "%s", "",
         "NONE, EXPOSURE or CONDITIONING, whoever started it"},
    };
    for (const Shown& a : attributes) {
        Attr* attr = a.writable ? static_cast<Attr*>(new SetpointAttr(a.name)) : new ReadAttr(a.name, a.type);
        Describe(attr, a);
        list.push_back(attr);
    }
}

void RavlenTubeClass::device_factory(const Tango::DevVarStringArray* devices) {
    for (CORBA::ULong i = 0; i < devices->length(); ++i)
        device_list.push_back(new RavlenTube(this, (*devices)[i]));
    for (Tango::DeviceImpl* dev : device_list) {
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
            export_device(dev);
        else
            export_device(dev, dev->get_name().c_str());
    }
}

}  // namespace ravlen::tango_ds
