// Conditioning a tube that has stood idle: which profile the idle time calls for, and the
// steps a profile makes of a tube model's limits. Standard C++ only, so that the plans can be
// checked against their tables for every model without a dialog.
//
// A profile brings the voltage up in whole-kV steps from the model's minimum, first at a low
// current, then (after the current is raised to what the power limit allows at half the
// maximum voltage) on up to the maximum. Every value is a whole number, as the dialog's edits
// take them, and every step stays inside the model's limits and below its power cap, so the
// dialog applies each one unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace care {

// The model's limits as the dialog holds them (minima just below the whole number).
struct ConditioningLimits {
    double kvMin = 0;
    double kvMax = 0;
    double uaMin = 0;
    double uaMax = 0;
    double powerLimitMw = 0;  // the setpoint power cap: kV * uA stays at or below it
};

struct ConditioningProfile {
    std::string name;
    // Seconds of each part; 0 leaves a part out.
    int firstHoldS = 0;  // at the minimum voltage and the minimum current
    int startHoldS = 0;  // at the minimum voltage and startCurrentPercent of the maximum current
    double startCurrentPercent = 20;
    int stepKv = 5;
    int stepHoldS = 0;   // each voltage step, up to half the maximum and on to the maximum
    int raiseHoldS = 0;  // at half the maximum, the current raised to the power allowance
    int finalHoldS = 0;  // at the maximum voltage and power
};

struct ConditioningStep {
    int kv = 0;
    int ua = 0;
    int holdS = 0;
    std::string label;
    bool operator==(const ConditioningStep&) const = default;
};

// How a conditioning run ended, in one word for scripts: its last step held (DONE); a stop,
// the operator's Stop or HV OFF, or the operator's No to HV ON (STOPPED); anything else that
// cut it short, the interlock, a device error or an unstable step among them (FAILED).
enum class ConditioningEnd { Done, Stopped, Failed };
const char* ConditioningEndWord(ConditioningEnd end);

// The built-in profiles, longest first: "Full", "Standard", "Quick".
const std::vector<ConditioningProfile>& BuiltInProfiles();

// The steps of a profile on a model, in order.
std::vector<ConditioningStep> PlanConditioning(const ConditioningLimits& limits,
                                               const ConditioningProfile& profile);
int PlannedSeconds(const std::vector<ConditioningStep>& steps);

// The built-in profile that an idle time calls for, by name; empty when the tube was on less
// than a day ago. No idle time known (no record, no HV OFF yet) counts as long idle.
std::string RecommendedProfile(std::optional<long long> idleSeconds);

// Seconds from one "2026-03-09T14:15:03+01:00" stamp to another; none when either is not
// such a stamp or the second lies before the first (a clock set back proves nothing).
std::optional<long long> SecondsBetween(std::string_view fromIso, std::string_view toIso);

// "1 h 05 min", "12 min 30 s", "45 s".
std::string HoldText(int seconds);

// The operator's own profiles: a text file in the data folder, one profile a line,
//   Gentle: first=20 start=5 current=20 step_kv=5 step=3 raise=5 final=5
// with minutes for the holds ('.' as the decimal point, whatever the desktop's language),
// the start current in percent of the maximum and the voltage step in whole kV. Blank lines
// and lines starting with '#' are skipped.
inline constexpr const char* kUserProfilesFileName = "conditioning-profiles.txt";

struct UserProfiles {
    std::vector<ConditioningProfile> profiles;  // the good lines
    // One message for each bad line, naming the file and the line: "<file>, line 3: ...".
    std::vector<std::string> errors;
};
UserProfiles ParseUserProfiles(std::string_view text, const std::string& fileName);

}  // namespace care
