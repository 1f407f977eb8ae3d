// The high-voltage hour meter: the time the high voltage was on, summed over switchings, a
// restart and a crash, on the file that outlives the program.
#include <gtest/gtest.h>

#include <regex>

#include "tests/care/care_fixture.h"
#include "ui/tube_record_window.h"

namespace {

TEST_F(CareTest, SumsTheHighVoltageTimeOverSwitchingsAndARestart) {
    ConnectReady();
    Tick(5);
    uint64_t onUs = 0;
    // Cycles of a few seconds and of minutes, with the off time between them not counted.
    for (int ticks : {3, 125, 17}) {
        onUs += OnFor(ticks);
        Tick(40);
    }
    care::TubeRecord file = FileRecord();
    EXPECT_EQ(file.serial, Serial());
    EXPECT_EQ(file.switchings, 3u);
    // Each switching is seen when its handler starts, pauses or ends: within a second.
    EXPECT_NEAR(static_cast<double>(file.hvOnSeconds), onUs / 1e6, 3.0);
    EXPECT_TRUE(std::regex_match(file.lastHvOff, std::regex(R"(2026-03-09T14:\d\d:\d\d\+01:00)")))
        << file.lastHvOff;
    EXPECT_EQ(Care().Record(), file);

    // The window shows the same. Its item comes after the window menu's earlier ones.
    const auto& items = Dlg().SystemMenuItems();
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[4].command, IDM_REMOTE_CONTROL);
    EXPECT_EQ(items[5].command, IDM_TUBE_RECORD);
    EXPECT_EQ(items[5].text, "Tube Record...");
    EXPECT_EQ(items[6].command, IDM_EVENT_JOURNAL);
    EXPECT_EQ(items[6].text, "Event Journal...");
    EXPECT_EQ(items[7].command, IDM_TIMED_EXPOSURE);
    EXPECT_EQ(items[7].text, "Timed Exposure...");
    EXPECT_EQ(items[8].command, IDM_CONDITION_TUBE);
    EXPECT_EQ(items[8].text, "Condition Tube...");
    Dlg().SendSysCommand(IDM_TUBE_RECORD);
    TubeRecordWindow* window = Windows().RecordWindow();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_EQ(window->Value("Controller serial number").toStdString(), Serial());
    EXPECT_EQ(window->Value("High-voltage time").toStdString(),
              care::HoursText(file.hvOnSeconds) + " h (" + care::ClockText(file.hvOnSeconds) + ")");
    EXPECT_EQ(window->Value("HV ON switchings").toStdString(), "3");
    EXPECT_EQ(window->Value("Last HV OFF").toStdString(), file.lastHvOff);
    EXPECT_EQ(window->Value("Record file").toStdString(), RecordPath());

    // A new run of the program goes on from the file.
    RestartDialog();
    ConnectReady();
    onUs += OnFor(60);
    const care::TubeRecord after = FileRecord();
    EXPECT_EQ(after.switchings, 4u);
    EXPECT_NEAR(static_cast<double>(after.hvOnSeconds), onUs / 1e6, 4.0);
    EXPECT_GE(after.hvOnSeconds, file.hvOnSeconds + 59);
}

TEST_F(CareTest, AtAnyMomentTheFileTrailsTheMeterByLessThanAMinute) {
    ConnectReady();
    SetEdits("30", "100");
    Dlg().ClickControl(IDC_HV_ON);
    uint64_t worst = 0;
    for (int i = 0; i < 400; ++i) {
        Tick();
        // A crash now leaves the file as the store last wrote it.
        if (i % 9 == 0) {
            const care::TubeRecord file = FileRecord();
            const uint64_t counted = Care().Record().hvOnSeconds;
            ASSERT_LE(file.hvOnSeconds, counted);
            worst = std::max(worst, counted - file.hvOnSeconds);
            EXPECT_EQ(file.switchings, 1u);
        }
    }
    EXPECT_LT(worst, 60u);
    EXPECT_GE(Care().Record().hvOnSeconds, 399u);
}

TEST_F(CareTest, TheStopAndTheInterlockEndTheCountAsHvOffDoes) {
    ConnectReady();
    SetEdits("30", "100");
    Dlg().ClickControl(IDC_HV_ON);
    Tick(30);
    Dlg().RequestStop();
    Tick(2);
    ASSERT_FALSE(Dlg().m_hvOn);
    const care::TubeRecord stopped = FileRecord();
    EXPECT_EQ(stopped.switchings, 1u);
    EXPECT_FALSE(stopped.lastHvOff.empty());
    EXPECT_NEAR(static_cast<double>(stopped.hvOnSeconds), 31, 2.0);

    Tick(20);
    ASSERT_TRUE(Enabled(IDC_HV_ON));
    Dlg().ClickControl(IDC_HV_ON);
    Tick(10);
    ravlen_sim_set_interlock(0, 0);
    Tick(3);
    ASSERT_FALSE(Dlg().m_hvOn);
    Tick(30);
    const care::TubeRecord opened = FileRecord();
    EXPECT_EQ(opened.switchings, 2u);
    EXPECT_NEAR(static_cast<double>(opened.hvOnSeconds), 31 + 11, 3.0);
}

}  // namespace
