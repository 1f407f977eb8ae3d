#include "app/tube_control_app.h"

#include "app/tube_control_dlg.h"

const char* const kInstanceMarkerName = "Global\\{4573F231-88FD-4320-94A4-57ECC4CEE51C}";

CTubeControlApp theApp;
platform::SingleInstanceMarker instanceMutex;
uint32_t instanceMutexError = 0;

// Made by the program's start before anything visible exists, once its command line has
// been read (so that --help and --version never count as a running copy); the error code is
// read right after the creation. A marker that could not be made at all leaves the program
// unprotected against a second copy, but running.
void CreateInstanceMarker() {
    instanceMutex.Create(kInstanceMarkerName);
    instanceMutexError = instanceMutex.LastError();
}

bool CTubeControlApp::InitInstance() {
    if (instanceMutexError == platform::kErrorAlreadyExists)
        return false;
    {
        CTubeControlDlg dlg;
        dlg.DoModal();
        m_exitStatus = dlg.EndedByFailure() ? 1 : 0;
        m_failureReport = dlg.FailureReport();
    }
    return false;
}
