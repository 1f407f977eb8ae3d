// The exposure's durations as the operator and a remote client give them, and the words the
// window and the journal use for them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "care/exposure_plan.h"

namespace {

using care::ReadDuration;

// Each accepted text must give its microseconds and an empty error. A comma reads as the decimal
// point, and surrounding spaces are ignored. Colons split hours, minutes and seconds, so "2:05,5"
// is 2 minutes plus 5.5 s, which is 125'500'000 us.
TEST(ExposureDuration, TypedTextsReadAsTheirMicroseconds) {
    struct Case {
        const char* typed;
        uint64_t us;
    };
    // Fractions finer than a microsecond round to the nearest one: 0.1000004 s gives 100'000 us
    // and 0.1000005 s gives 100'001. Both ends of the range, 0.1 s and 24 h, are accepted.
    const Case cases[] = {
        {"0.1", 100'000},
        {"0,1", 100'000},
        {" 2.5 ", 2'500'000},
        {"90", 90'000'000},
        {".5", 500'000},
        {"3.", 3'000'000},
        {"0.1000004", 100'000},
        {"0.1000005", 100'001},
        {"1:30", 90'000'000},
        {"2:05,5", 125'500'000},
        {"1:00:00", 3'600'000'000},
        {"24:00:00", 86'400'000'000},
        {"86400", 86'400'000'000},
        {"0:00:00.1", 100'000},
        {"90:00", 5'400'000'000},
    };
    for (const Case& c : cases) {
        const care::DurationRead read = ReadDuration(c.typed);
        EXPECT_EQ(read.us, c.us) << '"' << c.typed << "\": " << read.error;
        EXPECT_TRUE(read.error.empty()) << c.typed;
    }
}

// A refusal leaves us at zero and names its reason. Too short or too long gives the range text;
// this includes "0,0999994", which rounds to 99'999 us, and "24:00:01". Malformed text is "not a
// duration": a minute or second field of 60 or more, an empty field, an exponent, a sign, a unit,
// or 9999999999.
TEST(ExposureDuration, RefusedTextsSayWhy) {
    struct Case {
        const char* typed;
        const char* says;
    };
    const Case cases[] = {
        {"", "Type how long the exposure lasts"},
        {"   ", "Type how long the exposure lasts"},
        {"0.09", "from 0.1 s to 24 h"},
        {"0,0999994", "from 0.1 s to 24 h"},
        {"0", "from 0.1 s to 24 h"},
        {"86400.000001", "from 0.1 s to 24 h"},
        {"24:00:01", "from 0.1 s to 24 h"},
        {"9999999999", "is not a duration"},
        {"abc", "is not a duration"},
        {"1e3", "is not a duration"},
        {"-5", "is not a duration"},
        {"1.5.2", "is not a duration"},
        {"1,5,2", "is not a duration"},
        {"1:60", "is not a duration"},
        {"1:75:00", "is not a duration"},
        {"1::00", "is not a duration"},
        {"1:00:00:00", "is not a duration"},
        {"1.5:00", "is not a duration"},
        {"10 s", "is not a duration"},
        {",", "is not a duration"},
    };
    for (const Case& c : cases) {
        const care::DurationRead read = ReadDuration(c.typed);
        EXPECT_FALSE(read.us) << '"' << c.typed << '"';
        EXPECT_NE(read.error.find(c.says), std::string::npos) << '"' << c.typed << "\": " << read.error;
    }
}

// Seconds given as a number keep the same 0.1 s to 24 h bounds. Anything outside them, NaN and
// infinity included, yields a false value rather than a count.
TEST(ExposureDuration, SecondsFromARemoteClientKeepTheSameBounds) {
    EXPECT_EQ(care::ExposureUsOfSeconds(0.1), 100'000u);
    EXPECT_EQ(care::ExposureUsOfSeconds(86400), 86'400'000'000u);
    EXPECT_EQ(care::ExposureUsOfSeconds(2.5), 2'500'000u);
    for (double refused :
         {0.0999, 0.0, -1.0, 86400.001, 1e300, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(care::ExposureUsOfSeconds(refused)) << refused;
}

// Setpoints are checked and normalised as text, not converted to numbers. A comma becomes a point,
// spaces are trimmed, and a leading "+" or "." stays as typed. Blank text passes as empty, while a
// minus, an exponent, a letter, a second comma or a unit gives nullopt.
TEST(ExposureSetpoint, TypedWithPointOrCommaReachesTheDialogWithAPoint) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"30", "30"},
        {"30,5", "30.5"},
        {" 30.5 ", "30.5"},
        {"+30", "+30"},
        {".5", ".5"},
        {"", ""},
        {"  ", ""},
        {"-5", std::nullopt},
        {"3O", std::nullopt},
        {"1e3", std::nullopt},
        {"30,5,1", std::nullopt},
        {"nan", std::nullopt},
        {"30 kV", std::nullopt},
    };
    for (const auto& [typed, handed] : cases)
        EXPECT_EQ(care::ReadSetpoint(typed), handed) << '"' << typed << '"';
}

// Durations under a minute show as seconds with up to six decimals. Longer ones show as h:mm:ss
// with the seconds in brackets, and a fraction is added only when present.
TEST(ExposureTexts, DurationsCountdownsAndJournalLines) {
    EXPECT_EQ(care::DurationText(200'000), "0.2 s");
    EXPECT_EQ(care::DurationText(59'999'999), "59.999999 s");
    EXPECT_EQ(care::DurationText(90'000'000), "0:01:30 (90 s)");
    EXPECT_EQ(care::DurationText(86'400'000'000), "24:00:00 (86400 s)");
    EXPECT_EQ(care::DurationText(3'600'500'000), "1:00:00.5 (3600.5 s)");
    // Never more than is left: the last tenth shows as zero.
    EXPECT_EQ(care::CountdownText(9'899'999), "0:00:09.8");
    EXPECT_EQ(care::CountdownText(99'999), "0:00:00.0");
    EXPECT_EQ(care::CountdownText(86'400'000'000), "24:00:00.0");
    // Journal lines give kV and uA with one decimal. An end line gives the elapsed time with three
    // decimals, so 4'123'456 us reads 4.123 s, and then the planned length in DurationText's
    // words.
    EXPECT_EQ(care::ExposureStartLine(10'000'000, 30, 100), "exposure start: 10 s at 30.0 kV 100.0 uA");
    EXPECT_EQ(care::ExposureEndLine(care::ExposureEnd::InterlockOpened, 4'123'456, 10'000'000, 30, 100),
              "exposure end: interlock opened after 4.123 s of 10 s at 30.0 kV 100.0 uA");
    EXPECT_EQ(care::ExposureEndLine(care::ExposureEnd::Completed, 600'012'000, 600'000'000, 45.5, 80),
              "exposure end: completed after 600.012 s of 0:10:00 (600 s) at 45.5 kV 80.0 uA");
}

}  // namespace
