// The status line and the activity log.
#include "app/activity_log_line.h"
#include "app/tube_control_dlg.h"
#include "platform/clock.h"

void CTubeControlDlg::SetStatusText(std::string text) {
    // Reads the controls into the members first, so that writing them back below does not undo
    // what is shown on screen.
    UpdateData(true);
    m_statusText = std::move(text);
    UpdateData(false);
    RepaintNow();
}

std::string CTubeControlDlg::FormatTimestamp() {
    return ActivityLogStamp(platform::CurrentClock().Local());
}

void CTubeControlDlg::StartActivityLog() {
    // "wb" empties the log, so each run begins a fresh file; AppendLogLine then adds its lines
    // with "ab".
    WriteActivityLogLine("wb", platform::CurrentClock().Local(), "Ravlen Started");
}

void CTubeControlDlg::AppendLogLine(const std::string& message) {
    WriteActivityLogLine("ab", platform::CurrentClock().Local(), message);
}
