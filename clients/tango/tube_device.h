// The Tango device class RavlenTube: the tube as RavlenCtrl's remote interface shows it, as
// attributes, commands and a state. The device is a client of the program and nothing more:
// the interlock, the limits, the operator's permission and the stop all stay in the program.
//
// Three connections, each with its own thread or lock, so that no wait holds another:
// - the tick link waits for each monitor tick (READ?) and pushes the change events;
// - the status link asks for state, permission and limits every PollingMs and notices when
//   the program has gone (FAULT), retrying until it is back; a command asks on it, too, for
//   the program's stop generation as it is queued;
// - the command link carries out On, Off, Connect and the writes one at a time, each until
//   the program reports it done;
// and the abort link is kept open for Abort alone, which writes ABORt on it at once and waits
// there, at most a second, until the program reports the high voltage off.
// The server runs without Tango's per-device serialisation for the same reason; the device's
// own lock guards its values and is never held across a wait on the program.
//
// A stop voids everything that was asked before it, here as in the program: Abort (and Off)
// first empties the queue of commands not yet sent, whose callers are told so, and a command
// that was on its way to the program when Abort came is voided by the program's own stop.
// A stop from anywhere else (F12, the window's HV OFF or Stop, another client's ABORt, the
// interlock) voids the commands queued here before it as well: each carries the program's
// stop generation from when it was queued, and goes with SYSTem:STOP:SINCe in front of it.
#pragma once

#include <tango.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/link/program_link.h"

namespace ravlen::tango_ds {

using link::Endpoint;
using link::LinkError;
using link::ProgramEnded;
using link::ProgramLink;

// What the status poll last learned.
struct ProgramStatus {
    std::string state;  // SYSTem:STATe?, e.g. READY
    bool remoteAllowed = false;
    bool interlockClosed = false;
    bool outputOn = false;
    double kvMin = 0, kvMax = 0, uaMin = 0, uaMax = 0, powerLimitMw = 0;
    std::string model;
    double sourceKv = 0, sourceUa = 0;
    // The tube record, once the program has one (SYSTem:TUBE?).
    bool hasTube = false;
    std::string serialNumber;
    double tubeHours = 0;
    int64_t hvSwitchings = 0;
    double exposureLeftS = 0;  // OUTPut:TIMer?
    std::string conditioning;  // CONDition:STATe?
    std::string activity;      // SYSTem:ACTivity?
};

// One monitor tick as READ? answered it.
struct Tick {
    double kv = 0, ua = 0, powerMw = 0, temperatureC = 0;
    bool interlockClosed = false, hvOn = false;
    // The tick's own readings before the mean (MEASure:INSTantaneous?), where it answered.
    bool hasInstantaneous = false;
    double instantKv = 0, instantUa = 0;
};

// An error the program reported for a command, or the link's own failure (code 0), or the
// command that took it out of the queue before it was sent.
struct Outcome {
    int code = 0;
    std::string text;
    bool linkFailed = false;
    std::string droppedBy;
    std::string line;  // the line it came of
};

class RavlenTube : public Tango::Device_5Impl {
public:
    RavlenTube(Tango::DeviceClass* cl, const char* name);
    ~RavlenTube() override;

    void init_device() override;
    void delete_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    // Attribute reads and writes.
    void ReadAttribute(Tango::Attribute& attr);
    void WriteSetpoint(const std::string& name, double value);
    // Commands. One that empties the queue (Off) drops what waits in it before it queues itself.
    void Act(const std::string& what, const std::string& line, bool emptiesQueue = false);
    // Several lines as one command: each goes once the one before it has been carried out
    // without an error, and the first error ends it.
    void ActInTurn(const std::string& what, const std::vector<std::string>& lines, bool emptiesQueue = false);
    void Expose(const std::vector<double>& secondsKvUa);
    void Condition(const std::string& profile);
    // The stop, as ABORt or as CONDition:STOP (the same stop in the program).
    void Abort(const std::string& line = "ABOR");
    // Throws unless the operator allows remote control (and the program is there).
    void CheckMayAct(const std::string& what);

private:
    void StatusLoop();
    // The program's stop generation now, asked on the status link; throws if it cannot be had.
    uint64_t AskStopGeneration(const std::string& what);
    // Opens the status link, noting which device error it comes after.
    void OpenStatusLinkLocked();
    void TickLoop();
    void CommandLoop();
    bool Sleep(int ms);
    // Empties the command queue for `by` (Abort, Off): each waiting caller is told its command
    // was dropped. Returns what the status says about it.
    std::string DropQueuedLocked(const std::string& by);
    // After ABORt went on the abort link (or failed to, for `failure`): waits until the program
    // reports the high voltage off, keeps what it reports then, and says in the status what
    // the Abort dropped and how it ended; throws unless the program reported it by `deadline`.
    void ConfirmAbort(std::chrono::steady_clock::time_point deadline, const std::string& dropped,
                      std::string failure);
    // Status answers are kept by the order in which they were asked for: an answer to an older
    // question never replaces a newer one's (a command's or Abort's own).
    uint64_t StatusTicket();
    void KeepStatusLocked(uint64_t ticket, const ProgramStatus& status);
    void ApplyLimits();
    void PushTick();
    // Pushes State's events when it differs from what was pushed last.
    void PushState();
    Tango::DevState StateLocked(std::string& why);
    // The measured attributes' quality for a value: ALARM or WARNING past the limits configured
    // on the attribute, CHANGING while the readings settle after HV ON or an application.
    Tango::AttrQuality QualityLocked(const std::string& name, double value);
    // The first measured attribute in alarm, in words ("" when none is).
    std::string AlarmLocked(Tango::AttrQuality level);
    // Whether the readings are on their way to new setpoints, from what the tick and the
    // status say now.
    void FollowSettlingLocked();
    // The notes in Status hold for the state they were written in; a change of state ends them.
    void StampNotesLocked();
    void ExpireNotesLocked(Tango::DevState now);
    // A link learned that the program ended on a device error.
    void NoteProgramEnded(const ProgramEnded& e);
    void ApplyAlarmDefaultsLocked();

    Endpoint m_endpoint;
    int m_pollingMs = 1000;
    int m_retryMs = 3000;

    std::mutex m_mutex;  // guards what follows up to the threads
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_everReached = false;
    bool m_reachable = false;
    std::string m_fault;
    // The device error the program ended on, until it is reached again.
    std::string m_deviceError;
    // How many times a link learned that the program ended on a device error.
    uint64_t m_programEnds = 0;
    bool m_settling = false;
    bool m_sawHvOn = false;
    double m_settleKv = 0, m_settleUa = 0;
    // Warning and alarm limits from the device properties; NaN: the default (for Power, from
    // the power limit in force).
    double m_temperatureWarning = 0, m_temperatureAlarm = 0, m_powerWarning = 0, m_powerAlarm = 0;
    std::optional<Tango::DevState> m_noteState;
    // The string attributes' values while the kernel sends them.
    std::string m_stringValues[4];
    char* m_stringPointers[4] = {};
    // The flags as last pushed: their events go when they change.
    std::optional<Tick> m_pushedTick;
    bool m_tickAlarmed = false;  // whether the last tick had an attribute in alarm
    ProgramStatus m_status;
    bool m_statusFresh = false;
    std::optional<Tick> m_tick;
    bool m_limitsShown = false;
    ProgramStatus m_limitsApplied;
    // The last command that finished after its caller had stopped waiting, and how.
    std::string m_lateOutcome;
    // What the last Abort or Off dropped, and how Abort ended.
    std::string m_stopNote;
    bool m_statusRequested = false;
    uint64_t m_statusTickets = 0, m_statusKept = 0;
    // Counts the Aborts: the command thread compares it around a command's way to the program.
    uint64_t m_aborts = 0;

    // The command link's queue.
    struct Job {
        std::string what;  // as the status names it: On, write Voltage
        std::vector<std::string> lines;
        uint64_t generation = 0;   // the program's stop generation when it was queued
        bool switchesOff = false;  // Off: a stop that voids it has done what it asked
        std::promise<Outcome> done;
        bool DoneByStop(const Outcome& o) const;
    };
    std::deque<std::shared_ptr<Job>> m_jobs;

    ProgramLink m_tickLink;

    // The status thread's link; a command being queued borrows it for one question.
    std::mutex m_statusLinkMutex;
    ProgramLink m_statusLink;
    uint64_t m_statusLinkEnds = 0;  // m_programEnds when it was opened

    std::mutex m_abortMutex;
    ProgramLink m_abortLink;

    // The status thread's own.
    std::optional<Tango::DevState> m_pushedState;

    std::thread m_statusThread, m_tickThread, m_commandThread;
};

class RavlenTubeClass : public Tango::DeviceClass {
public:
    static RavlenTubeClass* Init(const char* name);
    static RavlenTubeClass* Instance();

protected:
    explicit RavlenTubeClass(std::string& name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
    void device_factory(const Tango::DevVarStringArray* devices) override;

private:
    static RavlenTubeClass* s_instance;
};

}  // namespace ravlen::tango_ds
