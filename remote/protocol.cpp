/*
 * Turns one line of the remote interface's text into a Command, answers queries from a Snapshot,
 * formats error answers, keeps the error queue and cuts incoming bytes into lines. Bytes go
 * through LineSplitter::Take, which passes each complete line to a sink. ParseLine checks the
 * line's characters, splits the header at colons and matches the parts against the static Patterns
 * table. It then checks whether the header may be a query or a command, and reads the parameters.
 * AnswerQuery and MeasureAll build a query's answer from a Snapshot, CheckSetpoints tests setpoint
 * text against limits, and ErrorAnswer formats what ErrorQueue holds.
 */
#include "remote/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

#include "care/exposure_plan.h"
#include "record/reading.h"

namespace remote {

namespace {

// Only space and tab count as blanks; a CR never reaches here inside a line, because ParseLine
// refuses control characters first.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// ASCII only: 'a' minus 32 is 'A', and every other byte is returned unchanged.
char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A keyword as the table writes it: the capitals are its short form, the whole its long form.
// A token matches either, in any case, and nothing in between.
bool Matches(std::string_view keyword, std::string_view token) {
    // The short form is the run of leading characters that Upper leaves unchanged: "SYSTem" gives
    // 4, so "SYST" and "system" match but "SYSTE" does not; "*IDN" gives 4, so both of its forms
    // are the same.
    size_t shortLength = 0;
    while (shortLength < keyword.size() && (Upper(keyword[shortLength]) == keyword[shortLength]))
        ++shortLength;
    // Compares without regard to case, and only when the token has exactly the given length.
    auto same = [&](size_t length) {
        if (token.size() != length)
            return false;
        for (size_t i = 0; i < length; ++i)
            if (Upper(token[i]) != Upper(keyword[i]))
                return false;
        return true;
    };
    return same(keyword.size()) || same(shortLength);
}

// One level of a header; an optional level may be left out, so "SYST:ERR" matches the same pattern
// as "SYST:ERR:NEXT".
struct Node {
    const char* keyword;
    bool optional;
};

// Bit flags, tested with & against the form the line used.
enum Forms { kQueryOnly = 1, kCommandOnly = 2, kBoth = 3 };

struct Pattern {
    std::vector<Node> nodes;
    Header header;
    int forms;
};

// Built once, on the first call. Order matters, because ParseLine takes the first pattern that
// matches.
const std::vector<Pattern>& Patterns() {
    static const std::vector<Pattern> all = {
        {{{"*IDN", false}}, Header::Idn, kQueryOnly},
        {{{"*OPC", false}}, Header::Opc, kQueryOnly},
        {{{"*CLS", false}}, Header::Cls, kCommandOnly},
        {{{"SYSTem", false}, {"ERRor", false}, {"NEXT", true}}, Header::SystemError, kQueryOnly},
        {{{"SYSTem", false}, {"REMote", false}}, Header::SystemRemote, kQueryOnly},
        {{{"SYSTem", false}, {"STATe", false}}, Header::SystemState, kQueryOnly},
        {{{"SYSTem", false}, {"INTerlock", false}}, Header::SystemInterlock, kQueryOnly},
        {{{"SYSTem", false}, {"LIMits", false}}, Header::SystemLimits, kQueryOnly},
        {{{"SYSTem", false}, {"TUBE", false}}, Header::SystemTube, kQueryOnly},
        {{{"CONNect", false}}, Header::Connect, kCommandOnly},
        {{{"MEASure", false}, {"VOLTage", false}}, Header::MeasureVoltage, kQueryOnly},
        {{{"MEASure", false}, {"CURRent", false}}, Header::MeasureCurrent, kQueryOnly},
        {{{"MEASure", false}, {"POWer", false}}, Header::MeasurePower, kQueryOnly},
        {{{"MEASure", false}, {"TEMPerature", false}}, Header::MeasureTemperature, kQueryOnly},
        {{{"MEASure", false}, {"ALL", false}}, Header::MeasureAll, kQueryOnly},
        {{{"READ", false}}, Header::Read, kQueryOnly},
        {{{"SOURce", false}, {"VOLTage", false}}, Header::SourceVoltage, kBoth},
        {{{"SOURce", false}, {"CURRent", false}}, Header::SourceCurrent, kBoth},
        {{{"APPLy", false}}, Header::Apply, kCommandOnly},
        {{{"OUTPut", false}, {"STATe", true}}, Header::Output, kBoth},
        {{{"OUTPut", false}, {"TIMer", false}}, Header::OutputTimer, kBoth},
        {{{"ABORt", false}}, Header::Abort, kCommandOnly},
        {{{"SYSTem", false}, {"PASSword", false}, {"CENable", true}}, Header::KeyEnable, kCommandOnly},
        {{{"SYSTem", false}, {"PASSword", false}, {"CDISable", false}}, Header::KeyDisable, kCommandOnly},
        {{{"SYSTem", false}, {"PASSword", false}, {"CENable", false}, {"STATe", false}},
         Header::KeyState,
         kQueryOnly},
        {{{"SYSTem", false}, {"STOP", false}, {"GENeration", false}}, Header::StopGeneration, kQueryOnly},
        {{{"SYSTem", false}, {"STOP", false}, {"SINCe", false}}, Header::StopSince, kCommandOnly},
        {{{"SYSTem", false}, {"ACTivity", false}}, Header::SystemActivity, kQueryOnly},
        {{{"CONDition", false}, {"PROFile", false}, {"CATalog", false}},
         Header::ConditionCatalog,
         kQueryOnly},
        {{{"CONDition", false}, {"PROFile", false}, {"RECommended", false}},
         Header::ConditionRecommended,
         kQueryOnly},
        {{{"CONDition", false}, {"STARt", true}}, Header::ConditionStart, kCommandOnly},
        {{{"CONDition", false}, {"STATe", false}}, Header::ConditionState, kQueryOnly},
        // The conditioning run's stop is the program's stop, as the window's Stop is.
        {{{"CONDition", false}, {"STOP", false}}, Header::Abort, kCommandOnly},
        {{{"MEASure", false}, {"INSTantaneous", false}}, Header::MeasureInstantaneous, kQueryOnly},
        {{{"MEASure", false}, {"TIME", false}}, Header::MeasureTime, kQueryOnly},
    };
    return all;
}

// Backtracking match of node n against token t: a node either takes the token, or is skipped when
// it is optional. Success needs nodes and tokens to run out together. For "OUTP", OUTPut takes the
// token, and then STATe is skipped with no token left.
bool MatchNodes(const std::vector<Node>& nodes, size_t n, const std::vector<std::string_view>& tokens,
                size_t t) {
    if (n == nodes.size())
        return t == tokens.size();
    if (t < tokens.size() && Matches(nodes[n].keyword, tokens[t]) && MatchNodes(nodes, n + 1, tokens, t + 1))
        return true;
    return nodes[n].optional && MatchNodes(nodes, n + 1, tokens, t);
}

// How many parameters each command may leave out (a query takes none).
size_t OptionalParameters(Header header) {
    // ConditionStart alone may come without its one parameter, the profile name.
    return header == Header::ConditionStart ? 1 : 0;
}

// How many parameters each command takes at most (a query takes none).
size_t ParameterCount(Header header) {
    // A command must take exactly this many, less what OptionalParameters allows it to leave out.
    switch (header) {
        case Header::SourceVoltage:
        case Header::SourceCurrent:
        case Header::Output:
        case Header::OutputTimer:
        case Header::KeyEnable:
        case Header::StopSince:
        case Header::ConditionStart:
            return 1;
        case Header::Apply:
            return 2;
        default:
            return 0;
    }
}

// A result that carries only the error code.
Parsed Error(int code) {
    Parsed p;
    p.error = code;
    return p;
}

// The parameters between commas, blanks around them trimmed; a comma inside a quoted string
// belongs to the string. False for an empty parameter or a quote left open.
bool SplitParameters(std::string_view text, std::vector<std::string_view>& parameters) {
    // No text means no parameters, which is not an error in itself; the counts are checked by the
    // caller.
    if (text.empty())
        return true;
    size_t start = 0;
    char quote = 0;
    // The loop runs one place past the end and reads a comma there, so the last parameter is
    // closed like the others: "1, 2" gives "1" and "2", while "1," ends with an empty parameter
    // and fails.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (quote) {
            // The end was reached with a quote still open.
            if (i == text.size())
                return false;
            if (c == quote)
                quote = 0;  // a doubled quote closes and opens again
            continue;
        }
        // A quote opens wherever it stands, not only at the start of a parameter.
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (c != ',')
            continue;
        const std::string_view p = Trim(text.substr(start, i - start));
        if (p.empty())
            return false;
        parameters.push_back(p);
        start = i + 1;
    }
    return true;
}

// A string parameter: in double or single quotes, the quote doubled inside it.
std::optional<std::string> StringParameter(std::string_view p) {
    // Needs at least the two quotes, of the same kind, at both ends.
    if (p.size() < 2 || (p.front() != '"' && p.front() != '\'') || p.back() != p.front())
        return std::nullopt;
    const char quote = p.front();
    const std::string_view inside = p.substr(1, p.size() - 2);
    std::string value;
    for (size_t i = 0; i < inside.size(); ++i) {
        // A quote inside must be doubled and is kept once: 'it''s' gives it's, and a lone quote
        // makes the parameter invalid.
        if (inside[i] == quote) {
            if (i + 1 >= inside.size() || inside[i + 1] != quote)
                return std::nullopt;
            ++i;
        }
        value += inside[i];
    }
    return value;
}

// A string as an answer quotes it: in double quotes, a quote inside doubled; a line end
// cannot be inside an answer's one line.
std::string Quoted(const std::string& text) {
    // For example, He said "hi" becomes "He said ""hi""".
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return quoted + "\"";
}

}  // namespace

// Any code not listed falls back to the text for a command error.
const char* ErrorText(int code) {
    switch (code) {
        case kNoError:
            return "No error";
        case kCommandError:
            return "Command error";
        case kSyntaxError:
            return "Syntax error";
        case kDataTypeError:
            return "Data type error";
        case kParameterNotAllowed:
            return "Parameter not allowed";
        case kMissingParameter:
            return "Missing parameter";
        case kUndefinedHeader:
            return "Undefined header";
        case kCommandProtected:
            return "Command protected";
        case kSettingsConflict:
            return "Settings conflict";
        case kDataOutOfRange:
            return "Data out of range";
        case kIllegalParameterValue:
            return "Illegal parameter value";
        case kDeviceSpecificError:
            return "Device-specific error";
        case kQueueOverflow:
            return "Queue overflow";
        case kInputBufferOverrun:
            return "Input buffer overrun";
        default:
            return "Command error";
    }
}

// The reason goes after a semicolon inside the quotes, for example the code, a comma, then "Data
// out of range;kV 20 to 50".
std::string ErrorAnswer(int code, const std::string& reason) {
    std::string text = ErrorText(code);
    if (!reason.empty())
        text += ";" + reason;
    return std::to_string(code) + "," + Quoted(text);
}

// Queries never act, whatever their header; only the listed commands do.
bool Acts(const Command& command) {
    if (command.query)
        return false;
    switch (command.header) {
        case Header::Connect:
        case Header::SourceVoltage:
        case Header::SourceCurrent:
        case Header::Apply:
        case Header::Output:
        case Header::OutputTimer:
        case Header::ConditionStart:
            return true;
        default:
            return false;
    }
}

// Decided by header alone, so a header in this list needs no key whether it comes as a query or as
// a command.
bool NeedsNoKey(const Command& command) {
    switch (command.header) {
        case Header::Idn:
        case Header::Cls:
        case Header::SystemError:
        case Header::KeyEnable:
        case Header::KeyDisable:
        case Header::KeyState:
            return true;
        default:
            return false;
    }
}

// Takes only an optional sign, digits and at most one point: "-.5" and "12." pass, while "1e3",
// "." and "+" do not.
std::optional<double> PlainDecimal(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    bool point = false;
    for (size_t j = i; j < text.size(); ++j) {
        if (IsDigit(text[j])) {
            ++digits;
        } else if (text[j] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0)
        return std::nullopt;
    // from_chars takes no '+', and reads the rest exactly as checked above.
    const std::string_view number = text.substr(text[0] == '+' ? 1 : 0);
    double value = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    // A digit string too large for a double fails here instead of yielding a wrong value.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

Parsed ParseLine(std::string_view line) {
    // A byte outside printable ASCII, other than a tab, refuses the whole line before anything is
    // trimmed.
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte > 0x7E)
            return Error(kSyntaxError);
    }
    line = Trim(line);
    if (line.empty()) {
        Parsed p;
        p.empty = true;
        return p;
    }
    // The header runs to the first blank; everything after it is the parameter text.
    size_t headerEnd = 0;
    while (headerEnd < line.size() && !IsBlank(line[headerEnd]))
        ++headerEnd;
    std::string_view header = line.substr(0, headerEnd);
    const std::string_view parameterText = Trim(line.substr(headerEnd));

    Command command;
    // Not empty here: the line is trimmed, not empty, and does not start with a blank. A lone "?"
    // leaves an empty header, which fails as an empty token below.
    if (header.back() == '?') {
        command.query = true;
        header.remove_suffix(1);
    }
    std::vector<std::string_view> tokens;
    // A common command, made of '*' and then letters only, is kept whole as one token, '*'
    // included, so it compares against keywords such as "*IDN".
    if (!header.empty() && header.front() == '*') {
        if (header.size() < 2)
            return Error(kSyntaxError);
        for (char c : header.substr(1))
            if (!IsLetter(c))
                return Error(kSyntaxError);
        tokens.push_back(header);
    } else {
        // A leading colon is allowed; "::" or a colon at the end leaves an empty token and is
        // refused.
        if (!header.empty() && header.front() == ':')
            header.remove_prefix(1);
        size_t start = 0;
        for (;;) {
            const size_t colon = header.find(':', start);
            const std::string_view token = header.substr(
                start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            if (token.empty())
                return Error(kSyntaxError);
            for (char c : token)
                if (!IsLetter(c) && !IsDigit(c))
                    return Error(kSyntaxError);
            tokens.push_back(token);
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
    }

    // Table order decides: the first pattern that matches is taken.
    const Pattern* found = nullptr;
    for (const Pattern& p : Patterns())
        if (MatchNodes(p.nodes, 0, tokens, 0)) {
            found = &p;
            break;
        }
    if (!found)
        return Error(kUndefinedHeader);
    // The header is known but used in the wrong form, for example "*IDN" without '?': a command
    // error, not an undefined header.
    if (!(found->forms & (command.query ? kQueryOnly : kCommandOnly)))
        return Error(kCommandError);
    command.header = found->header;

    std::vector<std::string_view> parameters;
    if (!SplitParameters(parameterText, parameters))
        return Error(kSyntaxError);
    // A query wants none, so any parameter on a query is refused as not allowed.
    const size_t wanted = command.query ? 0 : ParameterCount(command.header);
    if (parameters.size() > wanted)
        return Error(kParameterNotAllowed);
    // "APPL 30" gives 1 + 0 < 2 and is refused as missing; "COND:STAR" with no name gives 0 + 1,
    // which is not below 1.
    if (parameters.size() + (command.query ? 0 : OptionalParameters(command.header)) < wanted)
        return Error(kMissingParameter);

    // A query's parameters were refused above; a command's are read here.
    switch (parameters.empty() ? Header::Idn : command.header) {
        case Header::SourceVoltage:
        case Header::SourceCurrent:
        case Header::Apply:
            // Each parameter must be a plain decimal, but it is kept as text; CheckSetpoints
            // compares it with the limits later.
            for (std::string_view p : parameters)
                if (!PlainDecimal(p))
                    return Error(kDataTypeError);
            if (command.header == Header::SourceCurrent) {
                command.ua = std::string(parameters[0]);
            } else {
                command.kv = std::string(parameters[0]);
                if (command.header == Header::Apply)
                    command.ua = std::string(parameters[1]);
            }
            break;
        case Header::Output: {
            // ON, OFF, 1 or 0, in any case. OFF and 0 set nothing here.
            std::string word;
            for (char c : parameters[0])
                word += Upper(c);
            if (word == "ON" || word == "1") {
                command.on = true;
            } else if (word != "OFF" && word != "0") {
                return Error(kDataTypeError);
            }
            break;
        }
        case Header::OutputTimer: {
            const std::optional<double> seconds = PlainDecimal(parameters[0]);
            if (!seconds)
                return Error(kDataTypeError);
            // The conversion gives nothing for a duration it does not take, and that is answered
            // as out of range.
            const std::optional<uint64_t> us = care::ExposureUsOfSeconds(*seconds);
            if (!us)
                return Error(kDataOutOfRange);
            command.timerUs = *us;
            break;
        }
        case Header::KeyEnable: {
            std::optional<std::string> key = StringParameter(parameters[0]);
            if (!key)
                return Error(kDataTypeError);
            command.key = std::move(*key);
            break;
        }
        case Header::ConditionStart: {
            // Quoted, since a profile's name may hold blanks and commas.
            std::optional<std::string> name = StringParameter(parameters[0]);
            if (!name)
                return Error(kDataTypeError);
            command.profile = std::move(*name);
            break;
        }
        case Header::StopSince: {
            // A whole number as the program answers it: digits only.
            const std::string_view p = parameters[0];
            // Digits only, so no sign is taken; the parameter cannot be empty, because
            // SplitParameters refuses empty ones.
            if (!std::all_of(p.begin(), p.end(), IsDigit))
                return Error(kDataTypeError);
            const auto [end, error] = std::from_chars(p.data(), p.data() + p.size(), command.generation);
            // Too many digits for the field makes from_chars fail, and that is answered as out of
            // range.
            if (error != std::errc() || end != p.data() + p.size())
                return Error(kDataOutOfRange);
            break;
        }
        default:
            break;
    }
    Parsed parsed;
    parsed.command = std::move(command);
    return parsed;
}

// to_chars without a format gives the shortest text that reads back to the same value: 30.0 gives
// "30" and 0.1 gives "0.1".
std::string Shortest(double value) {
    // -0 equals 0, so this replaces it with +0.
    if (value == 0)
        value = 0;  // no "-0"
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    if (result.ec != std::errc())
        return "0";
    return std::string(buf, result.ptr);
}

// The return after the switch covers a value outside the named states.
const char* StateName(State state) {
    switch (state) {
        case State::Disconnected:
            return "DISCONNECTED";
        case State::Connecting:
            return "CONNECTING";
        case State::InterlockOpen:
            return "INTERLOCK_OPEN";
        case State::Waiting:
            return "WAITING";
        case State::Ready:
            return "READY";
        case State::On:
            return "ON";
        case State::Applying:
            return "APPLYING";
    }
    return "DISCONNECTED";
}

const char* ActivityName(Activity activity) {
    switch (activity) {
        case Activity::None:
            return "NONE";
        case Activity::Exposure:
            return "EXPOSURE";
        case Activity::Conditioning:
            return "CONDITIONING";
    }
    return "NONE";
}

namespace {

const char* Flag(bool value) {
    return value ? "1" : "0";
}

Answer Text(std::string text) {
    return {kNoError, std::move(text)};
}

// UTC seconds since the epoch with three decimals, from whole milliseconds: exact, where a
// double's formatting would have to round.
std::string EpochSeconds(int64_t ms) {
    // Works on the magnitude as unsigned, so even the most negative value negates without
    // overflow. -1500 gives "-1.500", and 5 gives "0.005", the fraction "5" being padded to three
    // digits.
    const bool negative = ms < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    std::string fraction = std::to_string(magnitude % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 1000) + "." + fraction;
}

// RUNNING with the profile, the step, the number of steps and the seconds left; ENDED with the
// profile and runEnd's text as it stands; otherwise IDLE.
std::string ConditionState(const Snapshot& s) {
    if (s.activity == Activity::Conditioning)
        return "RUNNING," + Quoted(s.runProfile) + "," + std::to_string(s.runStep) + "," +
               std::to_string(s.runSteps) + "," + std::to_string(s.runSecondsLeft);
    if (!s.runEnd.empty())
        return "ENDED," + Quoted(s.runProfile) + "," + s.runEnd;
    return "IDLE";
}

}  // namespace

// Empty text means the command did not set that value. Bounds are inclusive and voltage is checked
// first, so a command with both values out of range reports only kV. The reason gives the unit and
// both limits, formatted with no decimals.
Answer CheckSetpoints(const Command& command, const SetpointLimits& limits) {
    const auto check = [](const std::string& text, const char* unit, double low, double high) -> Answer {
        if (text.empty())
            return {};
        const std::optional<double> value = PlainDecimal(text);
        if (value && *value >= low && *value <= high)
            return {};
        return {kDataOutOfRange,
                {},
                std::string(unit) + " " + record::Fixed(low, 0) + " to " + record::Fixed(high, 0)};
    };
    if (Answer a = check(command.kv, "kV", limits.kvMin, limits.kvMax); a.error != kNoError)
        return a;
    return check(command.ua, "uA", limits.uaMin, limits.uaMax);
}

// Refused before the first tick or without a temperature, with a reason that depends on whether
// the monitor runs. Otherwise six fields: kV, uA, power in mW, temperature, the interlock flag and
// the HV flag.
Answer MeasureAll(const Snapshot& s) {
    if (s.tick == 0 || !s.temperatureC)
        return {kSettingsConflict, {}, s.monitorRunning ? reason::kNoReading : reason::kNotConnected};
    return Text(record::Fixed(s.kv, 1) + "," + record::Fixed(s.ua, 1) + "," + std::to_string(s.powerMw) +
                "," + record::Fixed(*s.temperatureC, 0) + "," + Flag(s.tickInterlockClosed) + "," +
                Flag(s.tickHvOn));
}

Answer AnswerQuery(const Command& c, const Snapshot& s) {
    // A reading before the first tick does not exist yet.
    const bool noTick = s.tick == 0 || !s.temperatureC;
    const Answer none{kSettingsConflict, {}, s.monitorRunning ? reason::kNoReading : reason::kNotConnected};
    switch (c.header) {
        case Header::Idn:
            // The serial and version come from the snapshot; the first two fields are fixed.
            return Text("Corvane,RavlenCtrl," + s.serial + "," + s.version);
        case Header::SystemRemote:
            return Text(Flag(s.remoteAllowed));
        case Header::SystemState:
            return Text(StateName(s.state));
        case Header::SystemInterlock:
            return Text(Flag(s.interlockClosed));
        case Header::SystemLimits:
            return Text(record::Fixed(s.kvMin, 0) + "," + record::Fixed(s.kvMax, 0) + "," +
                        record::Fixed(s.uaMin, 0) + "," + record::Fixed(s.uaMax, 0) + "," +
                        record::Fixed(s.powerLimitMw, 0) + "," + s.model);
        case Header::SystemTube:
            return s.tube.empty() ? Answer{kSettingsConflict, {}, reason::kNoTubeYet} : Text(s.tube);
        case Header::MeasureVoltage:
            return noTick ? none : Text(record::Fixed(s.kv, 1));
        case Header::MeasureCurrent:
            return noTick ? none : Text(record::Fixed(s.ua, 1));
        case Header::MeasurePower:
            return noTick ? none : Text(std::to_string(s.powerMw));
        case Header::MeasureTemperature:
            return noTick ? none : Text(record::Fixed(*s.temperatureC, 0));
        case Header::MeasureAll:
        case Header::Read:
            return MeasureAll(s);
        // To the thousandth: the power cap's current carries a nudge far below what the
        // converter resolves.
        case Header::SourceVoltage:
            // Rounded to three decimals before the shortest text is taken: 12.3456789 becomes
            // 12346 / 1000 and then "12.346".
            return Text(Shortest(std::round(s.sourceKv * 1000) / 1000));
        case Header::SourceCurrent:
            return Text(Shortest(std::round(s.sourceUa * 1000) / 1000));
        case Header::Output:
            return Text(Flag(s.outputOn));
        case Header::OutputTimer:
            return Text(record::Fixed(s.timerLeftS, 1));
        case Header::MeasureInstantaneous:
            return noTick ? none
                          : Text(record::Fixed(s.kvInstantaneous, 1) + "," +
                                 record::Fixed(s.uaInstantaneous, 1));
        case Header::MeasureTime:
            return noTick ? none : Text(EpochSeconds(s.tickUtcMs));
        case Header::SystemActivity:
            return Text(ActivityName(s.activity));
        case Header::ConditionCatalog: {
            // A name that no line can carry (letters beyond ASCII) cannot be started from here
            // either, and an answer stays printable ASCII.
            std::string names;
            // A name with any byte outside 0x20 to 0x7E is left out, whether char is signed or
            // not. The rest are quoted and joined by commas, and the answer is empty when no name
            // is left.
            for (const std::string& name : s.profiles)
                if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
                    names += (names.empty() ? "" : ",") + Quoted(name);
            return Text(names);
        }
        case Header::ConditionRecommended:
            return Text(s.recommendedProfile.empty() ? "NONE" : Quoted(s.recommendedProfile));
        case Header::ConditionState:
            return Text(ConditionState(s));
        default:
            // A command-only header sent as a query never gets here, since ParseLine refuses it;
            // any header without an answer here gets a command error.
            return {kCommandError, {}};
    }
}

// When full, the last entry is overwritten with the overflow marker. The oldest errors are kept,
// the queue never grows past kCapacity, and further pushes only rewrite that marker.
void ErrorQueue::Push(int code, std::string reason) {
    if (m_entries.size() < kCapacity) {
        m_entries.push_back({code, std::move(reason)});
        return;
    }
    m_entries.back() = {kQueueOverflow, "error queue full, later errors lost"};
}

// A default Entry when nothing is queued; otherwise the oldest entry is taken first.
ErrorQueue::Entry ErrorQueue::PopEntry() {
    if (m_entries.empty())
        return {};
    Entry entry = std::move(m_entries.front());
    m_entries.pop_front();
    return entry;
}

// Returns how many bytes it used, and stops after each complete line or overflow, so the caller
// acts on one line before calling again with the rest. A partial line is kept in m_partial between
// calls.
size_t LineSplitter::Take(const char* data, size_t size, const Sink& sink) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            // The end of a line already reported as too long: it is not reported again.
            if (m_discarding) {
                m_discarding = false;
                continue;
            }
            std::string line;
            line.swap(m_partial);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A line of kMaxLine + 1 bytes whose last byte was not a CR is still too long.
            if (line.size() > kMaxLine)
                sink(std::nullopt);
            else
                sink(std::string_view(line));
            return i + 1;
        }
        if (m_discarding)
            continue;
        m_partial += c;
        // One byte more than a line holds may still be the CR of its CR LF.
        if (m_partial.size() > kMaxLine + 1) {
            // The part read so far is dropped, the overflow is reported once, and every byte up to
            // the next line end is skipped.
            m_partial.clear();
            m_discarding = true;
            sink(std::nullopt);
            return i + 1;
        }
    }
    return size;
}

}  // namespace remote
