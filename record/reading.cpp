// A tick's line in the readings file: numbers, times and fields as the file writes them.
#include "record/reading.h"

#include <charconv>
#include <cmath>
#include <iterator>

namespace record {

// to_chars with chars_format::fixed ignores the locale: 3.14159 with 1 decimal gives "3.1". A
// value whose fixed form does not fit in 64 characters makes to_chars fail, so it also comes back
// empty.
std::string Fixed(double value, int decimals) {
    if (!std::isfinite(value))
        return {};
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return {};
    return std::string(buf, result.ptr);
}

namespace {

// Writes the last two decimal digits of a non-negative value: 7 gives "07", 123 gives "23".
void Two(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string Iso8601(const platform::LocalStamp& stamp) {
    const platform::LocalDateTime& t = stamp.local;
    std::string out = std::to_string(t.year);
    out += '-';
    Two(out, t.month);
    out += '-';
    Two(out, t.day);
    out += 'T';
    Two(out, t.hour);
    out += ':';
    Two(out, t.minute);
    out += ':';
    Two(out, t.second);
    // The offset is split into hours and minutes of its magnitude: -19800 s gives 5 hours and 330
    // % 60 = 30 minutes, "-05:30".
    const int offset = stamp.utcOffsetSeconds;
    const int magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    Two(out, magnitude / 3600);
    out += ':';
    Two(out, magnitude / 60 % 60);
    return out;
}

std::string CsvField(std::string_view text) {
    // Text that needs no quotes is returned as it is; an empty field stays empty.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvHeader() {
    return "local_time,seconds,kv_setpoint,ua_setpoint,kv,ua,power_mw,board_temperature_c,interlock_closed,"
           "hv_on,kv_instantaneous,ua_instantaneous,serial_number,model,program_version\r\n";
}

std::string CsvRow(const Reading& r, double secondsSinceStart, const std::string& programVersion) {
    // The order must match CsvHeader's columns. A temperature that is absent becomes an empty
    // field, and so does a number that is not finite.
    const std::string fields[] = {
        Iso8601(r.stamp),
        Fixed(secondsSinceStart, 3),
        Fixed(r.kvSetpoint, 1),
        Fixed(r.uaSetpoint, 1),
        Fixed(r.kv, 1),
        Fixed(r.ua, 1),
        std::to_string(r.powerMw),
        r.temperatureC ? Fixed(*r.temperatureC, 0) : std::string(),
        r.interlockClosed ? "1" : "0",
        r.hvOn ? "1" : "0",
        Fixed(r.kvInstantaneous, 2),
        Fixed(r.uaInstantaneous, 2),
        r.serialNumber,
        r.model,
        programVersion,
    };
    std::string row;
    // Every field goes through CsvField, so a serial number or model holding a comma is quoted.
    for (size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0)
            row += ',';
        row += CsvField(fields[i]);
    }
    row += "\r\n";
    return row;
}

}  // namespace record
