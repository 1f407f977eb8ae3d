// What the window shows at the end of a tick, read off the dialog for the features beside it.
#include "record/reading_of.h"

#include <cmath>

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

}  // namespace record
