// The values of the process variables as Channel Access carries them: DBR_STRING, DBR_DOUBLE,
// DBR_ENUM and DBR_LONG with one element, in their plain, STS (alarm), TIME (alarm and time
// stamp), GR (display information) and CTRL (control limits too) forms, field by field as
// EPICS clients lay them out, padding fields included. A client may ask for any of those
// types whatever the variable's own; the value is converted as the server would. And the other
// way: a client's written value, in whichever plain type it chose, into the variable's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ca {

enum DbrType : uint16_t {
    kDbrString = 0,
    kDbrShort = 1,
    kDbrFloat = 2,
    kDbrEnum = 3,
    kDbrChar = 4,
    kDbrLong = 5,
    kDbrDouble = 6,
};

// A form's number is the plain type's number plus its offset.
enum class Form : uint16_t { Plain = 0, Sts = 7, Time = 14, Gr = 21, Ctrl = 28 };

inline constexpr uint16_t kLastDbrType = 34;  // DBR_CTRL_DOUBLE
inline constexpr size_t kStringSize = 40;     // a string value, its NUL included
inline constexpr size_t kUnitsSize = 8;
inline constexpr size_t kEnumStates = 16;
inline constexpr size_t kEnumStringSize = 26;

// Alarm status and severity as clients show them.
enum AlarmStatus : int16_t {
    kNoAlarm = 0,
    kHihiAlarm = 3,
    kHighAlarm = 4,
    kLoloAlarm = 5,
    kLowAlarm = 6,
    kStateAlarm = 7,
    kCommAlarm = 9,
    kUdfAlarm = 17
};
enum AlarmSeverity : int16_t { kNoSeverity = 0, kMinor = 1, kMajor = 2, kInvalid = 3 };

// Seconds between the POSIX epoch and the EPICS one (1990-01-01 00:00:00 UTC).
inline constexpr int64_t kEpicsEpochOffsetS = 631152000;

struct TimeStamp {
    uint32_t secondsPastEpoch = 0;  // since 1990-01-01 UTC
    uint32_t nanoseconds = 0;
};
// UTC milliseconds since 1970 in the EPICS epoch; a time before 1990 is the epoch itself.
TimeStamp StampFromUtcMs(int64_t utcMs);

// What a GR or CTRL form tells beside the value. Numbers are kept as doubles and converted
// to the form's own type (LONG forms round them to whole numbers within 32 bits).
struct Display {
    std::string units;
    int16_t precision = 0;
    double displayLow = 0, displayHigh = 0;
    double alarmLow = 0, warningLow = 0, warningHigh = 0, alarmHigh = 0;
    double controlLow = 0, controlHigh = 0;
};

// One process variable's value with all that its forms carry.
struct Value {
    DbrType type = kDbrDouble;        // the variable's own: kDbrString, kDbrDouble, kDbrEnum or kDbrLong
    double number = 0;                // DOUBLE, LONG and ENUM variables
    std::string text;                 // STRING variables
    std::vector<std::string> states;  // ENUM variables: the state strings, at most 16
    int16_t status = kNoAlarm;
    int16_t severity = kNoSeverity;
    TimeStamp stamp;
    Display display;
};

// The plain type of a DBR type number (DBR_TIME_DOUBLE: kDbrDouble) and its form; nullopt for
// numbers beyond DBR_CTRL_DOUBLE.
struct TypeAndForm {
    DbrType type;
    Form form;
};
std::optional<TypeAndForm> Split(uint16_t dbrType);

// Whether the server gives values in this type: the four types above in all five forms.
bool Served(uint16_t dbrType);

// The value's bytes in the DBR type asked for, unpadded (the message encoder pads), or
// nullopt for a type that is not served.
std::optional<std::vector<uint8_t>> EncodeValue(const Value& value, uint16_t dbrType);

// The size of a served type's value (DBR_CTRL_DOUBLE: 88), 0 for others.
size_t ValueSize(uint16_t dbrType);

// The text of a number as a STRING read gives it: fixed with the variable's precision, '.'
// whatever the locale.
std::string NumberText(double number, int precision);

// A written value: a number for DOUBLE, LONG and ENUM variables, a text for STRING ones.
struct Written {
    double number = 0;
    std::string text;
};
// Decodes a WRITE's first element, sent as DBR_STRING, DBR_SHORT, DBR_FLOAT, DBR_ENUM,
// DBR_LONG or DBR_DOUBLE, into the variable's type. A written value that the variable cannot
// hold is refused (nullopt): not a finite number, a fraction or out of range for LONG and ENUM
// (an ENUM also beyond its states when it has any), a text that reads as no number, a count of
// 0 or a payload shorter than one element. A DBR_STRING comes as long as its text is (its NUL
// and padding after it), at most 40 bytes of it are read.
std::optional<Written> DecodeWritten(uint16_t dbrType, uint32_t count, std::span<const uint8_t> payload,
                                     const Value& into);

}  // namespace ca
