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
    const bool comma = UseDecimalCommaLocale();
    record::Reading r;
    r.stamp = {{2026, 3, 9, 14, 15, 3}, 3600};
    r.kvSetpoint = 30;
    r.uaSetpoint = 133.333333;
    r.kv = 29.96;
    r.ua = -0.04;
    r.powerMw = 2997;
    r.temperatureC = 31;
    r.interlockClosed = true;
    r.hvOn = true;
    EXPECT_EQ(record::CsvHeader(),
              "local_time,seconds,kv_setpoint,ua_setpoint,kv,ua,power_mw,board_temperature_c,interlock_"
              "closed,hv_on\r\n");
    EXPECT_EQ(record::CsvRow(r, 12.5),
              "2026-03-09T14:15:03+01:00,12.500,30.0,133.3,30.0,-0.0,2997,31,1,1\r\n");
    r.temperatureC.reset();
    r.hvOn = false;
    r.interlockClosed = false;
    EXPECT_EQ(record::CsvRow(r, 0), "2026-03-09T14:15:03+01:00,0.000,30.0,133.3,30.0,-0.0,2997,,0,0\r\n");
    EXPECT_EQ(record::Fixed(NAN, 1), "");
    EXPECT_EQ(record::Fixed(INFINITY, 1), "");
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
    const struct {
        const char* before;
        const char* lead;  // what the recorder puts before its first row
    } cases[] = {
        {"", nullptr},  // new: the header
        {"local_time,seconds\r\nold,1\r\n", ""},
        {"local_time,seconds\r\nold,1\r\ncut sho", "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        std::filesystem::remove("r.csv");
        if (*c.before)
            WriteWholeFile("r.csv", c.before);
        record::Recorder recorder;
        recorder.Start("r.csv", 5'000'000);
        ASSERT_TRUE(recorder.Record(r, 6'250'000, error)) << error;
        recorder.Stop();
        ASSERT_TRUE(platform::FinishFileWork(5000));
        const std::string lead = c.lead ? c.lead : record::CsvHeader();
        EXPECT_EQ(ReadWholeFile("r.csv"), std::string(c.before) + lead + record::CsvRow(r, 1.25));
    }
}

// A file system that stops answering holds the writer, never the caller: the rows wait in
// the queue until it is full, then recording stops, and what the writer still held when the
// file system came back is dropped rather than written after rows of a later recording.
TEST(Recorder, StopsWithoutWaitingWhenTheWriterIsStuck) {
    ScratchDirectory dir;
    record::Reading r;
    r.stamp = {{2026, 3, 9, 14, 15, 3}, 3600};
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
    EXPECT_EQ(ReadWholeFile("r.csv"), "");
}

}  // namespace
