// What the features beside the dialog do to the tube, each as the operator's own click on the
// dialog would do it, so that every limit, clamp, power cap and interlock rule of the dialog
// holds for them too. Call these on the dialog's thread while no handler runs (from
// RunWhenIdle), except SwitchOffNow, which is right at any moment.
#pragma once

#include <string>

class CTubeControlDlg;

namespace care {

// The control can be pressed now: shown and enabled.
bool Usable(const CTubeControlDlg& dlg, int id);

// Types the values into the kV and uA edits (an empty one is left as it stands) and, while
// the high voltage is on, applies them as "Set High Voltage and Current" does. False when
// the high voltage is on and the button cannot be pressed now.
bool TypeSetpoints(CTubeControlDlg& dlg, const std::string& kv, const std::string& ua);

// HV ON as its button: the operator is asked the button's question, or, with answerYes, the
// question counts as answered Yes by whoever called (an allowed remote client). The
// setpoints in the edits are applied before it returns. True when the high voltage is on
// afterwards; false also when the button cannot be pressed now (interlock open, not ready).
bool SwitchOn(CTubeControlDlg& dlg, bool answerYes);

// The high voltage off now: HV OFF's own sequence when no handler runs and no question is
// open, else the stop, which cuts short whatever runs and switches off at once.
void SwitchOffNow(CTubeControlDlg& dlg);

}  // namespace care
