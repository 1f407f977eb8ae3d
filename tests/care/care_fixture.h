// Tube care on the simulated board in virtual time, with the user's data folder in the
// test's own folder.
#pragma once

#include <cstdlib>
#include <string>

#include "care/tube_care.h"
#include "care/tube_record.h"
#include "tests/control/control_fixture.h"
#include "ui/care_windows.h"

class CareTest : public ControlTest {
protected:
    void SetUp() override;
    void TearDown() override;
    TubeCare& Care() { return *Dlg().m_care; }
    CareWindows& Windows() { return *Dlg().m_careWindows; }
    std::string Serial() { return care::SerialText(Dlg().m_serialNumber); }
    // Known before the dialog exists, so that a test can put files there first.
    std::string Folder() { return care::DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }
    std::string RecordPath() { return Folder() + "/" + care::TubeRecordFileName(Serial()); }
    // Lets the store's thread finish what it was handed and delivers what it reported, as the
    // event loop would a moment later.
    void Settle();
    // The record's file as the store left it; fails the test when it is not a whole record.
    care::TubeRecord FileRecord();
    // HV ON answered Yes at 30 kV and 100 uA, on for `ticks` monitor ticks, then HV OFF.
    // Returns the microseconds from the click of HV ON to that of HV OFF.
    uint64_t OnFor(int ticks);
    // The open message of tube care, or empty.
    std::string MessageShown();
    // The program asked to end from outside (SIGTERM), and the event loop run until the
    // dialog has ended; then the dialog is gone, as with the program's end, and what tube care
    // handed its threads is written. Returns the journal's month file as it is then.
    std::string EndFromOutside();
};
