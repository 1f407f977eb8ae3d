// The instrument command language of the remote interface: lines of text in, commands and
// answers out. Pure and free of the toolkit, so that it can be fuzzed and tested on its own;
// the socket server feeds it and the dialog bridge carries out what acts on the tube.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// Error codes of the error queue, with the standard instrument numbers.
enum ErrorCode : int {
    kNoError = 0,
    kCommandError = -100,
    kSyntaxError = -102,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kUndefinedHeader = -113,
    kCommandProtected = -203,
    kSettingsConflict = -221,
    kDataOutOfRange = -222,
    kIllegalParameterValue = -224,
    kDeviceSpecificError = -300,
    kQueueOverflow = -350,
    kInputBufferOverrun = -363,
};

// The text that goes with a code ("Undefined header"); "No error" for 0.
const char* ErrorText(int code);
// An error as SYSTem:ERRor? answers it: -113,"Undefined header"; with a reason, it follows
// the text after a semicolon, as the standard allows: -221,"Settings conflict;interlock open".
std::string ErrorAnswer(int code, const std::string& reason = {});

// Why a refusal refused, after the code's own text: a script tells a stop from a closed
// interlock by it.
namespace reason {
inline constexpr const char* kStopped = "stopped: dropped by ";  // + what voided it
inline constexpr const char* kProgramEnds = "the program ends";
inline constexpr const char* kNotAllowed =
    "remote control not allowed; allow remote control in the window menu or start with --remote-control";
inline constexpr const char* kNotConnected = "not connected";
inline constexpr const char* kConnectedAlready = "connected already";
inline constexpr const char* kInterlockOpen = "interlock open";
// HV ON cannot be pressed yet: the interlock has not been closed for four ticks.
inline constexpr const char* kNotReady = "not ready";
// The dialog is carrying out something that the command cannot be interleaved with.
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kHighVoltageOn = "high voltage on";
inline constexpr const char* kNoReading = "no reading yet";
inline constexpr const char* kConditioningRuns = "conditioning run in progress";
inline constexpr const char* kExposureRuns = "timed exposure in progress";
inline constexpr const char* kNoConditioningNeeded = "no conditioning needed, name a profile";
inline constexpr const char* kNoProfile = "no profile ";                         // + the name asked for
inline constexpr const char* kNoStepsOnThisTube = " has no steps on this tube";  // after the name
inline constexpr const char* kNoTimer = "no exposure timer in this program";
inline constexpr const char* kNoConditioning = "no conditioning in this program";
inline constexpr const char* kNoTubeYet = "no controller connected yet";
inline constexpr const char* kTooManyWaiting = "too many commands waiting, at most 16";
inline constexpr const char* kLineTooLong = "line longer than 256 characters";
// A TCP client before it has given the key, and a key that is not the key.
inline constexpr const char* kKeyRequired = "key required";
inline constexpr const char* kWrongKey = "wrong key";
}  // namespace reason

enum class Header {
    Idn,
    Opc,
    Cls,
    SystemError,
    SystemRemote,
    SystemState,
    SystemInterlock,
    SystemLimits,
    SystemTube,
    Connect,
    MeasureVoltage,
    MeasureCurrent,
    MeasurePower,
    MeasureTemperature,
    MeasureAll,
    Read,
    SourceVoltage,
    SourceCurrent,
    Apply,
    Output,
    OutputTimer,
    Abort,
    // SYSTem:PASSword[:CENable] "<key>", SYSTem:PASSword:CDISable, SYSTem:PASSword:CENable:STATe?
    KeyEnable,
    KeyDisable,
    KeyState,
    // SYSTem:STOP:GENeration? answers the program's stop generation (it grows at every stop);
    // SYSTem:STOP:SINCe <n> has the connection's commands after it count as asked for in
    // generation n, so that a stop after n voids them however long they took to arrive.
    StopGeneration,
    StopSince,
    // CONDition:PROFile:CATalog?, CONDition:PROFile:RECommended?, CONDition[:STARt] ["<name>"]
    // and CONDition:STATe?; CONDition:STOP is ABORt under another name.
    ConditionCatalog,
    ConditionRecommended,
    ConditionStart,
    ConditionState,
    // SYSTem:ACTivity?: NONE, EXPOSURE or CONDITIONING.
    SystemActivity,
    // MEASure:INSTantaneous?: the last tick's own kV and uA, before the seven-reading mean;
    // MEASure:TIME?: the last tick's time.
    MeasureInstantaneous,
    MeasureTime,
};

struct Command {
    Header header = Header::Idn;
    bool query = false;
    // The numbers of SOURce and APPLy as they were sent (plain decimals, checked), kV first;
    // the dialog gets them as the operator's typing.
    std::string kv;
    std::string ua;
    bool on = false;  // OUTPut ON or 1
    // OUTPut:TIMer's seconds, checked against the exposure's bounds, in microseconds.
    uint64_t timerUs = 0;
    // The key given with SYSTem:PASSword, without its quotes.
    std::string key;
    // SYSTem:STOP:SINCe's generation.
    uint64_t generation = 0;
    // CONDition:STARt's profile, without its quotes; none: the recommended one.
    std::optional<std::string> profile;
};

// Commands that act on the tube: they wait their turn on the dialog and need the operator's
// permission.
bool Acts(const Command& command);
// What a TCP client may send before it has given the key: who answers, its error queue, and
// the key commands themselves.
bool NeedsNoKey(const Command& command);

struct Parsed {
    // kNoError with a command, or the error the line makes; an empty line is neither.
    int error = kNoError;
    bool empty = false;
    Command command;
};

// One line, without its line end. Keywords are case-insensitive, in their long or short
// form; one command per line.
Parsed ParseLine(std::string_view line);

// A plain, finite decimal number: an optional sign, digits with at most one '.', at least
// one digit; no exponent, no hexadecimal, no "inf" or "nan". Read with '.' in any locale.
std::optional<double> PlainDecimal(std::string_view text);

// A number in an answer: the shortest text that reads back as the same value, with '.'
// whatever the locale (fixed decimals come from the readings record's own formatting).
std::string Shortest(double value);

// The limits a setpoint command's values must keep.
struct SetpointLimits {
    double kvMin = 0, kvMax = 0, uaMin = 0, uaMax = 0;
};

enum class State { Disconnected, Connecting, InterlockOpen, Waiting, Ready, On, Applying };
const char* StateName(State state);

// What runs beside the dialog that keeps a script's setpoint and output commands out.
enum class Activity { None, Exposure, Conditioning };
const char* ActivityName(Activity activity);

// What queries answer from: the dialog publishes it after every tick and every change, and
// the server answers from the latest copy without asking the dialog.
struct Snapshot {
    std::string serial = "0";
    std::string version;
    bool remoteAllowed = false;
    State state = State::Disconnected;
    bool interlockClosed = false;
    bool outputOn = false;
    bool monitorRunning = false;
    double kvMin = 0, kvMax = 0, uaMin = 0, uaMax = 0, powerLimitMw = 0;
    std::string model;
    // The limits a setpoint command is checked against: the connected model's, and before the
    // first connection the widest of all models.
    SetpointLimits limitsInForce;
    // What "Set High Voltage and Current" would write for the edits: clamped, power capped.
    double sourceKv = 0, sourceUa = 0;
    // The last tick as the window showed it; tick 0 means none yet.
    uint64_t tick = 0;
    double kv = 0, ua = 0;
    int32_t powerMw = 0;
    std::optional<double> temperatureC;
    bool tickInterlockClosed = false;
    bool tickHvOn = false;
    // The tick's own readings before the mean, and its time (UTC milliseconds since the epoch).
    double kvInstantaneous = 0, uaInstantaneous = 0;
    int64_t tickUtcMs = 0;
    // Seconds left of the timed exposure under way; 0 when none runs.
    double timerLeftS = 0;
    // The tube's record: <serial>,<high-voltage hours>,<switchings>,<last HV OFF>; empty
    // before the first connection.
    std::string tube;
    Activity activity = Activity::None;
    // Conditioning: every profile's name, built-in first; the one recommended (empty: none
    // needed); the run under way, or the last one's end ("DONE", ...) until the next start.
    std::vector<std::string> profiles;
    std::string recommendedProfile;
    std::string runProfile;
    int runStep = 0, runSteps = 0, runSecondsLeft = 0;
    std::string runEnd;
};

// The answer line (without its line end) of a query that the snapshot answers by itself
// (everything but *OPC?, READ?, SYSTem:ERRor? and SYSTem:PASSword:CENable:STATe?, which the
// server answers from its own state), or the error it makes instead.
struct Answer {
    int error = kNoError;
    std::string text;
    std::string reason;  // of the error
};
Answer AnswerQuery(const Command& command, const Snapshot& snapshot);
// MEASure:ALL? and READ?: <kV>,<uA>,<mW>,<temperature>,<interlock>,<high voltage>.
Answer MeasureAll(const Snapshot& snapshot);
// A setpoint command's values against the limits in force: kNoError, or kDataOutOfRange with
// the range a value left ("kV 10 to 40", kV first). Nothing of a refused command is typed.
Answer CheckSetpoints(const Command& command, const SetpointLimits& limits);

// A client's error queue: oldest first, at most 20; what comes beyond that is lost, and the
// newest entry then says so (-350).
class ErrorQueue {
public:
    static constexpr size_t kCapacity = 20;
    struct Entry {
        int code = kNoError;
        std::string reason;
    };
    void Push(int code, std::string reason = {});
    // The oldest, removed; 0 when empty.
    int Pop() { return PopEntry().code; }
    Entry PopEntry();
    void Clear() { m_entries.clear(); }
    size_t Size() const { return m_entries.size(); }

private:
    std::deque<Entry> m_entries;
};

// Cuts a byte stream into lines of at most kMaxLine bytes (LF ends a line, a CR before it is
// dropped). A longer line is reported once as an overrun, and the rest of it is discarded
// up to its LF. Holds at most one partial line.
class LineSplitter {
public:
    static constexpr size_t kMaxLine = 256;
    // Called with each complete line, or with nullopt for a line that ran over.
    using Sink = std::function<void(std::optional<std::string_view> line)>;
    // Takes bytes up to and including the first line end (or the overrun), calls the sink for
    // that line, and returns how many bytes it took; all of them when no line ended.
    size_t Take(const char* data, size_t size, const Sink& sink);
    size_t Pending() const { return m_partial.size(); }

private:
    std::string m_partial;
    bool m_discarding = false;
};

}  // namespace remote
