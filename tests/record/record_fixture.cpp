/*
 * Helpers for the recording tests: a plain CSV reader and a fixture that fixes the time zone and
 * replaces the file chooser. Its accessors first let the writer thread finish, so files and
 * message boxes are read in their final state.
 */
#include "tests/record/record_fixture.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/file_worker.h"
#include "ui/file_chooser.h"

CsvRows ReadCsv(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    CsvRows rows;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, ','))
            fields.push_back(field);
        // getline yields no field after a trailing comma, so one empty field is added; "a,b," thus
        // gives three fields, while an empty line gives none.
        if (!line.empty() && line.back() == ',')
            fields.emplace_back();
        rows.push_back(fields);
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return rows;
}

void RecordTest::SetUp() {
    ControlTest::SetUp();
    // A zone with daylight saving: the virtual date lies in its winter time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    SetFileChooser([this](QWidget*, const QString&, const QString&, const QString&,
                          std::function<void(const QString&)> chosen) {
        ++chooserCalls;
        // An empty chosenFile leaves the callback uncalled, which the dialog sees as a cancelled
        // chooser.
        if (!chosenFile.empty())
            chosen(QString::fromStdString(chosenFile));
    });
}

void RecordTest::TearDown() {
    SetFileChooser(nullptr);
    ControlTest::TearDown();
    // Tests may switch to a decimal-comma locale; restoring C keeps it from leaking into the next
    // test.
    std::setlocale(LC_ALL, "C");
}

std::vector<std::string> RecordTest::WindowFields() {
    auto number = [](std::string text, const char* unit) {
        // Assumes the text ends with the unit; "29,9kV" becomes "29.9", which can be compared with
        // the file's dot decimals.
        text.erase(text.size() - std::string(unit).size());
        for (char& c : text)
            if (c == ',')
                c = '.';
        return text;
    };
    return {number(Text(IDC_HV_MONITOR), "kV"),
            number(Text(IDC_UA_MONITOR), "uA"),
            Text(IDC_POWER),
            Text(IDC_TEMPERATURE),
            Visible(IDC_INTERLOCK_OPEN_TEXT) ? "0" : "1",
            Dlg().m_hvOn ? "1" : "0"};
}

void RecordTest::Settle() {
    EXPECT_TRUE(platform::FinishFileWork(5000)) << "the writer did not finish";
    QCoreApplication::sendPostedEvents();
}

CsvRows RecordTest::ReadCsv(const std::string& path) {
    Settle();
    return ::ReadCsv(path);
}

std::string RecordTest::ReadWholeFile(const std::string& path) {
    Settle();
    return ::ReadWholeFile(path);
}

std::string RecordTest::MessageShown() {
    Settle();
    QMessageBox* box = Keeper().MessageBoxShown();
    return box && box->isVisible() ? box->text().toStdString() : std::string();
}
