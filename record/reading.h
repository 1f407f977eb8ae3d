// One monitor tick as the operator saw it, and its line in the readings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace record {

struct Reading {
    platform::LocalStamp stamp;  // local time of the tick
    double kvSetpoint = 0;       // in force: the applied setpoints while the high voltage is on, else 0
    double uaSetpoint = 0;
    double kv = 0;  // the averages the window shows: the mean of the last seven readings
    double ua = 0;
    int32_t powerMw = 0;
    std::optional<double> temperatureC;  // none before the first successful read
    bool interlockClosed = false;
    bool hvOn = false;
    // The power readout's band limits in force (mW), for the chart.
    int32_t greenLimitMw = 0;
    int32_t redLimitMw = 0;
    // This tick's own readings, as decoded from the monitor converter before the averaging:
    // the window's figures trail a change by several seconds, these do not.
    double kvInstantaneous = 0;
    double uaInstantaneous = 0;
    // The controller as the window names it; empty before the first connection.
    std::string serialNumber;
    std::string model;
};

// A number with a fixed count of decimals and '.' as the separator, whatever the locale;
// empty for infinities and NaN.
std::string Fixed(double value, int decimals);

// "2026-03-09T14:15:03+01:00".
std::string Iso8601(const platform::LocalStamp& stamp);

// A field quoted as RFC 4180 asks: in double quotes, with its quotes doubled, when it holds
// a comma, a quote or a line break.
std::string CsvField(std::string_view text);

// The header and one row, each ending in CRLF. Columns are only ever added at the end, so
// that what reads an older file by position reads a newer one the same way.
std::string CsvHeader();
std::string CsvRow(const Reading& reading, double secondsSinceStart, const std::string& programVersion);

}  // namespace record
