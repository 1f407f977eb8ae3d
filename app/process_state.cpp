// Process-wide state that the dialog's initialisation sets and the monitor cycle keeps.
#include "app/process_state.h"

double kvHistory[7] = {};
double uaHistory[7] = {};
bool averageRestart = true;
QColor activeTileBack;
QColor idleTileBack;
QColor activeTileText;
QColor idleTileText;
int32_t restoredCountdown = kRestoredCountdownTicks;
bool lastInterlockClosed = false;
bool hvOnReleased = false;
bool lastMonitorReadyBit = false;
bool lastHvOnShown = false;
int32_t driversLoaded = 1;
