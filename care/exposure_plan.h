// The timed exposure's arithmetic and words, apart from the window and the dialog: reading a
// duration as the operator types it, its bounds, the countdown's text and the journal's lines.
// Standard C++ only, so that the remote command language checks the same bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace care {

// A tenth of a second is about the shortest exposure the supply's ramp and the switch-off
// sequence make meaningful; a day is as long as anyone leaves a tube on unattended.
constexpr uint64_t kShortestExposureUs = 100'000;
constexpr uint64_t kLongestExposureUs = 86'400'000'000;

// A duration in seconds within the bounds, rounded to the microsecond; nullopt outside them
// (also for NaN and infinities).
std::optional<uint64_t> ExposureUsOfSeconds(double seconds);

struct DurationRead {
    std::optional<uint64_t> us;
    std::string error;  // what the operator is told when there is no duration
};
// What the operator types: seconds ("90", "0.5", "0,5") or a clock time "m:ss" or "h:mm:ss"
// (the seconds may carry decimals), with spaces around. '.' or ',' as the decimal separator,
// whatever the locale.
DurationRead ReadDuration(std::string_view text);

// A kV or uA as the operator types it into the exposure's window: a plain, non-negative
// decimal with '.' or ',' (spaces ignored), as the dialog's edit takes it, with '.'; empty for
// nothing typed (the dialog's edit stays as it is); nullopt for anything else.
std::optional<std::string> ReadSetpoint(std::string_view typed);

// "0.2 s", "90 s", "1:30:00 (5400 s)": the duration as the journal and the window state it.
std::string DurationText(uint64_t us);
// The time left as the countdown shows it, to the tenth, never rounded up to more than is
// left: "0:00:09.8", "23:59:59.9".
std::string CountdownText(uint64_t leftUs);

enum class ExposureEnd {
    Completed,
    Stopped,
    InterlockOpened,
    HvOffByOperator,
    HvOffByRemote,
    DeviceError,
    ProgramEnded
};
const char* ExposureEndText(ExposureEnd end);

// The journal's lines: "exposure start: 10 s at 30.0 kV 100.0 uA" and "exposure end:
// completed after 10.000 s of 10 s at 30.0 kV 100.0 uA".
std::string ExposureStartLine(uint64_t durationUs, double kv, double ua);
std::string ExposureEndLine(ExposureEnd end, uint64_t ranUs, uint64_t durationUs, double kv, double ua);

}  // namespace care
