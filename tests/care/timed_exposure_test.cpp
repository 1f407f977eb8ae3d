// The timed exposure in virtual time: the operator's question, the application, the
// countdown from the application's end and the end at zero through HV OFF; what ends it early
// and how the window and the journal say so; what it refuses. The deadline timer's firing is
// CheckDeadline on the moved clock, as the precise timer would deliver it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <clocale>
#include <functional>
#include <numeric>
#include <regex>

#include "care/timed_exposure.h"
#include "tests/care/care_fixture.h"
#include "ui/exposure_window.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;
const char* const kHvOnQuestion = "Turn X-RAY High Voltage ON?";

class TimedExposureTest : public CareTest {
protected:
    TimedExposure& Exposure() { return *Care().Exposure(); }

    // Lets queued work run, as the event loop would once no handler runs.
    static void Turn() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // The journal's entries of this run as (source, text), the program's own start left out.
    std::vector<std::pair<std::string, std::string>> Entries(const std::string& containing = "") {
        std::vector<std::pair<std::string, std::string>> entries;
        const std::regex shape(R"(\S+ ([a-z ]+): (.*))");
        for (const std::string& line : Care().EventJournal()->ThisRun()) {
            std::smatch m;
            if (std::regex_match(line, m, shape) && m[2].str().find(containing) != std::string::npos)
                entries.emplace_back(m[1], m[2]);
        }
        return entries;
    }

    bool HvOnAsked() const {
        return std::any_of(boxes.begin(), boxes.end(), [](const auto& b) { return b.text == kHvOnQuestion; });
    }

    // Connected, ready, and a 10 s exposure at 30 kV 100 uA under way.
    void Exposing(uint64_t seconds = 10) {
        ConnectReady();
        ASSERT_EQ(Exposure().Start(std::to_string(seconds), "30", "100"), QString());
        Turn();
        ASSERT_TRUE(Exposure().Running());
        ASSERT_TRUE(Dlg().m_hvOn);
    }
};

TEST_F(TimedExposureTest, QuestionThenApplicationThenCountdownFromItsEndThenHvOffAtZero) {
    ConnectReady();
    Dlg().SendSysCommand(IDM_TIMED_EXPOSURE);
    ExposureWindow* window = Windows().ExposureWin();
    ASSERT_TRUE(window && window->isVisible());
    window->DurationEdit()->setText("10");
    window->KvEdit()->setText("30");
    window->UaEdit()->setText("100");
    clock.ClearPauses();
    const uint64_t clicked = clock.NowUs();
    window->StartButton()->click();
    // Queued as a click: nothing happens before the dialog is idle.
    EXPECT_FALSE(HvOnAsked());
    EXPECT_FALSE(window->StartButton()->isEnabled());
    Turn();
    EXPECT_TRUE(HvOnAsked());
    ASSERT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Text(IDC_KV_EDIT), "30");
    EXPECT_EQ(Text(IDC_UA_EDIT), "100");
    // The application's pauses were all taken before the countdown started.
    const uint64_t applied = clicked + 1000ull * std::accumulate(Pauses().begin(), Pauses().end(), 0ull);
    ASSERT_GT(applied, clicked);
    EXPECT_EQ(clock.NowUs(), applied);
    EXPECT_EQ(Exposure().DeadlineUs(), applied + 10'000'000);
    EXPECT_EQ(Entries("exposure"), (std::vector<std::pair<std::string, std::string>>{
                                       {"operator", "exposure start: 10 s at 30.0 kV 100.0 uA"}}));

    // Ticks go on and the countdown with them; a moment before zero nothing ends.
    Tick(3);
    clock.Advance(Exposure().DeadlineUs() - 1 - clock.NowUs());
    Exposure().CheckDeadline();
    window->Refresh();
    EXPECT_EQ(window->Countdown(), "0:00:00.0");
    EXPECT_TRUE(Dlg().m_hvOn);
    ClearCalls();
    clock.Advance(1);
    const uint64_t zero = clock.NowUs();
    const int stops = platform::DialogWindow::StopsTaken();
    Exposure().CheckDeadline();
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(MsToEnablesDropped(zero), 0.0);
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    // The dialog was idle: HV OFF's own sequence, not the stop.
    EXPECT_EQ(platform::DialogWindow::StopsTaken(), stops);
    EXPECT_TRUE(Enabled(IDC_HV_ON));
    EXPECT_FALSE(Exposure().Running());
    window->Refresh();
    EXPECT_EQ(window->Message(), "Completed: 10 s at 30.0 kV 100.0 uA.");
    EXPECT_TRUE(window->StartButton()->isEnabled());
    const auto entries = Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], (std::pair<std::string, std::string>{"timer", "HV OFF"}));
    EXPECT_EQ(entries.back(),
              (std::pair<std::string, std::string>{
                  "timer", "exposure end: completed after 10.000 s of 10 s at 30.0 kV 100.0 uA"}));
}

TEST_F(TimedExposureTest, ZeroInsideARunningHandlersPauseSwitchesOffThereAndThen) {
    Exposing(1);
    // The operator applies new setpoints; the deadline falls in the application's first pause.
    SetEdits("35", "90");
    const int stops = platform::DialogWindow::StopsTaken();
    uint64_t zero = 0;
    clock.onPause = [&](unsigned) {
        if (zero)
            return;
        clock.Advance(Exposure().DeadlineUs() - clock.NowUs());
        zero = clock.NowUs();
        ClearCalls();
        Exposure().CheckDeadline();
    };
    Dlg().ClickControl(IDC_SET_HV_AND_UA);
    clock.onPause = nullptr;
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(MsToEnablesDropped(zero), 0.0);
    // The stop's path, which cuts the application short.
    EXPECT_EQ(platform::DialogWindow::StopsTaken(), stops + 1);
    EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
    EXPECT_FALSE(Exposure().Running());
    const auto entries = Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], (std::pair<std::string, std::string>{"timer", "HV OFF"}));
    EXPECT_EQ(entries.back().first, "timer");
    EXPECT_EQ(entries.back().second.rfind("exposure end: completed after 1.000 s of 1 s", 0), 0u)
        << entries.back().second;
}

TEST_F(TimedExposureTest, ZeroWhileAnotherModalLoopRunsSwitchesOffInsideIt) {
    Exposing(2);
    bool offInside = false;
    platform::SetModalDialogHook([&](platform::DialogWindow& about) {
        clock.Advance(Exposure().DeadlineUs() - clock.NowUs());
        Exposure().CheckDeadline();
        offInside = !Dlg().m_hvOn && (ravlen_sim_low_lines() & kEnableLines) == 0;
        about.EndDialog(platform::IDOK);
    });
    Dlg().SendSysCommand(IDM_ABOUTBOX);
    platform::SetModalDialogHook(nullptr);
    EXPECT_TRUE(offInside) << "the high voltage stayed on until the About box was closed";
    const auto entries = Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], (std::pair<std::string, std::string>{"timer", "HV OFF"}));
    EXPECT_EQ(entries.back().second.rfind("exposure end: completed after 2.000 s", 0), 0u)
        << entries.back().second;
}

TEST_F(TimedExposureTest, StopInterlockHvOffAndDeviceErrorEndItEarlyAndSaySo) {
    struct Case {
        const char* name;
        std::function<void()> end;
        const char* source;
        const char* how;
    };
    const Case cases[] = {
        {"the stop", [this] { Windows().ExposureWin()->StopButton()->click(); }, "stop", "stopped"},
        {"the interlock",
         [this] {
             ravlen_sim_set_interlock(0, 0);
             Tick(3);
         },
         "interlock poll", "interlock opened"},
        {"HV OFF", [this] { Dlg().ClickControl(IDC_HV_OFF); }, "operator", "HV OFF by the operator"},
        {"a device error",
         [this] {
             ravlen_sim_unplug(0);
             Tick(2);
         },
         "program", "device error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartDialog();
        Exposing(10);
        Dlg().SendSysCommand(IDM_TIMED_EXPOSURE);
        Tick(2);
        const uint64_t deadline = Exposure().DeadlineUs();
        c.end();
        Turn();
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
        EXPECT_FALSE(Exposure().Running());
        const auto ends = Entries("exposure end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, c.source);
        EXPECT_EQ(ends[0].second.rfind(std::string("exposure end: ") + c.how + " after ", 0), 0u)
            << ends[0].second;
        // Ended within the ticks it was given, not at the deadline.
        EXPECT_LT(clock.NowUs(), deadline);
        Windows().ExposureWin()->Refresh();
        EXPECT_NE(Windows().ExposureWin()->Message().indexOf(QString("Ended early after")), -1);
        EXPECT_NE(Windows().ExposureWin()->Message().indexOf(QString::fromLatin1(c.how)), -1)
            << Windows().ExposureWin()->Message().toStdString();
        // The deadline, should it come after all, changes nothing.
        ClearCalls();
        clock.Advance(20'000'000);
        Exposure().CheckDeadline();
        EXPECT_TRUE(Writes().empty());
        EXPECT_EQ(Entries("exposure end").size(), 1u);
    }
}

TEST_F(TimedExposureTest, NoToTheQuestionStartsNothing) {
    ConnectReady();
    answers = {platform::IDNO};
    ASSERT_EQ(Exposure().Start("10", "30", "100"), QString());
    Turn();
    EXPECT_TRUE(HvOnAsked());
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_FALSE(Exposure().Running());
    EXPECT_EQ(Exposure().DeadlineUs(), 0u);
    EXPECT_TRUE(Entries("exposure").empty());
    EXPECT_NE(Exposure().Message().indexOf("did not start"), -1);
    // Neither does a stop that comes while the start waits its turn.
    ASSERT_EQ(Exposure().Start("10", "30", "100"), QString());
    Dlg().RequestStop();
    Turn();
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_FALSE(Exposure().Running());
    EXPECT_EQ(Exposure().Message(), "The exposure did not start: a stop came first.");
}

TEST_F(TimedExposureTest, RefusedInputIsSaidInTheWindowAndKeptAsTyped) {
    ConnectReady();
    Dlg().SendSysCommand(IDM_TIMED_EXPOSURE);
    ExposureWindow* window = Windows().ExposureWin();
    struct Case {
        const char* duration;
        const char* kv;
        const char* ua;
        const char* says;
    };
    const Case cases[] = {
        {"0.09", "30", "100", "from 0.1 s to 24 h"},        {"24:00:00.1", "30", "100", "from 0.1 s to 24 h"},
        {"ten", "30", "100", "is not a duration"},          {"", "30", "100", "Type how long"},
        {"10", "3O", "100", "is not a high voltage in kV"}, {"10", "30", "-5", "is not a current in uA"},
    };
    const std::string kvBefore = Text(IDC_KV_EDIT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration + std::string(" ") + c.kv + " " + c.ua);
        window->DurationEdit()->setText(c.duration);
        window->KvEdit()->setText(c.kv);
        window->UaEdit()->setText(c.ua);
        window->StartButton()->click();
        Turn();
        EXPECT_NE(window->Message().indexOf(QString::fromLatin1(c.says)), -1)
            << window->Message().toStdString();
        EXPECT_EQ(window->DurationEdit()->text(), c.duration);
        EXPECT_EQ(window->KvEdit()->text(), c.kv);
        EXPECT_TRUE(window->StartButton()->isEnabled());
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_EQ(Text(IDC_KV_EDIT), kvBefore);
    }
    EXPECT_TRUE(boxes.empty()) << "a refusal never opens a box";
    // The bounds themselves are exposures.
    for (const char* bound : {"0.1", "24:00:00"}) {
        ASSERT_EQ(Exposure().Start(bound, "30", "100"), QString()) << bound;
        Turn();
        ASSERT_TRUE(Exposure().Running()) << bound;
        Dlg().RequestStop();
        Turn();
    }
    // The high voltage on already: this exposure could not time its own application.
    SetEdits("30", "100");
    Dlg().ClickControl(IDC_HV_ON);
    EXPECT_EQ(Exposure().Start("10", "30", "100"),
              "The high voltage is on already. Switch it off, then start the timed exposure.");
}

TEST_F(TimedExposureTest, DecimalCommaIsReadUnderACommaLocaleToo) {
    const bool comma = UseDecimalCommaLocale();
    ConnectReady();
    ASSERT_EQ(Exposure().Start("2,5", "30,7", "99,6"), QString());
    Turn();
    ASSERT_TRUE(Exposure().Running());
    EXPECT_EQ(Exposure().DurationUs(), 2'500'000u);
    // Handed to the dialog with its point (its edits show whole numbers): the comma in the
    // dialog's own edit would have ended the numbers at 30 and 99.
    EXPECT_EQ(Dlg().m_appliedKv, 30.7);
    EXPECT_EQ(Dlg().m_appliedUa, 99.6);
    EXPECT_EQ(Entries("exposure start").at(0).second, "exposure start: 2.5 s at 30.7 kV 99.6 uA");
    std::setlocale(LC_ALL, "C");
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef); read in the C locale";
}

TEST_F(TimedExposureTest, EndedFromOutsideTheExposureEndsWithTheProgramAndSaysSo) {
    Exposing(600);
    const std::string journal = EndFromOutside();
    EXPECT_NE(journal.find(" program: HV OFF\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" program: exposure end: program ended after "), std::string::npos) << journal;
    EXPECT_NE(journal.find(" program: program ended\n"), std::string::npos) << journal;
}

}  // namespace
