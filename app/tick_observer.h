// What a monitor tick shows, for the features beside the dialog that watch the ticks.
#pragma once

#include <cstdint>

class CTubeControlDlg;

// What a monitor tick has just shown: the displayed averages and the power readout.
struct TickShown {
    double displayedKv = 0;
    double displayedUa = 0;
    int32_t powerMw = 0;
};

// A feature beside the dialog that is told of every tick once the window shows it. It only
// looks: nothing it does may change the tick or write to the board.
class TickObserver {
public:
    virtual void OnTickShown(const CTubeControlDlg& dlg, const TickShown& shown) noexcept = 0;

protected:
    ~TickObserver() = default;
};
