// Values as Channel Access carries them, written out by hand from the documented structure
// layouts: status and severity, the time stamp in the 1990 epoch, the padding fields of the
// DOUBLE and TIME_ENUM forms, units in 8 bytes, limits from the upper display limit down, the
// enum's 16 state strings of 26 bytes. And written values taken into a variable's type.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clients/epics/ca_message.h"
#include "clients/epics/ca_value.h"
#include "tests/epics/ca_test_bytes.h"
#include "tests/support/test_common.h"

namespace {

using ca_test::Hex;
using ca_test::Text;
using ca_test::ToHex;

// A setpoint as the server shows it: 30.5 kV, a MINOR HIGH alarm, units and all its limits,
// each a double that is easy to write out by hand.
ca::Value Volts() {
    // The stamp's 0x12345678 seconds and 1,000,000 ns (0x000f4240) are the bytes of kStamp. The
    // limits are round numbers whose doubles are short in hex.
    ca::Value v;
    v.type = ca::kDbrDouble;
    v.number = 30.5;
    v.status = ca::kHighAlarm;
    v.severity = ca::kMinor;
    v.stamp = {0x12345678, 1'000'000};
    v.display.units = "kV";
    v.display.precision = 2;
    v.display.displayLow = 0;
    v.display.displayHigh = 40;
    v.display.alarmLow = 2;
    v.display.warningLow = 5;
    v.display.warningHigh = 35;
    v.display.alarmHigh = 38;
    v.display.controlLow = 10;
    v.display.controlHigh = 40;
    return v;
}

// Status and severity are left at their defaults and encode as "0000 0000"; value 1 is the state
// "On".
ca::Value HighVoltage() {
    ca::Value v;
    v.type = ca::kDbrEnum;
    v.number = 1;
    v.states = {"Off", "On"};
    v.stamp = {0x12345678, 1'000'000};
    return v;
}

// kCommAlarm and kInvalid show in the encoded forms as 0009 and 0003.
ca::Value Status() {
    ca::Value v;
    v.type = ca::kDbrString;
    v.text = "Ready";
    v.status = ca::kCommAlarm;
    v.severity = ca::kInvalid;
    v.stamp = {0x12345678, 1'000'000};
    return v;
}

struct Read {
    const char* what;
    ca::Value value;
    uint16_t type;
    std::string expected;
    size_t size;
};

// Status 4 and severity 1 come from kHighAlarm and kMinor in Volts().
const std::string kAlarm = "0004 0001 ";
const std::string kStamp = "12345678 000f4240 ";
// 40, 0, 38, 35, 5, 2 as doubles: display high and low, alarm high, warning high and low,
// alarm low.
const std::string kDoubleLimits =
    "4044000000000000 0000000000000000 4043000000000000 4041800000000000 4014000000000000 4000000000000000 ";
// The same limits as longs: 0x28 = 40, 0x26 = 38 and 0x23 = 35.
const std::string kLongLimits = "00000028 00000000 00000026 00000023 00000005 00000002 ";

// Sixteen fields of 26 bytes each; only the first two hold names.
std::string States() {
    std::string s = Text("Off", 26) + Text("On", 26);
    for (int i = 2; i < 16; ++i)
        s += Text("", 26);
    return s;
}

// The sizes add up field by field. GR_DOUBLE is 4 + 2 + 2 + 8 + 6 × 8 + 8 = 72, and CTRL_DOUBLE
// adds two limits to make 88. GR_ENUM is 4 + 2 + 16 × 26 + 2 = 424.
TEST(CaValues, EachServedTypeHasItsDocumentedLayout) {
    const std::vector<Read> cases = {
        {"DOUBLE", Volts(), 6, "403e800000000000", 8},
        {"STS_DOUBLE: status, severity, 4 bytes of padding", Volts(), 13,
         kAlarm + "00000000 403e800000000000", 16},
        {"TIME_DOUBLE", Volts(), 20, kAlarm + kStamp + "00000000 403e800000000000", 24},
        {"GR_DOUBLE: precision, padding, units, six limits", Volts(), 27,
         kAlarm + "0002 0000 " + Text("kV", 8) + kDoubleLimits + "403e800000000000", 72},
        {"CTRL_DOUBLE: and the control limits, 40 and 10", Volts(), 34,
         kAlarm + "0002 0000 " + Text("kV", 8) + kDoubleLimits +
             "4044000000000000 4024000000000000 403e800000000000",
         88},
        // A double read as LONG: 30.5 cut to 30, limits as whole numbers, no precision field.
        {"LONG", Volts(), 5, "0000001e", 4},
        {"STS_LONG", Volts(), 12, kAlarm + "0000001e", 8},
        {"TIME_LONG", Volts(), 19, kAlarm + kStamp + "0000001e", 16},
        {"GR_LONG", Volts(), 26, kAlarm + Text("kV", 8) + kLongLimits + "0000001e", 40},
        {"CTRL_LONG", Volts(), 33, kAlarm + Text("kV", 8) + kLongLimits + "00000028 0000000a 0000001e", 48},
        // A double read as STRING: fixed with its precision.
        {"STRING", Volts(), 0, Text("30.50", 40), 40},
        {"STS_STRING", Volts(), 7, kAlarm + Text("30.50", 40), 44},
        {"TIME_STRING", Volts(), 14, kAlarm + kStamp + Text("30.50", 40), 52},
        {"GR_STRING is STS_STRING", Volts(), 21, kAlarm + Text("30.50", 40), 44},
        {"CTRL_STRING is STS_STRING", Volts(), 28, kAlarm + Text("30.50", 40), 44},
        {"ENUM", HighVoltage(), 3, "0001", 2},
        {"STS_ENUM", HighVoltage(), 10, "0000 0000 0001", 6},
        {"TIME_ENUM: 2 bytes of padding before the value", HighVoltage(), 17,
         "0000 0000 " + kStamp + "0000 0001", 16},
        {"GR_ENUM: the number of states and 16 of 26 bytes", HighVoltage(), 24,
         "0000 0000 0002 " + States() + "0001", 424},
        {"CTRL_ENUM", HighVoltage(), 31, "0000 0000 0002 " + States() + "0001", 424},
        {"an enum read as STRING is its state", HighVoltage(), 0, Text("On", 40), 40},
        {"an enum read as DOUBLE", HighVoltage(), 6, "3ff0000000000000", 8},
        {"a double read as CTRL_ENUM has no states", Volts(), 31,
         kAlarm + "0000 " + std::string(16 * 26 * 2, '0') + "001e", 424},
        {"STRING", Status(), 0, Text("Ready", 40), 40},
        {"TIME_STRING", Status(), 14, "0009 0003 " + kStamp + Text("Ready", 40), 52},
        {"CTRL_STRING", Status(), 28, "0009 0003 " + Text("Ready", 40), 44},
        {"a text that is no number reads as 0", Status(), 6, "0000000000000000", 8},
    };
    for (const Read& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = ca::EncodeValue(c.value, c.type);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(ToHex(*bytes), ToHex(Hex(c.expected)));
        EXPECT_EQ(bytes->size(), c.size);
        // ValueSize gives the same byte count without a value.
        EXPECT_EQ(ca::ValueSize(c.type), c.size);
    }
}

// Every type that is not served is refused three ways: Served is false, EncodeValue gives nothing
// and ValueSize is 0.
TEST(CaValues, TypesBeyondTheServedOnesAreRefused) {
    // SHORT, FLOAT and CHAR in every form, and what lies beyond CTRL_DOUBLE.
    for (uint16_t type : {1, 2, 4, 8, 9, 11, 15, 16, 18, 22, 23, 25, 29, 30, 32, 35, 38, 0xFFFF}) {
        EXPECT_FALSE(ca::Served(type)) << type;
        EXPECT_FALSE(ca::EncodeValue(Volts(), type)) << type;
        EXPECT_EQ(ca::ValueSize(type), 0u) << type;
    }
}

TEST(CaValues, TextsAreCutToLeaveTheirNulAndLimitsHeldWithinALong) {
    ca::Value v = Status();
    v.text = std::string(50, 'x');
    // Fifty letters are cut to 39, so the NUL fits in the 40-byte field.
    EXPECT_EQ(ToHex(*ca::EncodeValue(v, 0)), ToHex(Hex(Text(std::string(39, 'x'), 40))));
    ca::Value wide = Volts();
    // Read as GR_LONG, NaN becomes 0. ±1e12 is clamped to 0x7fffffff and 0x80000000, and the units
    // keep 7 letters and a NUL.
    wide.number = NAN;
    wide.display.units = "kilovolts";  // 9 letters: 7 and the NUL
    wide.display.displayHigh = 1e12;
    wide.display.displayLow = -1e12;
    EXPECT_EQ(ToHex(*ca::EncodeValue(wide, 26)),
              ToHex(Hex(kAlarm + Text("kilovol", 8) +
                        "7fffffff 80000000 00000026 00000023 00000005 00000002 00000000")));
    ca::Value states = HighVoltage();
    states.states.assign(17, std::string(30, 's'));
    const auto bytes = *ca::EncodeValue(states, 31);
    // At hex offset 8, just after status and severity, the state count is 16 (0x0010). Each
    // 30-letter name is cut to 25 and a NUL.
    EXPECT_EQ(ToHex(bytes).substr(8, 4), "0010") << "at most 16 states";
    EXPECT_EQ(ToHex(bytes).substr(12, 52), ToHex(Hex(Text(std::string(25, 's'), 26))));
}

// The 1990 epoch is 631152000 seconds after 1970. So 631152001500 ms gives 1 s and 500,000,000 ns,
// and times before 1990 give 0 and 0.
TEST(CaValues, TimeStampsCountFrom1990) {
    struct Case {
        int64_t utcMs;
        uint32_t seconds, nanoseconds;
    };
    const std::vector<Case> cases = {
        {631152000000, 0, 0},
        {631152001500, 1, 500'000'000},
        {1797206400250, 1797206400 - 631152000, 250'000'000},  // 2026-12-14 00:00:00.250
        {0, 0, 0},                                             // before 1990: the epoch
        {-5, 0, 0},
    };
    for (const Case& c : cases) {
        const ca::TimeStamp t = ca::StampFromUtcMs(c.utcMs);
        EXPECT_EQ(t.secondsPastEpoch, c.seconds) << c.utcMs;
        EXPECT_EQ(t.nanoseconds, c.nanoseconds) << c.utcMs;
    }
}

TEST(CaValues, NumbersReadAsTextKeepTheirPointUnderADecimalComma) {
    // The checks run whether or not a decimal-comma locale could be set, and the skip only reports
    // the case that was not covered.
    const bool comma = UseDecimalCommaLocale();
    EXPECT_EQ(ToHex(*ca::EncodeValue(Volts(), 0)), ToHex(Hex(Text("30.50", 40))));
    const auto written = ca::DecodeWritten(0, 1, Hex(Text("12.25", 40)), Volts());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->number, 12.25);
    EXPECT_FALSE(ca::DecodeWritten(0, 1, Hex(Text("12,25", 40)), Volts()));
    if (!comma)
        GTEST_SKIP() << "no decimal-comma locale here; checked in the C locale only";
}

// An empty expected value means the write is refused; the count defaults to one element.
struct Write {
    const char* what;
    uint16_t type;
    std::string payload;
    std::optional<double> expected;
    uint32_t count = 1;
};

// ASSERT_EQ returns from this helper, so the first case that is taken or refused wrongly ends the
// list.
void ExpectWrites(const std::vector<Write>& cases, const ca::Value& into) {
    for (const Write& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = ca::DecodeWritten(c.type, c.count, Hex(c.payload), into);
        ASSERT_EQ(w.has_value(), c.expected.has_value());
        if (w) {
            EXPECT_EQ(w->number, *c.expected);
        }
    }
}

// For a double, FLOAT 0x41f40000 is 30.5. A 40-digit text with no NUL is taken whole. NaN,
// infinities, exponents, empty text, short payloads, a count of 0, CHAR and the STS forms are
// refused.
TEST(CaValues, WrittenValuesAreTakenIntoTheVariablesTypeOrRefused) {
    const std::vector<Write> toDouble = {
        {"DOUBLE", 6, "403e800000000000", 30.5},
        {"FLOAT", 2, "41f40000", 30.5},
        {"LONG", 5, "0000001e", 30},
        {"SHORT, negative", 1, "fffe", -2},
        {"ENUM", 3, "0001", 1},
        {"STRING", 0, Text("30.5", 40), 30.5},
        {"a text that fills its field", 0, Text(std::string(40, '1'), 40),
         1111111111111111111111111111111111111111.0},
        {"NaN", 6, "7ff8000000000000", std::nullopt},
        {"infinity", 6, "7ff0000000000000", std::nullopt},
        {"float infinity", 2, "7f800000", std::nullopt},
        {"an exponent", 0, Text("3e1", 40), std::nullopt},
        {"an empty text", 0, Text("", 40), std::nullopt},
        {"nan as text", 0, Text("nan", 40), std::nullopt},
        {"a short payload", 6, "403e8000", std::nullopt},
        {"no element", 6, "403e800000000000", std::nullopt, 0},
        {"CHAR", 4, "01", std::nullopt},
        {"an STS form", 13, "0000 0000 00000000 403e800000000000", std::nullopt},
    };
    ExpectWrites(toDouble, Volts());
    // For an enum, a name must match in case. A number, whether text or double, must be whole, at
    // least 0 and below the number of states; -0.0 counts as 0.
    const std::vector<Write> toEnum = {
        {"ENUM", 3, "0001", 1},
        {"a state's name", 0, Text("On", 40), 1},
        // As a client sends one string: its length, the NUL and the padding only.
        {"a state's name, short", 0, "4f6e000000000000", 1},
        {"a short text without its NUL", 0, "4f6e", 1},
        {"no text at all", 0, "", std::nullopt},
        {"the other", 0, Text("Off", 40), 0},
        {"its number as text", 0, Text("1", 40), 1},
        {"a whole DOUBLE", 6, "3ff0000000000000", 1},
        {"beyond the states", 3, "0002", std::nullopt},
        {"a name in another case", 0, Text("on", 40), std::nullopt},
        {"a fraction", 6, "3fe0000000000000", std::nullopt},
        {"a negative SHORT", 1, "ffff", std::nullopt},
        {"a negative zero is zero", 6, "8000000000000000", 0},
    };
    ExpectWrites(toEnum, HighVoltage());
    ca::Value counter;
    counter.type = ca::kDbrLong;
    // A LONG takes -2147483647, refuses 2^31 = 2147483648, and refuses the fraction 1.5 (float
    // 0x3fc00000).
    ExpectWrites({{"the lowest but one LONG", 6, "c1dfffffffc00000", -2147483647.0},
                  {"2^31 is beyond a LONG", 6, "41e0000000000000", std::nullopt},
                  {"a fraction", 2, "3fc00000", std::nullopt}},
                 counter);
    // A number written into a string variable becomes its shortest text, "30.5".
    const auto text = ca::DecodeWritten(6, 1, Hex("403e800000000000"), Status());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "30.5");
    // Forty-five letters in a 48-byte field are cut to 39, the same as a text that is read.
    EXPECT_EQ(ca::DecodeWritten(0, 1, Hex(Text(std::string(45, 'y'), 48)), Status())->text,
              std::string(39, 'y'));
}

}  // namespace
