/*
 * Encodes a process variable's value into the bytes of a Channel Access DBR type, and decodes a
 * client's written value into the variable's own type. EncodeValue first checks Served, Split
 * turns the type number into a plain type and a form, and one of four Put functions writes the
 * form's alarm and stamp prefix, the type's padding and display fields, and last the value
 * converted by AsNumber or AsText. ValueSize takes the length of an encoded default Value.
 * DecodeWritten reads the first element in the client's type, then converts it for STRING, ENUM,
 * LONG or DOUBLE variables, checking whole numbers and ranges for LONG and ENUM.
 */
#include "clients/epics/ca_value.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clients/epics/ca_bytes.h"
#include "clients/epics/ca_message.h"
#include "platform/c_numbers.h"
#include "remote/protocol.h"

namespace ca {

using namespace bytes;

namespace {

// A number in a whole-number field: as a C cast would take it, held within the field's range
// (NaN as 0), so that a wide display limit reads as the field's end rather than wrapping.
template <typename Int>
Int Whole(double number) {
    // NaN would pass through clamp unchanged, and casting NaN to an integer is undefined.
    if (std::isnan(number))
        return 0;
    constexpr double low = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<Int>::max());
    // For example, Whole<uint16_t>(70000.9) truncates to 70000 and clamps to 65535, and
    // Whole<int32_t>(-3.7) gives -3.
    return static_cast<Int>(std::clamp(std::trunc(number), low, high));
}

// A STRING variable's text is read as a decimal, and text that reads as no number gives 0; other
// variables give their number as it is.
double AsNumber(const Value& v) {
    if (v.type != kDbrString)
        return v.number;
    const std::optional<double> read = remote::PlainDecimal(v.text);
    return read ? *read : 0;
}

// An ENUM index within the states gives the state string, otherwise its digits: 5 with states
// {"Off","On"} gives "5", and a negative number clamps to index 0. LONG and other types give the
// whole number, so 7.9 gives "7".
std::string AsText(const Value& v) {
    switch (v.type) {
        case kDbrString:
            return v.text;
        case kDbrEnum: {
            const uint16_t index = Whole<uint16_t>(v.number);
            if (index < v.states.size())
                return v.states[index];
            return std::to_string(index);
        }
        case kDbrDouble:
            return NumberText(v.number, v.display.precision);
        default:
            return std::to_string(Whole<int32_t>(v.number));
    }
}

// Status, then severity, as 16 bits each; every form except the plain one begins with these.
void PutAlarm(Bytes& out, const Value& v) {
    Put16(out, static_cast<uint16_t>(v.status));
    Put16(out, static_cast<uint16_t>(v.severity));
}

// Seconds past the EPICS epoch, then nanoseconds, as 32 bits each.
void PutStamp(Bytes& out, const Value& v) {
    Put32(out, v.stamp.secondsPastEpoch);
    Put32(out, v.stamp.nanoseconds);
}

// STS, TIME, or the GR and CTRL forms, which begin as STS does.
void PutPrefix(Bytes& out, const Value& v, Form form) {
    if (form == Form::Plain)
        return;
    PutAlarm(out, v);
    if (form == Form::Time)
        PutStamp(out, v);
}

// The limits in the order the GR forms list them; CTRL adds the control limits.
template <typename Put>
void PutLimits(const Display& d, Form form, Put put) {
    put(d.displayHigh);
    put(d.displayLow);
    put(d.alarmHigh);
    put(d.warningHigh);
    put(d.warningLow);
    put(d.alarmLow);
    if (form == Form::Ctrl) {
        put(d.controlHigh);
        put(d.controlLow);
    }
}

void PutString(Bytes& out, const Value& v, Form form) {
    // A string has no display information: its GR and CTRL forms are its STS form.
    PutPrefix(out, v, form);
    PutText(out, AsText(v), kStringSize);
}

void PutEnum(Bytes& out, const Value& v, Form form) {
    // The index is taken before anything is written. A STRING variable's text is read as a
    // decimal, then clamped to 0..65535.
    const uint16_t index = Whole<uint16_t>(AsNumber(v));
    PutPrefix(out, v, form);
    // After the TIME stamp, two zero bytes of padding come before the 16-bit value.
    if (form == Form::Time)
        PutZeros(out, 2);
    // GR and CTRL write the same layout: a count, then 16 slots of kEnumStringSize bytes each,
    // left empty past the count. That is 4 + 2 + 16*26 + 2 = 424 bytes. A non-ENUM variable read
    // as ENUM has no states, so its count is 0.
    if (form == Form::Gr || form == Form::Ctrl) {
        const std::vector<std::string> none;
        const std::vector<std::string>& states = v.type == kDbrEnum ? v.states : none;
        // Capping at kEnumStates keeps the count within the 16 slots.
        const size_t count = std::min(states.size(), kEnumStates);
        Put16(out, static_cast<uint16_t>(count));
        for (size_t i = 0; i < kEnumStates; ++i)
            PutText(out, i < count ? states[i] : std::string(), kEnumStringSize);
    }
    Put16(out, index);
}

void PutLong(Bytes& out, const Value& v, Form form) {
    PutPrefix(out, v, form);
    if (form == Form::Gr || form == Form::Ctrl) {
        PutText(out, v.display.units, kUnitsSize);
        // Each limit becomes a clamped 32-bit whole number, so a display limit of 1e12 reads as
        // 2147483647 and does not wrap.
        PutLimits(v.display, form,
                  [&](double limit) { Put32(out, static_cast<uint32_t>(Whole<int32_t>(limit))); });
    }
    Put32(out, static_cast<uint32_t>(Whole<int32_t>(AsNumber(v))));
}

void PutDoubleValue(Bytes& out, const Value& v, Form form) {
    PutPrefix(out, v, form);
    // STS and TIME put 4 zero bytes before the double. GR and CTRL put precision, 2 zero bytes,
    // units and the limits, so CTRL_DOUBLE is 4 + 4 + 8 + 8*8 + 8 = 88 bytes.
    if (form == Form::Sts || form == Form::Time)
        PutZeros(out, 4);
    if (form == Form::Gr || form == Form::Ctrl) {
        Put16(out, static_cast<uint16_t>(v.display.precision));
        PutZeros(out, 2);
        PutText(out, v.display.units, kUnitsSize);
        PutLimits(v.display, form, [&](double limit) { PutDouble(out, limit); });
    }
    PutDouble(out, AsNumber(v));
}

// The size in bytes of one element of each plain type. It is used only to set the shortest payload
// DecodeWritten accepts, and it gives 0 for a number outside the enum.
size_t PlainSize(DbrType type) {
    switch (type) {
        case kDbrString:
            return kStringSize;
        case kDbrShort:
        case kDbrEnum:
            return 2;
        case kDbrChar:
            return 1;
        case kDbrFloat:
        case kDbrLong:
            return 4;
        case kDbrDouble:
            return 8;
    }
    return 0;
}

// A number written into a whole-number variable: whole and within [low, high].
std::optional<double> WholeWithin(double number, double low, double high) {
    // For example, 2.5 is refused as a fraction, and 3 is refused when the range is [0, 1].
    if (!std::isfinite(number) || number != std::trunc(number) || number < low || number > high)
        return std::nullopt;
    return number;
}

}  // namespace

// The EPICS epoch is 631152000000 ms after 1970, and any time at or before it gives the zero
// stamp. For utcMs = 631152001500, sinceMs is 1500, which gives 1 second and 500000000 ns. Seconds
// are capped at the uint32 maximum.
TimeStamp StampFromUtcMs(int64_t utcMs) {
    const int64_t epochMs = kEpicsEpochOffsetS * 1000;
    if (utcMs <= epochMs)
        return {};
    const int64_t sinceMs = utcMs - epochMs;
    const int64_t seconds = std::min<int64_t>(sinceMs / 1000, std::numeric_limits<uint32_t>::max());
    return {static_cast<uint32_t>(seconds), static_cast<uint32_t>(sinceMs % 1000 * 1'000'000)};
}

std::optional<TypeAndForm> Split(uint16_t dbrType) {
    if (dbrType > kLastDbrType)
        return std::nullopt;
    // The offset is the type number rounded down to a multiple of 7. For example, 20 gives offset
    // 14 (TIME) and type 6 (DOUBLE), and 34 gives offset 28 (CTRL) and type 6.
    const uint16_t offset = dbrType / 7 * 7;
    return TypeAndForm{static_cast<DbrType>(dbrType - offset), static_cast<Form>(offset)};
}

bool Served(uint16_t dbrType) {
    const std::optional<TypeAndForm> split = Split(dbrType);
    if (!split)
        return false;
    // SHORT, FLOAT and CHAR are refused in every form, so 1 (SHORT) and 9 (STS_FLOAT) give false.
    switch (split->type) {
        case kDbrString:
        case kDbrEnum:
        case kDbrLong:
        case kDbrDouble:
            return true;
        default:
            return false;
    }
}

std::optional<std::vector<uint8_t>> EncodeValue(const Value& value, uint16_t dbrType) {
    if (!Served(dbrType))
        return std::nullopt;
    // Split cannot fail once Served has passed.
    const TypeAndForm split = *Split(dbrType);
    Bytes out;
    switch (split.type) {
        case kDbrString:
            PutString(out, value, split.form);
            break;
        case kDbrEnum:
            PutEnum(out, value, split.form);
            break;
        case kDbrLong:
            PutLong(out, value, split.form);
            break;
        // Served leaves only DOUBLE for this branch.
        default:
            PutDoubleValue(out, value, split.form);
            break;
    }
    return out;
}

size_t ValueSize(uint16_t dbrType) {
    // Encoding a default Value gives the layout of the type asked for, and an unserved type gives
    // 0.
    const std::optional<std::vector<uint8_t>> encoded = EncodeValue(Value{}, dbrType);
    return encoded ? encoded->size() : 0;
}

std::string NumberText(double number, int precision) {
    // Precision is held to 0..17, so -2 formats as "%.0f".
    return Format("%.*f", std::clamp(precision, 0, 17), number);
}

std::optional<Written> DecodeWritten(uint16_t dbrType, uint32_t count, std::span<const uint8_t> payload,
                                     const Value& into) {
    // Only the six plain types are accepted for a write. Forms (numbers above DOUBLE), CHAR and an
    // empty count are refused.
    if (count == 0 || dbrType > kDbrDouble || dbrType == kDbrChar)
        return std::nullopt;
    const DbrType type = static_cast<DbrType>(dbrType);
    // Clients send a single string only as long as it is, its NUL and the padding, not in
    // the whole 40 bytes of the field.
    const size_t least = type == kDbrString ? 1 : PlainSize(type);
    if (payload.size() < least)
        return std::nullopt;
    std::optional<double> number;
    std::string text;
    switch (type) {
        case kDbrString:
            // At most kStringSize bytes of the payload are read as the text.
            text = std::string(GetText(payload.first(std::min(payload.size(), kStringSize))));
            break;
        case kDbrShort:
            // SHORT and LONG are read as signed, while ENUM is read as unsigned 16 bits.
            number = static_cast<int16_t>(Get16(payload, 0));
            break;
        case kDbrEnum:
            number = Get16(payload, 0);
            break;
        case kDbrFloat:
            number = GetFloat(payload, 0);
            break;
        case kDbrLong:
            number = static_cast<int32_t>(Get32(payload, 0));
            break;
        default:
            number = GetDouble(payload, 0);
            break;
    }
    Written w;
    // A STRING variable takes a written number as its shortest text. The result is cut to 39
    // characters, leaving room for the NUL in the 40-byte field.
    if (into.type == kDbrString) {
        w.text = number ? remote::Shortest(*number) : text;
        if (w.text.size() >= kStringSize)
            w.text.resize(kStringSize - 1);
        return w;
    }
    // A text written to an ENUM is matched against the state names first, so "On" gives 1; failing
    // that, it is read as a decimal such as "1".
    if (!number && into.type == kDbrEnum) {
        const auto state = std::find(into.states.begin(), into.states.end(), text);
        if (state != into.states.end())
            number = static_cast<double>(state - into.states.begin());
    }
    if (!number)
        number = remote::PlainDecimal(text);
    // A float or double of NaN or infinity is refused here, as is text that reads as no number.
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    switch (into.type) {
        case kDbrLong:
            number = WholeWithin(*number, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max());
            break;
        case kDbrEnum:
            // With states the range is 0 to size-1, so writing 2 to HV's {"Off","On"} is refused;
            // an ENUM without states takes anything up to 0xFFFF.
            number = WholeWithin(*number, 0,
                                 into.states.empty() ? 0xFFFF : static_cast<double>(into.states.size() - 1));
            break;
        // DOUBLE variables take any finite number unchanged.
        default:
            break;
    }
    if (!number)
        return std::nullopt;
    w.number = *number;
    return w;
}

}  // namespace ca
