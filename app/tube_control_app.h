// The application object: one copy per machine, one modal run of the main dialog.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

class CTubeControlApp {
public:
    CTubeControlApp() = default;
    // Runs the program; always false, so that the caller ends the process afterwards.
    bool InitInstance();
    // 1 when the dialog ended through the failure path, else 0.
    int ExitStatus() const { return m_exitStatus; }
    // The dialog's line for standard error when a failure ended it, else empty.
    const std::string& FailureReport() const { return m_failureReport; }

private:
    int m_exitStatus = 0;
    std::string m_failureReport;
};

extern CTubeControlApp theApp;
extern platform::SingleInstanceMarker instanceMutex;
extern uint32_t instanceMutexError;
void CreateInstanceMarker();

// The machine-wide marker of a running copy.
extern const char* const kInstanceMarkerName;
