#include "care/dialog_actions.h"

#include "app/tube_control_dlg.h"
#include "platform/dialog_window.h"

namespace care {

namespace {

// HV ON's question, answered Yes on the caller's behalf.
const char* const kHvOnQuestion = "Turn X-RAY High Voltage ON?";

}  // namespace

bool Usable(const CTubeControlDlg& dlg, int id) {
    return dlg.IsControlEnabled(id) && dlg.IsControlVisible(id);
}

bool TypeSetpoints(CTubeControlDlg& dlg, const std::string& kv, const std::string& ua) {
    const bool on = dlg.m_hvOn;
    if (on && !Usable(dlg, IDC_SET_HV_AND_UA))
        return false;
    if (!kv.empty())
        dlg.SetDlgItemText(IDC_KV_EDIT, kv);
    if (!ua.empty())
        dlg.SetDlgItemText(IDC_UA_EDIT, ua);
    if (on)
        dlg.ClickControl(IDC_SET_HV_AND_UA);
    return true;
}

bool SwitchOn(CTubeControlDlg& dlg, bool answerYes) {
    if (dlg.m_hvOn)
        return true;
    // The button is usable only once the interlock is closed and the board is ready.
    if (!Usable(dlg, IDC_HV_ON))
        return false;
    if (answerYes) {
        platform::PresetAnswer yes(kHvOnQuestion, platform::IDYES);
        dlg.ClickControl(IDC_HV_ON);
    } else {
        dlg.ClickControl(IDC_HV_ON);
    }
    return dlg.m_hvOn;
}

void SwitchOffNow(CTubeControlDlg& dlg) {
    if (!platform::DialogWindow::Idle()) {
        dlg.RequestStop();
        return;
    }
    if (Usable(dlg, IDC_HV_OFF))
        dlg.ClickControl(IDC_HV_OFF);
    else if (dlg.m_hvOn)
        dlg.RequestStop();
}

}  // namespace care
