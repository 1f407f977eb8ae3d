// Recording on the simulated board in virtual time: the readings file as rows of fields, the
// window's texts to compare them with, and a German locale whose decimal separator is ','.
#pragma once

#include <string>
#include <vector>

#include "tests/control/control_fixture.h"
#include "ui/readings_keeper.h"

using CsvRows = std::vector<std::vector<std::string>>;

// The lines of a file that end in CRLF, each split at its commas (the recorder's fields
// never need quotes). A last line without its CRLF comes as it is.
CsvRows ReadCsv(const std::string& path);

class RecordTest : public ControlTest {
protected:
    void SetUp() override;
    void TearDown() override;
    ReadingsKeeper& Keeper() { return *Dlg().m_readings; }
    // The fields the window shows now, in the file's order from kv to hv_on. The high voltage
    // is the dialog's own state: when the interlock opens, the tick switches it off after the
    // X-RAY ON label was drawn, and the label only follows on the next tick.
    std::vector<std::string> WindowFields();
    // Lets the writer's thread finish what it was handed and delivers what it reported, as
    // the event loop would a moment later.
    void Settle();
    // The file as the writer left it once it has finished.
    CsvRows ReadCsv(const std::string& path);
    std::string ReadWholeFile(const std::string& path);
    // The open message of the record, or empty, once the writer has finished.
    std::string MessageShown();
    // The file name the next "Record Readings..." gets, empty for a cancelled chooser.
    std::string chosenFile;
    int chooserCalls = 0;
};
