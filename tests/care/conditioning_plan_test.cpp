/*
 * Tests for the conditioning plan. They cover the steps each built-in profile gives on each limit
 * set, limits that every step must keep, the choice of profile from idle time, and time-stamp
 * arithmetic. They also cover the duration text and the parser for user profile files. LimitsOf
 * and BuiltIn connect the limit-set table and the built-in profile list to PlanConditioning. Steps
 * flattens a plan into one string, so a whole table row is compared in one check.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "care/conditioning_plan.h"
#include "control/limit_set.h"
#include "tests/support/test_common.h"

namespace {

// The fields are copied in the order the ConditioningLimits initializer expects: kV range, then uA
// range, then the power limit.
care::ConditioningLimits LimitsOf(LimitSet set) {
    const LimitSetValues& v = LimitSetData(set);
    return {v.kvMin, v.kvMax, v.uaMin, v.uaMax, v.setpointPowerLimitMw};
}

const care::ConditioningProfile& BuiltIn(const std::string& name) {
    for (const care::ConditioningProfile& p : care::BuiltInProfiles())
        if (p.name == name)
            return p;
    // Throwing makes a missing or renamed built-in fail the test loudly, where returning a default
    // profile would hide it.
    throw std::runtime_error("no profile " + name);
}

// "kV/uA/hold" of each step, space-separated.
std::string Steps(const std::vector<care::ConditioningStep>& steps) {
    // For example, two steps give "10/5/900 10/40/300". No separator appears before the first step
    // or after the last.
    std::string out;
    for (const care::ConditioningStep& s : steps)
        out += (out.empty() ? "" : " ") + std::to_string(s.kv) + "/" + std::to_string(s.ua) + "/" +
               std::to_string(s.holdS);
    return out;
}

// Expected totals are the sum of the holds. For example, Full on Kv40W4 is 900 + 9 × 300 = 3600.
// The current is raised at half the maximum voltage, 20 kV on the 40 kV set. Quick never raises it
// and has no repeated final step.
TEST(ConditioningPlan, EachProfileOnEachModelFollowsItsTable) {
    struct Case {
        LimitSet set;
        const char* profile;
        const char* steps;
        int seconds;
    };
    // The current at each voltage is the lesser of the ramp's current, the power allowance
    // rounded down to a whole uA, and the maximum.
    const Case cases[] = {
        {LimitSet::Kv40W4, "Full",
         "10/5/900 10/40/300 15/40/300 20/40/300 20/197/300 25/158/300 30/131/300 35/112/300 40/98/300 "
         "40/98/300",
         3600},
        {LimitSet::Kv40W4, "Standard",
         "10/40/120 15/40/120 20/40/120 20/197/120 25/158/120 30/131/120 35/112/120 40/98/120 40/98/120",
         1080},
        {LimitSet::Kv40W4, "Quick", "10/40/60 15/40/60 20/40/60 25/40/60 30/40/60 35/40/60 40/40/60", 420},
        {LimitSet::Kv50W4, "Full",
         "10/5/900 10/40/300 15/40/300 20/40/300 25/40/300 25/158/300 30/131/300 35/112/300 40/98/300 "
         "45/87/300 "
         "50/79/300 50/79/300",
         4200},
        {LimitSet::Kv50W4, "Standard",
         "10/40/120 15/40/120 20/40/120 25/40/120 25/158/120 30/131/120 35/112/120 40/98/120 45/87/120 "
         "50/79/120 "
         "50/79/120",
         1320},
        {LimitSet::Kv50W4, "Quick",
         "10/40/60 15/40/60 20/40/60 25/40/60 30/40/60 35/40/60 40/40/60 45/40/60 50/40/60", 540},
        {LimitSet::Kv50W10, "Full",
         "10/5/900 10/40/300 15/40/300 20/40/300 25/40/300 25/200/300 30/200/300 35/200/300 40/200/300 "
         "45/200/300 "
         "50/199/300 50/199/300",
         4200},
        {LimitSet::Kv50W10, "Standard",
         "10/40/120 15/40/120 20/40/120 25/40/120 25/200/120 30/200/120 35/200/120 40/200/120 45/200/120 "
         "50/199/120 50/199/120",
         1320},
        {LimitSet::Kv50W10, "Quick",
         "10/40/60 15/40/60 20/40/60 25/40/60 30/40/60 35/40/60 40/40/60 45/40/60 50/40/60", 540},
        // Half the maximum is the minimum here: no steps before the current is raised.
        {LimitSet::Kv70W10, "Full",
         "35/10/900 35/28/300 35/143/300 40/143/300 45/143/300 50/143/300 55/143/300 60/143/300 65/143/300 "
         "70/142/300 70/142/300",
         3900},
        {LimitSet::Kv70W10, "Standard",
         "35/28/120 35/143/120 40/143/120 45/143/120 50/143/120 55/143/120 60/143/120 65/143/120 70/142/120 "
         "70/142/120",
         1200},
        {LimitSet::Kv70W10, "Quick",
         "35/28/60 40/28/60 45/28/60 50/28/60 55/28/60 60/28/60 65/28/60 70/28/60", 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " on set " + std::to_string(static_cast<int>(c.set)));
        // Each row compares both the step list and its total, so a wrong hold is caught even when
        // the voltages and currents match.
        const auto steps = care::PlanConditioning(LimitsOf(c.set), BuiltIn(c.profile));
        EXPECT_EQ(Steps(steps), c.steps);
        EXPECT_EQ(care::PlannedSeconds(steps), c.seconds);
    }
}

// The limits checked here hold for every profile and set, not just the tabled ones. Odd adds a 7
// kV step that does not divide the range and a start current of 100 percent.
TEST(ConditioningPlan, EveryStepOfAnyProfileStaysInsideTheModelsLimits) {
    std::vector<care::ConditioningProfile> profiles = care::BuiltInProfiles();
    // Steps that do not divide the way, a high start current, every part present.
    const care::UserProfiles odd = care::ParseUserProfiles(
        "Odd: first=1 start=1 current=100 step_kv=7 step=1 raise=1 final=1\n"
        "Tiny: current=1 step_kv=20 step=0.5\n",
        "p.txt");
    ASSERT_TRUE(odd.errors.empty());
    profiles.insert(profiles.end(), odd.profiles.begin(), odd.profiles.end());
    for (LimitSet set : {LimitSet::Kv40W4, LimitSet::Kv50W4, LimitSet::Kv50W10, LimitSet::Kv70W10}) {
        const LimitSetValues& v = LimitSetData(set);
        for (const care::ConditioningProfile& p : profiles) {
            SCOPED_TRACE(p.name + " on set " + std::to_string(static_cast<int>(set)));
            const auto steps = care::PlanConditioning(LimitsOf(set), p);
            ASSERT_FALSE(steps.empty());
            // The first voltage may differ from the minimum by rounding, but the last must equal
            // the maximum exactly.
            EXPECT_NEAR(steps.front().kv, v.kvMin, 1e-5);
            EXPECT_EQ(steps.back().kv, v.kvMax);  // the ramps land on the maximum exactly
            // lastKv starts at 0, so the first step's rise is checked against its own voltage,
            // which always passes. Each later rise may be at most the profile's step.
            int lastKv = 0;
            for (const care::ConditioningStep& s : steps) {
                EXPECT_GE(s.kv, v.kvMin);
                EXPECT_LE(s.kv, v.kvMax);
                EXPECT_GE(s.ua, v.uaMin);
                EXPECT_LE(s.ua, v.uaMax);
                EXPECT_LE(s.kv * s.ua, v.setpointPowerLimitMw) << s.kv << " kV " << s.ua << " uA";
                EXPECT_GT(s.holdS, 0);
                EXPECT_GE(s.kv, lastKv);  // the voltage never goes down
                EXPECT_LE(s.kv - lastKv, lastKv ? p.stepKv : s.kv);
                lastKv = s.kv;
            }
        }
    }
}

// Idle time of 90 days or more gives Full, 7 days or more Standard, a day or more Quick, and under
// a day no profile at all. An unknown idle time counts as long.
TEST(ConditioningPlan, IdleTimeChoosesTheProfile) {
    const long long day = 24 * 3600;
    const struct {
        std::optional<long long> idle;
        const char* profile;
    } cases[] = {
        {std::nullopt, "Full"},
        {200 * day, "Full"},
        {90 * day, "Full"},
        {90 * day - 1, "Standard"},
        {7 * day, "Standard"},
        {7 * day - 1, "Quick"},
        {day, "Quick"},
        {day - 1, ""},
        {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(care::RecommendedProfile(c.idle), c.profile) << (c.idle ? *c.idle : -1);
}

// Offsets are applied before subtracting. The second pair spans a change from +01:00 to +02:00, so
// the day lasts 23 hours. A later first stamp, an empty stamp, month 13, or a space in place of
// 'T' give no value.
TEST(ConditioningPlan, IdleTimeBetweenStampsAcrossOffsets) {
    // The same instant in two zones, a day across a change of offset, and what is no stamp.
    EXPECT_EQ(care::SecondsBetween("2026-03-09T14:15:03+01:00", "2026-03-09T13:15:03+00:00"), 0);
    EXPECT_EQ(care::SecondsBetween("2026-03-28T12:00:00+01:00", "2026-03-29T12:00:00+02:00"), 23 * 3600);
    // The first stamp is 2026-01-01T04:59:59 in UTC, so the span is 31 + 28 = 59 days.
    EXPECT_EQ(care::SecondsBetween("2025-12-31T23:59:59-05:00", "2026-03-01T04:59:59+00:00"),
              59LL * 24 * 3600);
    EXPECT_EQ(care::SecondsBetween("2026-03-10T00:00:00+01:00", "2026-03-09T00:00:00+01:00"), std::nullopt);
    EXPECT_EQ(care::SecondsBetween("", "2026-03-09T00:00:00+01:00"), std::nullopt);
    EXPECT_EQ(care::SecondsBetween("2026-13-09T00:00:00+01:00", "2026-03-09T00:00:00+01:00"), std::nullopt);
    EXPECT_EQ(care::SecondsBetween("2026-03-09 00:00:00+01:00", "2026-03-09T00:00:00+01:00"), std::nullopt);
}

// From an hour up, seconds are dropped and minutes take two digits: 4259 s shows as 1 h 10 min.
// Below an hour, seconds show only when not zero.
TEST(ConditioningPlan, DurationsAsTheWindowShowsThem) {
    EXPECT_EQ(care::HoldText(3600), "1 h 00 min");
    EXPECT_EQ(care::HoldText(4200 + 59), "1 h 10 min");
    EXPECT_EQ(care::HoldText(750), "12 min 30 s");
    EXPECT_EQ(care::HoldText(120), "2 min");
    EXPECT_EQ(care::HoldText(45), "45 s");
}

TEST(UserProfiles, AGoodFileGivesItsProfiles) {
    // The file mixes a comment, a blank line, a CRLF ending, spaces around the name and colon, and
    // a last line with no newline. None of these may cause an error.
    const care::UserProfiles u = care::ParseUserProfiles(
        "# my profiles\n"
        "\n"
        "Gentle: first=20 start=5 current=10 step_kv=5 step=3 raise=5 final=5\r\n"
        "  Short ramp :step=0.5\n"
        "Wide steps: step_kv=10 step=1.25 current=15",
        "conditioning-profiles.txt");
    EXPECT_TRUE(u.errors.empty()) << u.errors.front();
    ASSERT_EQ(u.profiles.size(), 3u);
    const care::ConditioningProfile& g = u.profiles[0];
    EXPECT_EQ(g.name, "Gentle");
    // Holds are written in minutes and stored in seconds: first=20 gives 1200, and step=1.25 gives
    // 75.
    EXPECT_EQ(g.firstHoldS, 1200);
    EXPECT_EQ(g.startHoldS, 300);
    EXPECT_EQ(g.startCurrentPercent, 10);
    EXPECT_EQ(g.stepKv, 5);
    EXPECT_EQ(g.stepHoldS, 180);
    EXPECT_EQ(g.raiseHoldS, 300);
    EXPECT_EQ(g.finalHoldS, 300);
    // Unset parts are left out, with the built-ins' step and start current.
    const care::ConditioningProfile& s = u.profiles[1];
    EXPECT_EQ(s.name, "Short ramp");
    EXPECT_EQ(s.stepHoldS, 30);
    // Holds that are not given stay at zero. The step size and start current take the defaults of
    // 5 kV and 20 percent.
    EXPECT_EQ(s.firstHoldS + s.startHoldS + s.raiseHoldS + s.finalHoldS, 0);
    EXPECT_EQ(s.stepKv, 5);
    EXPECT_EQ(s.startCurrentPercent, 20);
    EXPECT_EQ(u.profiles[2].stepHoldS, 75);
    EXPECT_EQ(u.profiles[2].stepKv, 10);
}

TEST(UserProfiles, EachBadLineIsNamedWithWhatIsWrong) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"Gentle step=3", "expected \"name: step=minutes ...\", found no ':' after a name"},
        {": step=3", "the profile has no name before ':'"},
        {"A name that goes on and on well past forty characters: step=3",
         "the name \"A name that goes on and on well past forty characters\" is longer than 40 characters"},
        {"G: step 3", "\"step\" is not setting=value"},
        {"G: stepp=3",
         "unknown setting \"stepp\" (known: first, start, current, step_kv, step, raise, final)"},
        {"G: step=3 step=4", "the setting \"step\" is given twice"},
        {"G: step=three", "step=three: \"three\" is not a number"},
        {"G: step=-3", "step=-3: \"-3\" is not a number"},
        {"G: step=", "step=: \"\" is not a number"},
        {"G: step=2,5", "step=2,5: write the decimal point as '.', not ','"},
        {"G: step=0", "step=0 is out of range: from 0.1 to 600 minutes"},
        {"G: step=3 final=601", "final=601 is out of range: from 0 to 600 minutes"},
        {"G: step=3 current=0", "current=0 is out of range: from 1 to 100 percent"},
        {"G: step=3 step_kv=2.5", "step_kv=2.5 is out of range: a whole number from 1 to 20 kV"},
        {"G: first=10", "step= is missing: the minutes each voltage step is held"},
        {"Quick: step=1", "\"Quick\" is the name of a built-in profile"},
    };
    for (const auto& c : cases) {
        const care::UserProfiles u = care::ParseUserProfiles(std::string("# header\n") + c.line, "/d/p.txt");
        EXPECT_TRUE(u.profiles.empty()) << c.line;
        // Each bad line must give exactly one message and no profile, so one fault never hides
        // another.
        ASSERT_EQ(u.errors.size(), 1u) << c.line;
        EXPECT_EQ(u.errors[0], std::string("/d/p.txt, line 2: ") + c.message);
    }
    // A name given twice: the first stands, the second is named with where the first is.
    const care::UserProfiles twice = care::ParseUserProfiles("A: step=1\nB: step=2\nA: step=3\n", "p.txt");
    ASSERT_EQ(twice.profiles.size(), 2u);
    // stepHoldS of 60 shows that the first A, with step=1, was kept.
    EXPECT_EQ(twice.profiles[0].stepHoldS, 60);
    EXPECT_EQ(twice.errors, std::vector<std::string>{"p.txt, line 3: \"A\" is already defined on line 1"});
}

TEST(UserProfiles, TheDesktopsDecimalCommaChangesNothing) {
    if (!UseDecimalCommaLocale())
        GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef)";
    const care::UserProfiles u =
        care::ParseUserProfiles("G: step=1.5 step_kv=2.5\nH: step=2,5\nI: step=0\nJ: step=1.5\n", "p.txt");
    const std::string duration = care::HoldText(750);
    // The locale is reset before any ASSERT can return early, so later tests always run with "C".
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(u.errors, (std::vector<std::string>{
                            "p.txt, line 1: step_kv=2.5 is out of range: a whole number from 1 to 20 kV",
                            "p.txt, line 2: step=2,5: write the decimal point as '.', not ','",
                            "p.txt, line 3: step=0 is out of range: from 0.1 to 600 minutes"}));
    ASSERT_EQ(u.profiles.size(), 1u);
    EXPECT_EQ(u.profiles[0].stepHoldS, 90);
    EXPECT_EQ(duration, "12 min 30 s");
}

}  // namespace
