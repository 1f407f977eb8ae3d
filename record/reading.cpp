#include "record/reading.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include "app/tube_control_dlg.h"
#include "control/text_numbers.h"

namespace record {

Reading ReadingOf(const CTubeControlDlg& dlg, const TickShown& shown, const platform::LocalStamp& stamp) {
    Reading r;
    r.stamp = stamp;
    r.hvOn = dlg.m_hvOn;
    // With the high voltage off both converters have been given zero.
    r.kvSetpoint = dlg.m_hvOn ? dlg.m_appliedKv : 0.0;
    r.uaSetpoint = dlg.m_hvOn ? dlg.m_appliedUa : 0.0;
    r.kv = shown.displayedKv;
    r.ua = shown.displayedUa;
    r.powerMw = shown.powerMw;
    // The window shows whole degrees, a text without a decimal separator in any locale.
    const LeadingNumber temperature = ParseLeadingNumber(dlg.GetDlgItemText(IDC_TEMPERATURE));
    if (temperature.found && std::isfinite(temperature.value))
        r.temperatureC = temperature.value;
    r.interlockClosed = lastInterlockClosed;
    r.greenLimitMw = static_cast<int32_t>((dlg.m_powerMaxW - 2 * dlg.m_powerMarginW) * 1000);
    r.redLimitMw = static_cast<int32_t>(dlg.m_powerMaxW * 1000);
    r.kvInstantaneous = dlg.m_measuredKv;
    r.uaInstantaneous = dlg.m_measuredUa;
    // "Ravlen Serial Number 00012345": the listed serial's digits as the window shows them,
    // leading zeros and all, which the number the dialog keeps has lost.
    const std::string serialText = dlg.GetDlgItemText(IDC_SERIAL_TEXT);
    const size_t space = serialText.rfind(' ');
    if (space != std::string::npos)
        r.serialNumber = serialText.substr(space + 1);
    r.model = dlg.GetDlgItemText(IDC_MODEL_NAME);
    return r;
}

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
    const int offset = stamp.utcOffsetSeconds;
    const int magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    Two(out, magnitude / 3600);
    out += ':';
    Two(out, magnitude / 60 % 60);
    return out;
}

std::string CsvField(std::string_view text) {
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
    for (size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0)
            row += ',';
        row += CsvField(fields[i]);
    }
    row += "\r\n";
    return row;
}

}  // namespace record
