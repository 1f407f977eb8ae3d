/*
 * Pins down the CSV text the recorder writes and the file handling behind it: field quoting,
 * timestamps with their UTC offset, number formatting that ignores the locale, and appending to an
 * existing file. It also covers what the recorder does with a file that holds another header, and
 * with a writer that stops getting through. Recorder tests work in a scratch directory. They call
 * FinishFileWork before reading, because rows are written by the file worker rather than by the
 * caller.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <string>

#include "platform/append_file.h"
#include "platform/file_worker.h"
#include "platform/output_file.h"
#include "record/reading.h"
#include "record/recorder.h"
#include "tests/record/record_fixture.h"

namespace {

// Only a comma, a double quote, CR or LF forces quoting, and inner quotes are doubled; an empty
// field stays bare.
TEST(CsvFormat, FieldsQuotedOnlyWhereRfc4180AsksForIt) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"30.0", "30.0"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"cr\r", "\"cr\r\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record::CsvField(c.text), c.field) << c.text;
}

// The offset is given in seconds east of UTC; for example -(3*3600 + 30*60) = -12600 prints as
// -03:30.
TEST(CsvFormat, TimeCarriesItsOffsetFromUtc) {
    const struct {
        int offset;
        const char* text;
    } cases[] = {
        {3600, "2026-03-09T04:05:06+01:00"},
        {0, "2026-03-09T04:05:06+00:00"},
        {-(3 * 3600 + 30 * 60), "2026-03-09T04:05:06-03:30"},
        {5 * 3600 + 45 * 60, "2026-03-09T04:05:06+05:45"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record::Iso8601({{2026, 3, 9, 4, 5, 6}, c.offset}), c.text);
}

TEST(CsvFormat, RowInTheHeadersOrderWithDotDecimalsEvenUnderADecimalCommaLocale) {
    ScratchDirectory dir;
    // Switches to a decimal-comma locale if one can be made. The rows below are checked either
    // way; the outcome only decides whether the test ends as skipped.
    const bool comma = UseDecimalCommaLocale();
    record::Reading r;
    r.stamp = {{2026, 3, 9, 14, 15, 3}, 3600};
    r.kvSetpoint = 30;
    // Each value rounds to its column's precision: 133.333333 becomes 133.3, 29.96 becomes 30.0,
    // -0.04 keeps its sign as -0.0, and 4.3157 becomes 4.32 with two decimals.
    r.uaSetpoint = 133.333333;
    r.kv = 29.96;
    r.ua = -0.04;
    r.powerMw = 2997;
    r.temperatureC = 31;
    r.interlockClosed = true;
    r.hvOn = true;
    r.kvInstantaneous = 4.3157;
    r.uaInstantaneous = 0.05;
    r.serialNumber = "00012345";
    r.model = "Ravlen";
    // The first ten columns as they always were; what came later follows them.
    EXPECT_EQ(record::CsvHeader(),
              "local_time,seconds,kv_setpoint,ua_setpoint,kv,ua,power_mw,board_temperature_c,interlock_"
              "closed,hv_on,kv_instantaneous,ua_instantaneous,serial_number,model,program_version\r\n");
    // Seconds are written with three decimals, so 12.5 appears as 12.500.
    EXPECT_EQ(record::CsvRow(r, 12.5, "1.0.0.10"),
              "2026-03-09T14:15:03+01:00,12.500,30.0,133.3,30.0,-0.0,2997,31,1,1,4.32,0.05,00012345,Ravlen,"
              "1.0.0.10\r\n");
    // An absent temperature and an empty serial number give empty fields, and the model, which
    // holds quotes and a comma, is quoted.
    r.temperatureC.reset();
    r.hvOn = false;
    r.interlockClosed = false;
    r.serialNumber.clear();
    r.model = "a \"model\", quoted";
    EXPECT_EQ(record::CsvRow(r, 0, ""),
              "2026-03-09T14:15:03+01:00,0.000,30.0,133.3,30.0,-0.0,2997,,0,0,4.32,0.05,,\"a \"\"model\"\", "
              "quoted\",\r\n");
    EXPECT_EQ(record::Fixed(NAN, 1), "");
    EXPECT_EQ(record::Fixed(INFINITY, 1), "");
    // The C locale is restored before skipping so that later tests do not run under the comma
    // locale.
    std::setlocale(LC_ALL, "C");
    if (!comma)
        GTEST_SKIP() << "no de_DE.UTF-8 locale could be made here; the rows were checked in the C locale";
}

TEST(AppendFile, AppendsAfterWhatIsThereAndTellsAnEmptyFileAndACutLine) {
    ScratchDirectory dir;
    platform::AppendFile file;
    std::string error;
    ASSERT_TRUE(file.Open("a.csv", error)) << error;
    EXPECT_TRUE(file.WasEmpty());
    ASSERT_TRUE(file.Append("one\r\n", error));
    // Handed to the system at once: another reader sees it before the file is closed.
    EXPECT_EQ(ReadWholeFile("a.csv"), "one\r\n");
    file.Close();
    ASSERT_TRUE(file.Open("a.csv", error));
    EXPECT_FALSE(file.WasEmpty());
    EXPECT_FALSE(file.EndedMidLine());
    // Leaves the file without a final CRLF, which the next Open must report as ended mid-line.
    ASSERT_TRUE(file.Append("tw", error));
    file.Close();
    ASSERT_TRUE(file.Open("a.csv", error));
    EXPECT_TRUE(file.EndedMidLine());
    file.Close();
    EXPECT_EQ(ReadWholeFile("a.csv"), "one\r\ntw");
}

TEST(AppendFile, ReportsAFileGoneAndAFileReplaced) {
    ScratchDirectory dir;
    std::string error;
    for (bool replace : {false, true}) {
        platform::AppendFile file;
        ASSERT_TRUE(file.Open("gone.csv", error));
        ASSERT_TRUE(file.Append("row\r\n", error));
        // A removed file and a new file put in its place under the same name must both make the
        // next Append fail with the same message.
        std::filesystem::remove("gone.csv");
        if (replace)
            WriteWholeFile("gone.csv", "someone else's\r\n");
        error.clear();
        EXPECT_FALSE(file.Append("row\r\n", error)) << (replace ? "replaced" : "removed");
        EXPECT_EQ(error, "the file was removed or replaced");
    }
}

TEST(Recorder, AppendsToAFileWithoutASecondHeaderAndStartsACutRowAfresh) {
    ScratchDirectory dir;
    record::Reading r;
    r.stamp = {{2026, 3, 9, 14, 15, 3}, 3600};
    std::string error;
    const std::string header = record::CsvHeader();
    const struct {
        std::string before;
        const char* lead;  // what the recorder puts before its first row
    } cases[] = {
        {"", nullptr},  // new: the header
        {header + "old,1\r\n", ""},
        {header + "old,1\r\ncut sho", "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        std::filesystem::remove("r.csv");
        if (!c.before.empty())
            WriteWholeFile("r.csv", c.before);
        record::Recorder recorder;
        // Times are in microseconds: (6'250'000 - 5'000'000) / 1e6 gives the 1.25 seconds of the
        // expected row.
        recorder.Start("r.csv", 5'000'000);
        ASSERT_TRUE(recorder.Record(r, 6'250'000, error)) << error;
        recorder.Stop();
        ASSERT_TRUE(platform::FinishFileWork(5000));
        // A null lead means a new file, which gets the header. A file that ends mid-line gets a
        // CRLF first, so its cut row is ended and the new row starts on a line of its own.
        const std::string lead = c.lead ? c.lead : header;
        EXPECT_EQ(ReadWholeFile("r.csv"), c.before + lead + record::CsvRow(r, 1.25, ""));
        EXPECT_FALSE(std::filesystem::exists("r-2.csv"));
    }
}

// Rows of one shape under the header of another would be read wrongly by whatever reads the
// file by its header: such a file keeps what it holds, and the rows go into a numbered file
// beside it, which a later recording into the same name goes on with.
TEST(Recorder, LeavesAFileWithAnotherHeaderAloneAndRecordsBesideIt) {
    ScratchDirectory dir;
    record::Reading r;
    r.stamp = {{2026, 3, 9, 14, 15, 3}, 3600};
    const std::string older =
        "local_time,seconds,kv_setpoint,ua_setpoint,kv,ua,power_mw,board_temperature_c,interlock_closed,hv_"
        "on\r\n"
        "2026-03-08T10:00:00+01:00,0.000,0.0,0.0,0.0,0.0,0,25,1,0\r\n";
    const struct {
        const char* asked;
        std::string before;  // in the file asked for
        const char* beside;  // where the rows go
    } cases[] = {
        {"r.csv", older, "r-2.csv"},
        {"r.csv", "kv,ua\r\n", "r-2.csv"},
        {"notes", "my own notes\n", "notes-2"},
        {"d.x/r", older, "d.x/r-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // The case d.x/r shows that a dot in a directory name is not taken for an extension: the
        // number goes after r.
        std::filesystem::create_directory("d.x");
        WriteWholeFile(c.asked, c.before);
        std::string error;
        // The second run must again leave the asked file alone and continue in the same numbered
        // file, so that file ends up with the header once and one row from each run.
        for (int run = 1; run <= 2; ++run) {
            record::Recorder recorder;
            recorder.Start(c.asked, 0);
            // Started at 0 and recorded at 1'000'000 microseconds, each row carries 1 second.
            ASSERT_TRUE(recorder.Record(r, 1'000'000, error)) << error;
            ASSERT_TRUE(platform::FinishFileWork(5000));
            EXPECT_FALSE(recorder.TakeFailure());
            const auto notice = recorder.TakeNotice();
            ASSERT_TRUE(notice) << "run " << run;
            EXPECT_EQ(notice->leftAlone, c.asked);
            EXPECT_EQ(notice->recordingInto, c.beside);
            EXPECT_EQ(recorder.Path(), c.beside);
            EXPECT_FALSE(recorder.TakeNotice()) << "told twice";
            recorder.Stop();
        }
        ASSERT_TRUE(platform::FinishFileWork(5000));
        EXPECT_EQ(ReadWholeFile(c.asked), c.before);
        const std::string row = record::CsvRow(r, 1, "");
        EXPECT_EQ(ReadWholeFile(c.beside), record::CsvHeader() + row + row);
        std::filesystem::remove(c.beside);
    }

    // Every numbered file taken by something else as well: nothing is written anywhere.
    WriteWholeFile("full.csv", older);
    // Numbered files 2 to 99 all hold the older header, so no name is left and the recorder must
    // give up rather than try full-100.csv.
    for (int n = 2; n <= 99; ++n)
        WriteWholeFile("full-" + std::to_string(n) + ".csv", older);
    record::Recorder recorder;
    recorder.Start("full.csv", 0);
    std::string error;
    recorder.Record(r, 1'000'000, error);
    ASSERT_TRUE(platform::FinishFileWork(5000));
    const auto failure = recorder.TakeFailure();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->opening);
    EXPECT_EQ(
        failure->reason,
        "it and the numbered files beside it up to full-99.csv begin with other columns than this program "
        "writes");
    EXPECT_FALSE(std::filesystem::exists("full-100.csv"));
    EXPECT_EQ(ReadWholeFile("full-99.csv"), older);
}

// A file system that stops answering holds the writer, never the caller: the rows wait in
// the queue until it is full, then recording stops, and what the writer still held when the
// file system came back is dropped rather than written after rows of a later recording.
TEST(Recorder, StopsWithoutWaitingWhenTheWriterIsStuck) {
    ScratchDirectory dir;
    record::Reading r;
    r.stamp = {{2026, 3, 9, 14, 15, 3}, 3600};
    // The writer is held, so handed rows pile up in the queue until Record refuses one and
    // recording stops.
    platform::HoldFileSystemForTests(true);
    record::Recorder recorder;
    recorder.Start("r.csv", 0);
    std::string error;
    size_t handed = 0;
    while (handed <= record::Recorder::kQueuedRows + 1 && recorder.Record(r, handed * 1'000'000, error))
        ++handed;
    EXPECT_GE(handed, record::Recorder::kQueuedRows - 1);
    EXPECT_LE(handed, record::Recorder::kQueuedRows);
    EXPECT_EQ(error, "the file has taken none of the last 16 rows");
    EXPECT_FALSE(recorder.IsRecording());
    platform::HoldFileSystemForTests(false);
    ASSERT_TRUE(platform::FinishFileWork(5000));
    // Once the file system is released, the held rows are dropped: the file stays empty, without
    // even a header.
    EXPECT_EQ(ReadWholeFile("r.csv"), "");
}

}  // namespace
