// What the window shows at the end of a tick, as a reading (the dialog's side of record/reading.h).
#pragma once

#include "record/reading.h"

class CTubeControlDlg;
struct TickShown;

namespace record {

Reading ReadingOf(const CTubeControlDlg& dlg, const TickShown& shown, const platform::LocalStamp& stamp);

}  // namespace record
