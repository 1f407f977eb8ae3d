// Process-wide variables: one copy for the whole program, outside the dialog object. The
// dialog's initialisation sets them and its operations keep them, on the dialog's thread
// only. They read like members or locals where they are used; this is where they live.
#pragma once

#include <QColor>
#include <cstdint>
#include <string>
#include <vector>

// Defined in app/process_state.cpp ------------------------------------------------------

// The last seven displayed-kV and displayed-uA inputs of the running mean, and whether the
// next tick restarts it (fills all seven with its reading).
extern double kvHistory[7];
extern double uaHistory[7];
extern bool averageRestart;
// Colours of the two indicator tiles, lit and unlit.
extern QColor activeTileBack;
extern QColor idleTileBack;
extern QColor activeTileText;
extern QColor idleTileText;
// Ticks left to show "INTERLOCK RESTORED" after the interlock closed again.
extern int32_t restoredCountdown;
constexpr int32_t kRestoredCountdownTicks = 3;
// What the last tick showed: the interlock closed, the monitor-ready bit, the high-voltage
// tile lit.
extern bool lastInterlockClosed;
extern bool lastMonitorReadyBit;
extern bool lastHvOnShown;
// Whether the poll has let HV ON be used again: the interlock closed at four polls in a row
// (the one that saw it close, then the countdown). Switching off hands HV ON back only then.
extern bool hvOnReleased;
// 1 until loading the D2XX library failed.
extern int32_t driversLoaded;

// Defined in device/discovery.cpp -------------------------------------------------------

// Number of interfaces the library reported last.
extern uint32_t deviceCount;
// The description table handed to the library: one 64-byte buffer per counted interface and
// a null slot after the last. It is sized by the count the library reported, so any number
// of interfaces fits; empty outside a discovery run.
extern std::vector<char*> deviceDescriptions;
// The full description of the interface opened last, exactly as listed.
extern std::string selectedDescription;

// Defined in control/hv_switching.cpp --------------------------------------------------

// Seconds of warning between HV ON's Yes and the enables going high (0: none); the command
// line sets it before the dialog exists.
extern int32_t preWarningSeconds;
constexpr int32_t kMaxPreWarningSeconds = 30;

// Defined in board/mpsse_engine.cpp -----------------------------------------------------

// The values last commanded on the low-byte and high-byte lines. Every stream is built
// from these, and the values a stream leaves on the lines are stored back before its bytes
// are written.
extern uint8_t g_lowByteShadow;
extern uint8_t g_highByteShadow;
// 1 while a transfer of a board transaction is in progress.
extern int32_t g_busBusy;
