/*
 * Turns a typed or numeric exposure length into microseconds within
 * kShortestExposureUs..kLongestExposureUs, and turns microseconds back into the texts of the
 * window, the countdown and the journal. ReadDuration trims outer spaces, splits at colons into at
 * most three parts, reads the last part with SecondsUs and the leading ones with Whole, then
 * checks the bounds. ExposureUsOfSeconds applies the same bounds to a value that arrives as a
 * double. The text builders share TrimmedSeconds and ClockText, so every text states a duration
 * the same way.
 */
#include "care/exposure_plan.h"

#include <cmath>

#include "record/reading.h"
#include "remote/protocol.h"

namespace care {

namespace {

constexpr uint64_t kSecondUs = 1'000'000;

// Only the space character is trimmed; a tab stays and later fails AllDigits.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

bool AllDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Whole units of a clock time: at most 9 digits, so that nothing overflows on the way to the
// bounds check.
std::optional<uint64_t> Whole(std::string_view text) {
    // Nine digits reach at most 999,999,999, and times 3600 s in microseconds that is about
    // 3.6e18, below the uint64 limit of about 1.8e19.
    if (!AllDigits(text) || text.size() > 9)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text)
        value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// Seconds with an optional fraction after '.' or ',', in microseconds, rounded half up.
std::optional<uint64_t> SecondsUs(std::string_view text) {
    // Only the first '.' or ',' separates, so "1.2.3" fails AllDigits on its fraction. ".5" reads
    // as 0.5 s and "5." as 5 s; "." alone is refused.
    const size_t separator = text.find_first_of(".,");
    const std::string_view whole = text.substr(0, separator);
    const std::string_view fraction =
        separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1);
    if (separator != std::string_view::npos && !fraction.empty() && !AllDigits(fraction))
        return std::nullopt;
    if (whole.empty() && fraction.empty())
        return std::nullopt;
    std::optional<uint64_t> seconds = whole.empty() ? std::optional<uint64_t>(0) : Whole(whole);
    if (!seconds)
        return std::nullopt;
    uint64_t us = *seconds * kSecondUs;
    uint64_t scale = kSecondUs / 10;
    // Each fraction digit adds digit times scale, with scale falling from 100000 to 1. "2.5" gives
    // 2,000,000 + 500,000. A seventh digit only rounds: "0.0000005" becomes 1 us, and later digits
    // are ignored.
    for (size_t i = 0; i < fraction.size(); ++i) {
        const uint64_t digit = static_cast<uint64_t>(fraction[i] - '0');
        if (scale == 0) {
            if (digit >= 5)
                ++us;
            break;
        }
        us += digit * scale;
        scale /= 10;
    }
    return us;
}

std::string TrimmedSeconds(uint64_t us) {
    std::string text = std::to_string(us / kSecondUs);
    uint64_t fraction = us % kSecondUs;
    if (fraction == 0)
        return text;
    // Adding kSecondUs keeps the fraction's leading zeros, and substr(1) drops the added "1". For
    // 1,000,050 us this gives "000050", trimmed to "00005", so the text is "1.00005".
    std::string digits = std::to_string(fraction + kSecondUs).substr(1);
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    return text + "." + digits;
}

std::string TwoDigits(uint64_t value) {
    return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

std::string ClockText(uint64_t wholeSeconds) {
    return std::to_string(wholeSeconds / 3600) + ":" + TwoDigits(wholeSeconds / 60 % 60) + ":" +
           TwoDigits(wholeSeconds % 60);
}

}  // namespace

std::optional<uint64_t> ExposureUsOfSeconds(double seconds) {
    // Anything above the longest exposure plus a second is refused before llround, so llround only
    // sees values that fit a long long. The exact bounds are checked after rounding: 0.05 s
    // becomes 50,000 us, which is too short.
    if (!std::isfinite(seconds) || seconds < 0 ||
        seconds > static_cast<double>(kLongestExposureUs) / kSecondUs + 1)
        return std::nullopt;
    const auto us = static_cast<uint64_t>(std::llround(seconds * 1e6));
    if (us < kShortestExposureUs || us > kLongestExposureUs)
        return std::nullopt;
    return us;
}

DurationRead ReadDuration(std::string_view text) {
    const std::string_view typed = Trim(text);
    DurationRead read;
    if (typed.empty()) {
        read.error = "Type how long the exposure lasts: seconds (0.1 to 86400) or a time h:mm:ss.";
        return read;
    }
    // The parts of a clock time: hours and minutes whole, minutes and seconds below 60 where a
    // larger unit precedes them.
    std::string_view parts[3];
    size_t count = 0;
    std::string_view rest = typed;
    for (;;) {
        const size_t colon = rest.find(':');
        // A fourth part sets count to 4, which marks too many colons; a single part is plain
        // seconds.
        if (count == 3) {
            count = 4;
            break;
        }
        parts[count++] = rest.substr(0, colon);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    std::optional<uint64_t> us;
    if (count <= 3) {
        us = SecondsUs(parts[count - 1]);
        uint64_t unitUs = 60 * kSecondUs;
        // Each whole part is worth 60 times the unit of the part after it. For "1:30:00" that is 0
        // s, then 30 × 60 s, then 1 × 3600 s, which makes 5400 s.
        for (size_t i = count - 1; us && i-- > 0;) {
            const std::optional<uint64_t> value = Whole(parts[i]);
            // The seconds before a minutes part must be below 60, and with three parts the minutes
            // too. The leading part is unlimited, so "90:00" is 5400 s, while "1:75" and "1:75:00"
            // are refused.
            const bool boundedBelowSixty = i + 1 < count - 1 || us.value() < 60 * kSecondUs;
            if (!value || !boundedBelowSixty || (i > 0 && *value >= 60)) {
                us.reset();
                break;
            }
            us = *us + *value * unitUs;
            unitUs *= 60;
        }
    }
    if (!us) {
        read.error =
            "\"" + std::string(typed) +
            "\" is not a duration. Type seconds (for example 2.5) or a time h:mm:ss (for example 1:30:00).";
        return read;
    }
    if (*us < kShortestExposureUs || *us > kLongestExposureUs) {
        read.error =
            "An exposure lasts from 0.1 s to 24 h (86400 s); \"" + std::string(typed) + "\" is outside that.";
        return read;
    }
    read.us = us;
    return read;
}

std::optional<std::string> ReadSetpoint(std::string_view typed) {
    std::string text;
    // Spaces are dropped anywhere and ',' becomes '.', so "1 2,5" reads as "12.5". Empty input
    // returns an empty string rather than nullopt.
    for (char c : typed)
        if (c != ' ')
            text += c == ',' ? '.' : c;
    if (!text.empty() && (!remote::PlainDecimal(text) || text.front() == '-'))
        return std::nullopt;
    return text;
}

std::string DurationText(uint64_t us) {
    if (us < 60 * kSecondUs)
        return TrimmedSeconds(us) + " s";
    const std::string clock = ClockText(us / kSecondUs);
    const uint64_t fraction = us % kSecondUs;
    // TrimmedSeconds(fraction) gives "0.5", and substr(1) keeps ".5", so 90,500,000 us reads
    // "0:01:30.5 (90.5 s)".
    return (fraction ? clock + TrimmedSeconds(fraction).substr(1) : clock) + " (" + TrimmedSeconds(us) +
           " s)";
}

std::string CountdownText(uint64_t leftUs) {
    // Tenths are truncated, never rounded: 9,850,000 us left shows "0:00:09.8".
    const uint64_t tenths = leftUs / (kSecondUs / 10);
    return ClockText(tenths / 10) + "." + std::to_string(tenths % 10);
}

const char* ExposureEndText(ExposureEnd end) {
    switch (end) {
        case ExposureEnd::Completed:
            return "completed";
        case ExposureEnd::Stopped:
            return "stopped";
        case ExposureEnd::InterlockOpened:
            return "interlock opened";
        case ExposureEnd::HvOffByOperator:
            return "HV OFF by the operator";
        case ExposureEnd::HvOffByRemote:
            return "HV OFF by a remote client";
        case ExposureEnd::DeviceError:
            return "device error";
        case ExposureEnd::ProgramEnded:
            return "program ended";
    }
    return "stopped";
}

std::string ExposureStartLine(uint64_t durationUs, double kv, double ua) {
    return "exposure start: " + DurationText(durationUs) + " at " + record::Fixed(kv, 1) + " kV " +
           record::Fixed(ua, 1) + " uA";
}

std::string ExposureEndLine(ExposureEnd end, uint64_t ranUs, uint64_t durationUs, double kv, double ua) {
    // ranUs is divided by 1e6 to show seconds to three decimals, while the planned length goes
    // through DurationText.
    return std::string("exposure end: ") + ExposureEndText(end) + " after " +
           record::Fixed(static_cast<double>(ranUs) / 1e6, 3) + " s of " + DurationText(durationUs) + " at " +
           record::Fixed(kv, 1) + " kV " + record::Fixed(ua, 1) + " uA";
}

}  // namespace care
