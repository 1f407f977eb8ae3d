// Feeds arbitrary bytes to the remote interface's command language as a client would send
// them: cut into pieces of varying size, split into lines, parsed, and answered from a
// snapshot. Beyond the sanitizers' own checks it asserts what the server and the dialog rely
// on: lines stay within their bound, every error is one of the defined codes, numbers handed
// to the dialog are plain finite decimals that the program reads as the same value, and every
// answer is one line of printable ASCII.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "care/exposure_plan.h"
#include "control/text_numbers.h"
#include "fuzz/property.h"
#include "remote/protocol.h"

namespace {

using fuzz::Broken;
using fuzz::Check;

bool KnownError(int code) {
    switch (code) {
        case remote::kCommandError:
        case remote::kSyntaxError:
        case remote::kDataTypeError:
        case remote::kParameterNotAllowed:
        case remote::kMissingParameter:
        case remote::kUndefinedHeader:
        case remote::kDataOutOfRange:
        case remote::kIllegalParameterValue:
            return true;
        default:
            return false;
    }
}

void CheckAnswerLine(const std::string& text) {
    Check(!text.empty(), "an answer is never empty");
    for (char c : text)
        Check(c >= 0x20 && c <= 0x7E, "an answer is one line of printable ASCII");
}

void CheckNumber(const std::string& text) {
    if (text.empty())
        return;
    const std::optional<double> value = remote::PlainDecimal(text);
    Check(value.has_value() && std::isfinite(*value), "a number handed on is a plain finite decimal");
    const LeadingNumber read = ParseLeadingNumber(text);
    Check(read.found, "the program finds the number typed");
    Check(read.value == *value, "the program reads the number typed as the same value");
}

remote::Snapshot SomeSnapshot(const uint8_t* data, size_t size) {
    remote::Snapshot s;
    const uint8_t seed = size > 0 ? data[0] : 0;
    s.serial = "12345";
    s.version = "1.0.0.10";
    s.state = static_cast<remote::State>(seed % 7);
    s.remoteAllowed = seed & 1;
    s.interlockClosed = seed & 2;
    s.kvMin = 9.999999;
    s.kvMax = 40;
    s.uaMin = 4.999999;
    s.uaMax = 200;
    s.powerLimitMw = 3950;
    s.model = "Ravlen";
    s.sourceKv = size > 1 ? data[1] * 1e200 : -0.0;
    s.sourceUa = size > 2 ? -data[2] / 7.0 : 0;
    s.tick = seed & 4 ? 0 : 3;
    // Readings as the window can show them (the converters bound them).
    s.kv = 29.95;
    s.ua = 204.75;
    s.powerMw = 8190;
    s.timerLeftS = size > 3 ? data[3] * 1000.0 : 0;
    if (seed & 8)
        s.temperatureC = -128.0;
    s.kvInstantaneous = 70.0;
    s.uaInstantaneous = -0.0;
    s.tickUtcMs = size > 4 ? static_cast<int64_t>(data[4]) * -1'000'000'007 : 0;
    s.limitsInForce = {9.999999, 40, 4.999999, 200};
    s.activity = static_cast<remote::Activity>(seed % 3);
    // Names as a profiles file may hold them: quotes, commas, bytes beyond ASCII.
    s.profiles = {"Full", "a \"b\", c", "\xC3\xBC", ""};
    s.recommendedProfile = seed & 16 ? "Full" : "";
    s.runProfile = "a \"b\", c";
    s.runStep = seed;
    s.runEnd = seed & 32 ? "STOPPED" : "";
    return s;
}

void Line(std::string_view line, const remote::Snapshot& snapshot) {
    Check(line.size() <= remote::LineSplitter::kMaxLine, "a line is at most 256 bytes");
    const remote::Parsed parsed = remote::ParseLine(line);
    const remote::Parsed again = remote::ParseLine(line);
    Check(parsed.error == again.error && parsed.empty == again.empty, "parsing is repeatable");
    if (parsed.empty) {
        Check(parsed.error == remote::kNoError, "an empty line is no error");
        return;
    }
    if (parsed.error != remote::kNoError) {
        Check(KnownError(parsed.error), "a line makes one of the defined errors");
        CheckAnswerLine(remote::ErrorAnswer(parsed.error));
        return;
    }
    const remote::Command& c = parsed.command;
    CheckNumber(c.kv);
    CheckNumber(c.ua);
    if (c.header == remote::Header::OutputTimer && !c.query)
        Check(c.timerUs >= care::kShortestExposureUs && c.timerUs <= care::kLongestExposureUs,
              "an exposure timer handed on lies within the exposure's bounds");
    Check(c.key.empty() || c.header == remote::Header::KeyEnable, "only the key command carries a key");
    Check(!c.profile || c.header == remote::Header::ConditionStart,
          "only a conditioning start names a profile");
    if (remote::Acts(c)) {
        Check(!c.query, "a command that acts is no query");
        Check(!remote::NeedsNoKey(c), "nothing that acts is served to a TCP client before the key");
        const remote::Answer range = remote::CheckSetpoints(c, snapshot.limitsInForce);
        Check(range.error == remote::kNoError || range.error == remote::kDataOutOfRange,
              "a setpoint is in range or out of it");
        if (range.error != remote::kNoError) {
            Check(!c.kv.empty() || !c.ua.empty(), "only a setpoint is out of range");
            CheckAnswerLine(remote::ErrorAnswer(range.error, range.reason));
        }
        return;
    }
    if (!c.query)
        return;
    const remote::Answer answer = remote::AnswerQuery(c, snapshot);
    if (answer.error != remote::kNoError)
        Check(answer.error == remote::kSettingsConflict || answer.error == remote::kCommandError,
              "a query fails only for want of a reading");
    else
        CheckAnswerLine(answer.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const remote::Snapshot snapshot = SomeSnapshot(data, size);
    remote::LineSplitter splitter;
    // The bytes arrive in pieces as the socket hands them over: sizes from the input itself.
    size_t at = 0;
    size_t piece = 1;
    while (at < size) {
        piece = (piece * 7 + data[at]) % 61 + 1;
        const size_t length = piece < size - at ? piece : size - at;
        const char* bytes = reinterpret_cast<const char*>(data + at);
        size_t taken = 0;
        while (taken < length) {
            taken += splitter.Take(bytes + taken, length - taken, [&](std::optional<std::string_view> line) {
                if (line)
                    Line(*line, snapshot);
            });
            Check(splitter.Pending() <= remote::LineSplitter::kMaxLine + 1,
                  "one partial line is held at most");
        }
        at += length;
    }
    // The whole input as one line, as the parser meets it from any splitter.
    if (size <= remote::LineSplitter::kMaxLine)
        Line(std::string_view(reinterpret_cast<const char*>(data), size), snapshot);
    return 0;
}
