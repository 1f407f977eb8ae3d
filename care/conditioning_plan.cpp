#include "care/conditioning_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/c_numbers.h"

namespace care {

namespace {

constexpr long long kDayS = 24 * 60 * 60;

// The dialog's minima sit just below the whole number and its maxima on it; the edits take
// whole units, so the plan stays on the whole numbers inside.
constexpr double kWholeSlack = 1e-4;

int WholeAtLeast(double value) {
    return static_cast<int>(std::ceil(value - kWholeSlack));
}

int WholeAtMost(double value) {
    return static_cast<int>(std::floor(value + kWholeSlack));
}

// The most current the model allows at kv: its maximum or what the power cap leaves,
// whichever is less, and never below its minimum.
int AllowedUa(const ConditioningLimits& limits, int kv, int target) {
    const int uaMin = WholeAtLeast(limits.uaMin);
    const int uaMax = WholeAtMost(limits.uaMax);
    const int byPower = static_cast<int>(std::floor(limits.powerLimitMw / kv + 1e-9));
    return std::max(uaMin, std::min({target, byPower, uaMax}));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// "2026-03-09T14:15:03+01:00" as seconds since the epoch in UTC.
std::optional<long long> EpochSeconds(std::string_view iso) {
    if (iso.size() != 25)
        return std::nullopt;
    auto digits = [&](size_t at, size_t n) -> int {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (iso[i] < '0' || iso[i] > '9')
                return -1;
            v = v * 10 + (iso[i] - '0');
        }
        return v;
    };
    if (iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':' ||
        (iso[19] != '+' && iso[19] != '-') || iso[22] != ':')
        return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    const int offH = digits(20, 2), offM = digits(23, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || offH < 0 || offM < 0)
        return std::nullopt;
    const long long offset = (offH * 3600LL + offM * 60LL) * (iso[19] == '-' ? -1 : 1);
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDayS +
           hour * 3600LL + minute * 60LL + second - offset;
}

}  // namespace

const char* ConditioningEndWord(ConditioningEnd end) {
    switch (end) {
        case ConditioningEnd::Done:
            return "DONE";
        case ConditioningEnd::Stopped:
            return "STOPPED";
        case ConditioningEnd::Failed:
            return "FAILED";
    }
    return "FAILED";
}

const std::vector<ConditioningProfile>& BuiltInProfiles() {
    // Full: a tube that stood for months may have gassed up; a long first hold at the
    // gentlest load gives the getter time before any current flows to speak of.
    // Standard: weeks of standing; the same climb in shorter steps, without that first hold.
    // Quick: days of standing; the voltage climbs alone, at the low start current all the
    // way, since the tube has not been idle long enough to need full power at the end.
    static const std::vector<ConditioningProfile> profiles = {
        {.name = "Full",
         .firstHoldS = 15 * 60,
         .startHoldS = 5 * 60,
         .stepHoldS = 5 * 60,
         .raiseHoldS = 5 * 60,
         .finalHoldS = 5 * 60},
        {.name = "Standard",
         .startHoldS = 2 * 60,
         .stepHoldS = 2 * 60,
         .raiseHoldS = 2 * 60,
         .finalHoldS = 2 * 60},
        {.name = "Quick", .startHoldS = 60, .stepHoldS = 60},
    };
    return profiles;
}

std::vector<ConditioningStep> PlanConditioning(const ConditioningLimits& limits,
                                               const ConditioningProfile& profile) {
    std::vector<ConditioningStep> steps;
    const int kvMin = WholeAtLeast(limits.kvMin);
    const int kvMax = WholeAtMost(limits.kvMax);
    const int uaMin = WholeAtLeast(limits.uaMin);
    const int uaMax = WholeAtMost(limits.uaMax);
    if (kvMin <= 0 || kvMax < kvMin || uaMax < uaMin || limits.powerLimitMw <= 0)
        return steps;
    const int stepKv = std::max(1, profile.stepKv);

    if (profile.firstHoldS > 0)
        steps.push_back(
            {kvMin, AllowedUa(limits, kvMin, uaMin), profile.firstHoldS, "minimum voltage and current"});

    // The start current in whole uA, rounded down: the gentler side of the percentage.
    int current = static_cast<int>(std::floor(uaMax * profile.startCurrentPercent / 100.0 + 1e-9));
    current = std::max(uaMin, current);
    // The minimum voltage at the start current is the ramp's first step; with no hold of its
    // own it is held as long as each step.
    const int startHold = profile.startHoldS > 0 ? profile.startHoldS : profile.stepHoldS;
    if (startHold > 0)
        steps.push_back(
            {kvMin, AllowedUa(limits, kvMin, current), startHold, "minimum voltage, start current"});

    auto ramp = [&](int from, int to) {
        if (profile.stepHoldS <= 0)
            return;
        for (int kv = from + stepKv; kv < to + stepKv; kv += stepKv) {
            // The last step lands on the target, however the steps divide the way there.
            const int at = std::min(kv, to);
            steps.push_back({at, AllowedUa(limits, at, current), profile.stepHoldS, "voltage step"});
        }
    };

    const int half = std::max(kvMin, WholeAtMost(kvMax / 2.0));
    ramp(kvMin, half);
    if (profile.raiseHoldS > 0) {
        current = AllowedUa(limits, half, uaMax);
        steps.push_back({half, current, profile.raiseHoldS, "current raised to the power allowance"});
    }
    ramp(half, kvMax);
    if (profile.finalHoldS > 0)
        steps.push_back(
            {kvMax, AllowedUa(limits, kvMax, uaMax), profile.finalHoldS, "maximum voltage and power"});
    return steps;
}

int PlannedSeconds(const std::vector<ConditioningStep>& steps) {
    int total = 0;
    for (const ConditioningStep& s : steps)
        total += s.holdS;
    return total;
}

std::string RecommendedProfile(std::optional<long long> idleSeconds) {
    if (!idleSeconds || *idleSeconds >= 90 * kDayS)
        return "Full";
    if (*idleSeconds >= 7 * kDayS)
        return "Standard";
    if (*idleSeconds >= kDayS)
        return "Quick";
    return {};
}

std::optional<long long> SecondsBetween(std::string_view fromIso, std::string_view toIso) {
    const std::optional<long long> from = EpochSeconds(fromIso);
    const std::optional<long long> to = EpochSeconds(toIso);
    if (!from || !to || *to < *from)
        return std::nullopt;
    return *to - *from;
}

std::string HoldText(int seconds) {
    const int h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return Format("%d h %02d min", h, m);
    if (m > 0)
        return s > 0 ? Format("%d min %02d s", m, s) : Format("%d min", m);
    return Format("%d s", s);
}

namespace {

struct Setting {
    const char* key;
    double low, high;
    const char* unit;
};

// Holds in minutes, up to ten hours a part; the step a whole kV, the start current a share of
// the maximum.
constexpr Setting kSettings[] = {
    {"first", 0, 600, "minutes"}, {"start", 0, 600, "minutes"},  {"current", 1, 100, "percent"},
    {"step_kv", 1, 20, "kV"},     {"step", 0.1, 600, "minutes"}, {"raise", 0, 600, "minutes"},
    {"final", 0, 600, "minutes"},
};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Digits with at most one '.' between or after them; no sign, no exponent. Read here, not by
// the C library, so that the desktop's language cannot change what a file means.
std::optional<double> PlainNumber(std::string_view s) {
    double value = 0, scale = 0;
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            digit = true;
            if (scale == 0) {
                value = value * 10 + (c - '0');
            } else {
                value += (c - '0') * scale;
                scale /= 10;
            }
        } else if (c == '.' && scale == 0) {
            scale = 0.1;
        } else {
            return std::nullopt;
        }
        if (value > 1e9)
            return std::nullopt;
    }
    return digit ? std::optional<double>(value) : std::nullopt;
}

std::string Quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

std::string KnownSettings() {
    std::string known;
    for (const Setting& s : kSettings)
        known += (known.empty() ? "" : ", ") + std::string(s.key);
    return known;
}

// The line's profile, or the reason it is not one.
std::optional<ConditioningProfile> ParseLine(std::string_view line, std::string& error) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        error = "expected \"name: step=minutes ...\", found no ':' after a name";
        return std::nullopt;
    }
    const std::string_view name = Trim(line.substr(0, colon));
    if (name.empty()) {
        error = "the profile has no name before ':'";
        return std::nullopt;
    }
    if (name.size() > 40) {
        error = "the name " + Quoted(name) + " is longer than 40 characters";
        return std::nullopt;
    }
    ConditioningProfile p;
    p.name = std::string(name);
    std::set<std::string> seen;
    std::string_view rest = line.substr(colon + 1);
    while (true) {
        rest = Trim(rest);
        if (rest.empty())
            break;
        const size_t end = rest.find_first_of(" \t");
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = Quoted(item) + " is not setting=value";
            return std::nullopt;
        }
        const std::string key(item.substr(0, eq));
        const std::string_view text = item.substr(eq + 1);
        const Setting* setting = nullptr;
        for (const Setting& s : kSettings)
            if (key == s.key)
                setting = &s;
        if (!setting) {
            error = "unknown setting " + Quoted(key) + " (known: " + KnownSettings() + ")";
            return std::nullopt;
        }
        if (!seen.insert(key).second) {
            error = "the setting " + Quoted(key) + " is given twice";
            return std::nullopt;
        }
        const std::optional<double> value = PlainNumber(text);
        if (!value) {
            // A decimal comma, as a desktop in many languages writes it: say so, not just "no number".
            std::string dotted(text);
            const size_t comma = dotted.find(',');
            if (comma != std::string::npos)
                dotted[comma] = '.';
            error = comma != std::string::npos && PlainNumber(dotted)
                        ? key + "=" + std::string(text) + ": write the decimal point as '.', not ','"
                        : key + "=" + std::string(text) + ": " + Quoted(text) + " is not a number";
            return std::nullopt;
        }
        const bool whole = std::string_view(setting->unit) == "kV";
        if (*value < setting->low || *value > setting->high || (whole && *value != std::floor(*value))) {
            error = key + "=" + std::string(text) + " is out of range: " + (whole ? "a whole number " : "") +
                    Format("from %g to %g ", setting->low, setting->high) + setting->unit;
            return std::nullopt;
        }
        const int seconds = static_cast<int>(std::lround(*value * 60));
        if (key == "first")
            p.firstHoldS = seconds;
        else if (key == "start")
            p.startHoldS = seconds;
        else if (key == "current")
            p.startCurrentPercent = *value;
        else if (key == "step_kv")
            p.stepKv = static_cast<int>(*value);
        else if (key == "step")
            p.stepHoldS = seconds;
        else if (key == "raise")
            p.raiseHoldS = seconds;
        else if (key == "final")
            p.finalHoldS = seconds;
    }
    if (!seen.count("step")) {
        error = "step= is missing: the minutes each voltage step is held";
        return std::nullopt;
    }
    return p;
}

}  // namespace

UserProfiles ParseUserProfiles(std::string_view text, const std::string& fileName) {
    UserProfiles out;
    std::vector<int> definedOn;
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        std::string error;
        std::optional<ConditioningProfile> p = ParseLine(line, error);
        if (p) {
            for (const ConditioningProfile& b : BuiltInProfiles())
                if (b.name == p->name)
                    error = Quoted(p->name) + " is the name of a built-in profile";
            for (size_t i = 0; i < out.profiles.size() && error.empty(); ++i)
                if (out.profiles[i].name == p->name)
                    error = Quoted(p->name) + " is already defined on line " + std::to_string(definedOn[i]);
        }
        if (!error.empty()) {
            out.errors.push_back(fileName + ", line " + std::to_string(number) + ": " + error);
            continue;
        }
        out.profiles.push_back(std::move(*p));
        definedOn.push_back(number);
    }
    return out;
}

}  // namespace care
