#include "clients/tango/tube_device.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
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
// Answers to queries come within a millisecond; this long means the program is stuck.
constexpr int kAnswerMs = 5000;
// No tick comes while the program carries out an application or sits in a message box.
constexpr int kTickWaitMs = 120000;
// The longest a command may run before the link is given up: an application with its
// settle waits, queued behind another one.
constexpr int kCommandMs = 120000;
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

[[noreturn]] void Throw(const std::string& reason, const std::string& description, const char* origin) {
    Tango::Except::throw_exception(reason, description, std::string("RavlenTube::") + origin);
}

double Number(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw LinkError("RavlenCtrl answered \"" + text + "\" where a number belongs");
    return value;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ','))
        fields.push_back(field);
    if (!line.empty() && line.back() == ',')
        fields.emplace_back();
    return fields;
}

// A number for a command: a plain decimal with '.', whatever the locale.
std::string Plain(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

// <code>,"<text>" as SYSTem:ERRor? answers.
Outcome ParseError(const std::string& line) {
    Outcome o;
    const size_t comma = line.find(',');
    o.code = std::atoi(line.substr(0, comma).c_str());
    if (comma != std::string::npos) {
        o.text = line.substr(comma + 1);
        if (o.text.size() >= 2 && o.text.front() == '"' && o.text.back() == '"')
            o.text = o.text.substr(1, o.text.size() - 2);
    }
    return o;
}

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
    link.Send("SYST:STAT?\nSYST:REM?\nSYST:INT?\nSYST:LIM?\nSOUR:VOLT?\nSOUR:CURR?\nOUTP?\n");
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

void Describe(Tango::Attr* attr, const char* label, const char* unit, const char* format, const char* text) {
    Tango::UserDefaultAttrProp p;
    p.set_label(label);
    if (*unit) {
        p.set_unit(unit);
        p.set_display_unit(unit);
        p.set_standard_unit("1");
    }
    p.set_format(format);
    p.set_description(text);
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
    if (Tango::Util::_UseDb) {
        Tango::DbData props;
        for (const char* name : {"ControlSocket", "Host", "Port", "PollingMs", "KeyFile"})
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

    for (const char* name : kAttributes) {
        set_change_event(name, true, false);
        set_archive_event(name, true, false);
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
            job->done.set_value(Outcome{0, "the device server is shutting down", true, ""});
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
                link.Open(m_endpoint, kAnswerMs);
            const uint64_t ticket = StatusTicket();
            const ProgramStatus s = AskStatus(link);
            linkLock.unlock();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reachable = m_everReached = true;
            m_fault.clear();
            KeepStatusLocked(ticket, s);
            m_statusFresh = true;
            if (m_status.state == "DISCONNECTED" || m_status.state == "CONNECTING")
                m_tick.reset();
            ApplyLimits();
        } catch (const LinkError& e) {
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
            m_statusLink.Open(m_endpoint, kAnswerMs);
        answer = m_statusLink.Ask("SYST:STOP:GEN?", kAnswerMs);
    } catch (const LinkError& e) {
        m_statusLink.Close();
        Throw("ProgramNotReachable", what + " failed: " + e.what(), "AskStopGeneration");
    }
    uint64_t generation = 0;
    const auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), generation);
    if (answer.empty() || error != std::errc() || end != answer.data() + answer.size())
        Throw("RemoteError", what + " failed: RavlenCtrl answered SYST:STOP:GEN? with \"" + answer + "\"",
              "AskStopGeneration");
    return generation;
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
            // A READ? that gets no tick (not connected) leaves its error for SYSTem:ERRor?.
            link.Send("READ?\nSYST:ERR?\n");
            const std::string line = link.ReadLine(kTickWaitMs);
            if (line.find('"') != std::string::npos) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(m_pollingMs), [this] { return m_stop; });
                continue;
            }
            link.ReadLine(kAnswerMs);
            const std::vector<std::string> f = Fields(line);
            if (f.size() < 6)
                throw LinkError("RavlenCtrl answered READ? with too few fields");
            Tick t;
            t.kv = Number(f[0]);
            t.ua = Number(f[1]);
            t.powerMw = Number(f[2]);
            t.temperatureC = Number(f[3]);
            t.interlockClosed = f[4] == "1";
            t.hvOn = f[5] == "1";
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tick = t;
            PushTick();
        } catch (const LinkError&) {
            link.Close();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_tick.reset();
            m_wake.wait_for(lock, std::chrono::milliseconds(m_retryMs), [this] { return m_stop; });
        }
    }
}

void RavlenTube::PushTick() {
    if (!m_tick)
        return;
    const Tick& t = *m_tick;
    // Between status polls the tick's own flags are the newest.
    const bool remote = m_status.remoteAllowed;
    Tango::DevDouble numbers[] = {t.kv, t.ua, t.powerMw, t.temperatureC};
    Tango::DevBoolean flags[] = {t.interlockClosed, t.hvOn, remote};
    try {
        for (int i = 0; i < 4; ++i) {
            push_change_event(kAttributes[i], &numbers[i]);
            push_archive_event(kAttributes[i], &numbers[i]);
        }
        for (int i = 0; i < 3; ++i) {
            push_change_event(kAttributes[4 + i], &flags[i]);
            push_archive_event(kAttributes[4 + i], &flags[i]);
        }
    } catch (const Tango::DevFailed&) {
        // Nobody subscribed yet, or a client went away; the next tick tries again.
    }
}

void RavlenTube::ApplyLimits() {
    const ProgramStatus& s = m_status;
    if (m_limitsShown && s.kvMin == m_limitsApplied.kvMin && s.kvMax == m_limitsApplied.kvMax &&
        s.uaMin == m_limitsApplied.uaMin && s.uaMax == m_limitsApplied.uaMax)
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
}

void RavlenTube::ReadAttribute(Tango::Attribute& attr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string& name = attr.get_name();
    const bool ticked = m_reachable && m_tick.has_value();
    auto number = [&](double v, bool valid) {
        if (valid)
            attr.set_value(new Tango::DevDouble(v), 1, 0, true);
        else
            attr.set_quality(Tango::ATTR_INVALID);
    };
    auto flag = [&](bool v, bool valid) {
        if (valid)
            attr.set_value(new Tango::DevBoolean(v), 1, 0, true);
        else
            attr.set_quality(Tango::ATTR_INVALID);
    };
    if (name == "Voltage" || name == "Current") {
        const bool kv = name == "Voltage";
        number(!ticked ? 0 : kv ? m_tick->kv : m_tick->ua, ticked);
        if (m_reachable && m_statusFresh)
            static_cast<Tango::WAttribute&>(attr).set_write_value(kv ? m_status.sourceKv : m_status.sourceUa);
    } else if (name == "Power") {
        number(ticked ? m_tick->powerMw : 0, ticked);
    } else if (name == "Temperature") {
        number(ticked ? m_tick->temperatureC : 0, ticked);
    } else if (name == "InterlockClosed") {
        flag(m_status.interlockClosed, m_reachable && m_statusFresh);
    } else if (name == "HighVoltageOn") {
        flag(m_status.outputOn, m_reachable && m_statusFresh);
    } else if (name == "RemoteAllowed") {
        flag(m_status.remoteAllowed, m_reachable && m_statusFresh);
    }
}

Tango::DevState RavlenTube::StateLocked(std::string& why) {
    if (!m_reachable) {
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
    return state;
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
    StateLocked(text);
    // What came of commands and stops whose callers may no longer be listening, whatever the
    // program's state now.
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
    CheckMayAct(what);
    auto job = std::make_shared<Job>();
    job->what = what;
    job->line = line;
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
              Describe(o) + " (" + what + ": " + line + ")", "Act");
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
            // query behind the command is answered once the program has read the command.
            link.Send("*CLS\nSYST:STOP:SINC " + std::to_string(job->generation) + "\n" + job->line +
                      "\nSYST:STAT?\n");
            link.ReadLine(kAnswerMs);
            bool abortedOnTheWay;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                abortedOnTheWay = m_aborts != abortsBefore;
            }
            // An Abort that came while the command was on its way went on the abort link, and
            // the program may have read it first. An ABORt behind the command on this link voids
            // the command whatever the order; once the program has read the command, any later
            // Abort comes after it and voids it there.
            link.Send(abortedOnTheWay ? "ABOR\n*OPC?\n" : "*OPC?\n");
            if (link.ReadLine(kCommandMs) != "1")
                throw LinkError("RavlenCtrl answered *OPC? unexpectedly");
            o = ParseError(link.Ask("SYST:ERR?", kAnswerMs));
            // What the command changed is there when the caller has its answer: the write
            // values after any clamp, the state.
            ticket = StatusTicket();
            after = AskStatus(link);
        } catch (const LinkError& e) {
            link.Close();
            o = Outcome{0, e.what(), true, ""};
        }
        // Whether the caller still waits or not: the status shows a late refusal, and the
        // state is asked for again at once.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (after && m_reachable)
            KeepStatusLocked(ticket, *after);
        if (o.code != 0 && !job->DoneByStop(o))
            m_lateOutcome = "The last command (" + job->line + ") was refused: " + Describe(o) + ".";
        m_statusRequested = true;
        job->done.set_value(o);
        m_wake.notify_all();
    }
}

void RavlenTube::Abort() {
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
            m_abortLink.Send("ABOR\n*OPC?\n");
            failure.clear();
            break;
        } catch (const LinkError& e) {
            m_abortLink.Close();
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
}

void RavlenTubeClass::attribute_factory(std::vector<Tango::Attr*>& list) {
    struct Shown {
        const char* name;
        long type;
        bool writable;
        const char *label, *unit, *format, *description;
    };
    static const Shown attributes[] = {
        {"Voltage", Tango::DEV_DOUBLE, true, "Voltage", "kV", "%5.1f",
         "the measured tube voltage; the write value is the setpoint (SOURce:VOLTage)"},
        {"Current", Tango::DEV_DOUBLE, true, "Current", "uA", "%5.1f",
         "the measured emission current; the write value is the setpoint (SOURce:CURRent)"},
        {"Power", Tango::DEV_DOUBLE, false, "Power", "mW", "%6.0f", "the power readout"},
        {"Temperature", Tango::DEV_DOUBLE, false, "Board temperature", "degC", "%3.0f",
         "the board temperature, in whole degrees"},
        {"InterlockClosed", Tango::DEV_BOOLEAN, false, "Interlock closed", "", "%d",
         "the safety interlock as last polled"},
        {"HighVoltageOn", Tango::DEV_BOOLEAN, false, "High voltage on", "", "%d", "the high voltage is on"},
        {"RemoteAllowed", Tango::DEV_BOOLEAN, false, "Remote control allowed", "", "%d",
         "the operator allows remote control at the window; without it only reading and Abort work"},
    };
    for (const Shown& a : attributes) {
        Tango::Attr* attr =
            a.writable ? static_cast<Tango::Attr*>(new SetpointAttr(a.name)) : new ReadAttr(a.name, a.type);
        Describe(attr, a.label, a.unit, a.format, a.description);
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
