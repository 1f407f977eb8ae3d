#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "board/mpsse_engine.h"
#include "record/recorder.h"
#include "tests/record/record_fixture.h"

namespace {

// The columns of a row from kv to hv_on, as the window shows them.
std::vector<std::string> Tail(const std::vector<std::string>& row) {
    return {row.begin() + 4, row.begin() + 10};
}

double Number(const std::string& field) {
    return std::stod(field);
}

TEST_F(RecordTest, EveryTickWritesTheRowOfWhatTheWindowShows) {
    chosenFile = "readings.csv";
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    ASSERT_TRUE(Keeper().IsRecording());
    const uint64_t startUs = clock.NowUs();
    ravlen_sim_set_temperature(31.3);

    size_t rows = 1;  // the header
    struct Expected {
        std::string kvSetpoint, uaSetpoint;
        bool timerTick = true;  // else a sequence that pauses on after its last tick
    };
    // After each step the file holds one more row per tick that ran, and its last row is the
    // window as it stands, with the setpoints in force and the time of the tick.
    auto check = [&](const char* step, const Expected& e) {
        SCOPED_TRACE(step);
        const CsvRows csv = ReadCsv("readings.csv");
        ASSERT_GT(csv.size(), rows) << "no row for the step's ticks";
        rows = csv.size();
        const std::vector<std::string>& last = csv.back();
        ASSERT_EQ(last.size(), 15u);
        EXPECT_TRUE(std::regex_match(last[0], std::regex(R"(2026-03-09T\d\d:\d\d:\d\d\+01:00)"))) << last[0];
        if (e.timerTick) {
            EXPECT_EQ(last[1], record::Fixed((clock.NowUs() - startUs) / 1e6, 3));
        }
        EXPECT_EQ(last[2], e.kvSetpoint);
        EXPECT_EQ(last[3], e.uaSetpoint);
        EXPECT_EQ(Tail(last), WindowFields());
    };

    ConnectReady();
    check("connected", {"0.0", "0.0", false});
    const size_t connectedRows = rows;
    Tick();
    EXPECT_EQ(ReadCsv("readings.csv").size(), connectedRows + 1) << "one row per tick";
    SetEdits("30", "100");
    Dlg().OnHvOn();
    check("HV ON at 30 kV 100 uA", {"30.0", "100.0", false});
    for (int i = 0; i < 3; ++i) {
        Tick();
        check("HV on", {"30.0", "100.0"});
    }
    SetEdits("40", "80");
    Dlg().ClickControl(IDC_SET_HV_AND_UA);
    check("setpoints changed", {"40.0", "80.0", false});
    Tick();
    check("at the new setpoints", {"40.0", "80.0"});
    ravlen_sim_set_interlock(0, 0);
    Tick();
    check("interlock opened: switched off in this tick", {"0.0", "0.0"});
    EXPECT_EQ(ReadCsv("readings.csv").back()[8], "0");
    EXPECT_EQ(ReadCsv("readings.csv").back()[9], "0");
    Tick();
    check("interlock open", {"0.0", "0.0"});
    EXPECT_EQ(ReadCsv("readings.csv")[0][0], "local_time");
    EXPECT_EQ(ReadCsv("readings.csv").back()[7], "31");
}

// The window shows the mean of the last seven readings, so its figures trail a change by
// seconds; the row also carries the tick's own reading, and which controller it came from.
TEST_F(RecordTest, EachRowCarriesTheTicksOwnReadingsBesideTheWindowsMeansAndTheController) {
    chosenFile = "r.csv";
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    ConnectReady();
    SetEdits("30", "100");
    Dlg().OnHvOn();
    Tick(8);
    std::vector<std::string> last = ReadCsv("r.csv").back();
    ASSERT_EQ(last.size(), 15u);
    EXPECT_EQ(last[12], "00012345");
    EXPECT_EQ(last[13], "Ravlen");
    EXPECT_EQ(last[10], record::Fixed(Dlg().m_measuredKv, 2));
    EXPECT_EQ(last[11], record::Fixed(Dlg().m_measuredUa, 2));
    EXPECT_NEAR(Number(last[10]), 30, 1);
    EXPECT_NEAR(Number(last[11]), 100, 3);

    // The interlock opens: the supply is down by the next tick, the window's means follow
    // over seven ticks.
    ravlen_sim_set_interlock(0, 0);
    Tick();
    last = ReadCsv("r.csv").back();
    EXPECT_EQ(last[9], "0");
    EXPECT_LT(Number(last[10]), 0.5) << "the supply's voltage in this tick";
    EXPECT_LT(Number(last[11]), 1.5) << "the supply's current in this tick";
    EXPECT_GT(Number(last[4]), 20) << "the window's mean still holds the earlier readings";
    EXPECT_EQ(Tail(last), WindowFields());
    Tick(6);
    last = ReadCsv("r.csv").back();
    EXPECT_LT(Number(last[4]), 5);
    EXPECT_LT(Number(last[10]), 0.5);
}

TEST_F(RecordTest, RecordingNeitherChangesTheBoardsBytesNorThePausesNorTheLog) {
    // The same steady tick, once without and once with recording and the chart.
    ConnectReady();
    Force(0.5, 1.0);
    Tick(2);
    ClearCalls();
    Tick();
    const auto bytesWithout = Writes();
    const auto pausesWithout = Pauses();
    chosenFile = "r.csv";
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    Dlg().SendSysCommand(IDM_READINGS_CHART);
    ASSERT_TRUE(Keeper().IsRecording());
    ClearCalls();
    Tick();
    EXPECT_EQ(Writes(), bytesWithout);
    EXPECT_EQ(Pauses(), pausesWithout);
    EXPECT_EQ(LogMessages().size(), 1u);
    EXPECT_EQ(ReadCsv("r.csv").size(), 2u);
}

TEST_F(RecordTest, MenuOffersBothItemsBesideAboutAndChecksRecordingWhileItRuns) {
    const auto& items = Dlg().SystemMenuItems();
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[1].text, "&About Ravlen...");
    EXPECT_EQ(items[2].command, IDM_RECORD_READINGS);
    EXPECT_EQ(items[2].text, "Record Readings...");
    EXPECT_EQ(items[3].command, IDM_READINGS_CHART);
    EXPECT_EQ(items[3].text, "Readings Chart...");

    // Cancelled: nothing starts.
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    EXPECT_EQ(chooserCalls, 1);
    EXPECT_FALSE(Keeper().IsRecording());
    EXPECT_FALSE(items[2].checked);

    chosenFile = "r.csv";
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    EXPECT_TRUE(Keeper().IsRecording());
    EXPECT_TRUE(items[2].checked);
    ConnectReady();
    const size_t rows = ReadCsv("r.csv").size();

    // Chosen again: stops without asking.
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    EXPECT_EQ(chooserCalls, 2);
    EXPECT_FALSE(Keeper().IsRecording());
    EXPECT_FALSE(items[2].checked);
    Tick(2);
    EXPECT_EQ(ReadCsv("r.csv").size(), rows);
    EXPECT_EQ(MessageShown(), "");
}

TEST_F(RecordTest, EachFailureStopsRecordingOnceWithAMessageAndLeavesTheTubeAndTheTicksAlone) {
    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    const struct {
        const char* name;
        std::function<void()> fail;  // makes the next row fail
        const char* reason;
    } cases[] = {
        // The largest file the process may write stands in for a full disk.
        {"file full",
         [] {
             rlimit full{};
             getrlimit(RLIMIT_FSIZE, &full);
             full.rlim_cur = std::filesystem::file_size("r.csv");
             setrlimit(RLIMIT_FSIZE, &full);
         },
         "File too large"},
        {"file removed", [] { std::filesystem::remove("r.csv"); }, "the file was removed or replaced"},
    };
    signal(SIGXFSZ, SIG_IGN);
    ConnectReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("r.csv");
        Dlg().OnHvOn();
        ASSERT_TRUE(Dlg().m_hvOn);
        chosenFile = "r.csv";
        Dlg().SendSysCommand(IDM_RECORD_READINGS);
        ASSERT_TRUE(Keeper().IsRecording());
        Tick();
        Settle();
        c.fail();
        const unsigned char linesBefore = ravlen_sim_low_lines();
        ClearCalls();
        Tick();
        Settle();
        setrlimit(RLIMIT_FSIZE, &unlimited);
        EXPECT_FALSE(Keeper().IsRecording());
        EXPECT_FALSE(Dlg().SystemMenuItems()[2].checked);
        EXPECT_EQ(
            MessageShown(),
            std::string("Recording stopped: the readings could not be written to r.csv (") + c.reason + ").");
        EXPECT_FALSE(Keeper().MessageBoxShown()->isModal());
        // The tube stays on, the tick took no pause and made its usual transfers.
        EXPECT_TRUE(Dlg().m_hvOn);
        EXPECT_EQ(ravlen_sim_low_lines(), linesBefore);
        EXPECT_TRUE(Pauses().empty());
        EXPECT_EQ(Writes().size(), 5u);
        EXPECT_TRUE(Dlg().IsTimerRunning(1));
        EXPECT_EQ(LogMessages().size(), 1u);
        // Told once: the next ticks say nothing more.
        Keeper().MessageBoxShown()->close();
        QApplication::processEvents();
        Tick(2);
        EXPECT_EQ(MessageShown(), "");
        Dlg().OnHvOff();
        Tick(8);
    }
    signal(SIGXFSZ, SIG_DFL);
}

class UnopenableFileTest : public RecordTest, public testing::WithParamInterface<const char*> {};

// A file that cannot be opened, or is no regular file, is told, and nothing is recorded.
TEST_P(UnopenableFileTest, IsToldAndNothingStarts) {
    const std::string path = GetParam();
    std::string reason = "No such file or directory";
    if (path == "pipe.csv") {
        // Nobody reads it: the writer would wait for ever.
        ASSERT_EQ(mkfifo("pipe.csv", 0644), 0);
        reason = "it is a named pipe, not a regular file";
    }
    if (path == "/dev/full")
        reason = "it is a device, not a regular file";
    if (path == "locked/r.csv") {
        std::filesystem::create_directory("locked");
        WriteWholeFile(path, "");
        chmod(path.c_str(), 0444);
        if (access(path.c_str(), W_OK) == 0)
            GTEST_SKIP() << "running with the right to write any file: this needs an ordinary user";
        reason = "Permission denied";
    }
    ConnectReady();
    chosenFile = path;
    testing::internal::CaptureStderr();
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    const std::string told = "Recording could not start: " + path + " (" + reason + ").";
    EXPECT_EQ(MessageShown(), told);
    // Also for a terminal or a script that started the program with --record.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RavlenCtrl: " + told + "\n"), std::string::npos);
    EXPECT_FALSE(Keeper().IsRecording());
    EXPECT_FALSE(Dlg().SystemMenuItems()[2].checked);
    Tick();
    EXPECT_TRUE(Dlg().IsTimerRunning(1));
}
INSTANTIATE_TEST_SUITE_P(Record, UnopenableFileTest,
                         testing::Values("missing/r.csv", "locked/r.csv", "pipe.csv", "/dev/full"));

TEST_F(RecordTest, AFileOfOtherColumnsIsLeftAloneAndTheOperatorToldWhereTheRowsGo) {
    const std::string older = "local_time,seconds,kv_setpoint,ua_setpoint,kv,ua\r\nx,0,0,0,0,0\r\n";
    WriteWholeFile("r.csv", older);
    record::RecordFromStart("r.csv");
    testing::internal::CaptureStderr();
    ConnectReady();
    const std::string told =
        "Recording into r-2.csv: r.csv begins with other columns than this program writes, so it was left as "
        "it is.";
    EXPECT_EQ(MessageShown(), told);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RavlenCtrl: " + told + "\n"), std::string::npos);
    EXPECT_TRUE(Keeper().IsRecording());
    EXPECT_EQ(Keeper().RecordPath(), "r-2.csv");
    EXPECT_EQ(ReadWholeFile("r.csv"), older);
    const CsvRows rows = ReadCsv("r-2.csv");
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0][14], "program_version");
    EXPECT_EQ(rows.back()[12], "00012345");
}

TEST_F(RecordTest, RowsUpToTheFailingTickSurviveTheProgramEndingByADeviceError) {
    record::RecordFromStart("r.csv");
    StartHv();
    Tick(2);
    const size_t before = ReadCsv("r.csv").size();
    ravlen_sim_fail_call("FT_Read", 1, 4);
    Tick();
    EXPECT_TRUE(Dlg().IsEnded());
    EXPECT_EQ(LogMessages().at(1), "HV ADC read data status error.");
    const std::string text = ReadWholeFile("r.csv");
    const CsvRows rows = ReadCsv("r.csv");
    // The failing tick still ran to its end, shutdown included, and wrote its row.
    EXPECT_EQ(rows.size(), before + 1);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(rows.back()[9], "0");
}

TEST_F(RecordTest, DecimalCommaLocaleStillWritesDots) {
    if (!UseDecimalCommaLocale())
        GTEST_SKIP() << "no de_DE.UTF-8 locale could be made here";
    chosenFile = "r.csv";
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    ConnectReady();
    SetEdits("30", "100");
    Dlg().OnHvOn();
    Tick();
    const std::vector<std::string> last = ReadCsv("r.csv").back();
    ASSERT_EQ(last.size(), 15u);
    EXPECT_EQ(last[2], "30.0");
    EXPECT_EQ(last[3], "100.0");
    EXPECT_TRUE(std::regex_match(last[1], std::regex(R"(\d+\.\d{3})"))) << last[1];
    EXPECT_TRUE(std::regex_match(last[4], std::regex(R"(\d+\.\d)"))) << last[4];
    EXPECT_EQ(Tail(last), WindowFields());
}

}  // namespace
