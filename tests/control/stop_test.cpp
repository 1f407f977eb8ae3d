// The stop: asked for at any pause of any sequence, or while the HV ON question is open, it
// switches the high voltage off there and then, and the sequence it cut short writes nothing
// more. Virtual time, so that every pause can be the one.
#include <signal.h>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/mpsse_engine.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "platform/termination.h"
#include "tests/control/control_fixture.h"
#include "ui/care_windows.h"
#include "ui/conditioning_window.h"
#include "ui/exposure_window.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;

struct Sequence {
    const char* name;
    const char* serial;  // 00012345: a newer controller, 00009999: an older one
    bool connected;      // the sequence starts with the monitor running
    std::function<void(CTubeControlDlg&)> before;
    std::function<void(CTubeControlDlg&)> run;
};

class StopTest : public ControlTest {
protected:
    void Prepare(const Sequence& s) {
        RestartDialog();
        ravlen_sim_set_controller(0, nullptr, s.serial);
        if (s.connected) {
            ConnectReady();
            ASSERT_TRUE(Enabled(IDC_HV_ON));
        }
        if (s.before)
            s.before(Dlg());
        ClearCalls();
    }

    // No write since then raised an enable line.
    void ExpectNoEnableRaisedSince(uint64_t us) const {
        for (const SimCall& c : Calls())
            if (c.entry == "FT_Write" && c.timeUs >= us && c.data.size() >= 2 && c.data[0] == 0x80)
                EXPECT_EQ(c.data[1] & kEnableLines, 0) << "an enable-high write after the stop";
    }

    // The writes since the stop was asked for.
    std::vector<std::vector<uint8_t>> WritesFrom(size_t firstCall) const {
        std::vector<std::vector<uint8_t>> out;
        const auto calls = Calls();
        for (size_t i = firstCall; i < calls.size(); ++i)
            if (calls[i].entry == "FT_Write")
                out.push_back(calls[i].data);
        return out;
    }

    void ExpectOffAsAfterHvOff(bool connected) {
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
        EXPECT_FALSE(ravlen_sim_supply_enabled());
        EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
        EXPECT_FALSE(Enabled(IDC_SET_HV_AND_UA));
        EXPECT_EQ(Dlg().IsTimerRunning(1), connected);
        EXPECT_EQ(Enabled(IDC_HV_ON), connected);
        EXPECT_EQ(Enabled(IDC_START), !connected);
        EXPECT_FALSE(Dlg().IsEnded());
    }
};

const std::vector<Sequence>& Sequences() {
    static const std::vector<Sequence> all = {
        {"HV ON, staged order of a newer controller", "00012345", true, nullptr,
         [](CTubeControlDlg& d) { d.ClickControl(IDC_HV_ON); }},
        {"HV ON, simple order of an older controller", "00009999", true, nullptr,
         [](CTubeControlDlg& d) { d.ClickControl(IDC_HV_ON); }},
        {"new setpoints while on, newer controller", "00012345", true,
         [](CTubeControlDlg& d) {
             d.ClickControl(IDC_HV_ON);
             d.SetDlgItemText(IDC_KV_EDIT, "40");
             d.SetDlgItemText(IDC_UA_EDIT, "80");
         },
         [](CTubeControlDlg& d) { d.ClickControl(IDC_SET_HV_AND_UA); }},
        {"HV OFF of a newer controller", "00012345", true,
         [](CTubeControlDlg& d) { d.ClickControl(IDC_HV_ON); },
         [](CTubeControlDlg& d) { d.ClickControl(IDC_HV_OFF); }},
        {"the connection, newer controller", "00012345", false, nullptr,
         [](CTubeControlDlg& d) { d.ClickControl(IDC_START); }},
        {"the connection, older controller", "00009999", false, nullptr,
         [](CTubeControlDlg& d) { d.ClickControl(IDC_START); }},
    };
    return all;
}

TEST_F(StopTest, AtEveryPauseOfEverySequenceSwitchesOffThereAndTheSequenceWritesNothingMore) {
    for (const Sequence& s : Sequences()) {
        SCOPED_TRACE(s.name);
        Prepare(s);
        SetEdits("30", "100");
        s.run(Dlg());
        const size_t pauses = Pauses().size();
        ASSERT_GT(pauses, 0u);
        for (size_t at = 1; at <= pauses; ++at) {
            SCOPED_TRACE("stop at pause " + std::to_string(at) + " of " + std::to_string(pauses));
            Prepare(s);
            SetEdits("30", "100");
            size_t seen = 0;
            size_t stopCall = 0;
            bool engineOn = false;
            clock.onPause = [&](unsigned) {
                if (++seen != at)
                    return;
                stopCall = Calls().size();
                engineOn = Dlg().m_engineEnabled;
                Dlg().RequestStop();
            };
            s.run(Dlg());
            clock.onPause = nullptr;
            ASSERT_EQ(seen >= at, true);
            const auto after = WritesFrom(stopCall);
            if (engineOn) {
                // HV OFF's own writes, and nothing of the sequence after them: its first write
                // drops the enables and zeroes the voltage converter, the current follows.
                ASSERT_FALSE(after.empty());
                EXPECT_EQ(after[0][0], 0x80);
                EXPECT_EQ(after[0][1] & kEnableLines, 0);
                ClearCalls();
            } else {
                EXPECT_TRUE(after.empty()) << "written with the serial engine off";
            }
            ExpectOffAsAfterHvOff(s.connected);
            // Only zeros reach the converters after the stop, and no later tick raises the
            // enables again until HV ON is pressed and answered.
            Tick(3);
            EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
            if (!s.connected) {
                // Start connects afresh, and the tube can be switched on again.
                ConnectReady();
                ASSERT_TRUE(Enabled(IDC_HV_ON));
            }
            Dlg().ClickControl(IDC_HV_ON);
            EXPECT_TRUE(Dlg().m_hvOn);
            EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, kEnableLines);
        }
    }
}

TEST_F(StopTest, AfterAStopOnlyHvOffsZerosReachTheConverters) {
    // The stop during the staged HV ON: the converter frames after it are HV OFF's zeros.
    Prepare(Sequences()[0]);
    SetEdits("30", "100");
    size_t seen = 0;
    clock.onPause = [&](unsigned) {
        if (++seen == 3) {
            ClearCalls();
            Dlg().RequestStop();
        }
    };
    Dlg().ClickControl(IDC_HV_ON);
    clock.onPause = nullptr;
    const std::vector<DacFrame> zeros = {{0x18, 0}, {0x19, 0}};
    EXPECT_EQ(DacFrames(), zeros);
}

TEST_F(StopTest, WithTheQuestionOpenIsAnsweredNoAndNothingIsSwitchedOn) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    SetEdits("30", "100");
    answers.push_back(platform::IDYES);  // the operator would have said Yes a moment later
    whileBoxOpen = [&](const platform::MessageBoxRequest&) {
        ClearCalls();
        Dlg().RequestStop();
    };
    Dlg().ClickControl(IDC_HV_ON);
    whileBoxOpen = nullptr;
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    for (const auto& w : Writes())
        EXPECT_FALSE(w.size() >= 2 && w[0] == 0x80 && (w[1] & kEnableLines)) << "an enable raised";
    ExpectOffAsAfterHvOff(true);
}

TEST_F(StopTest, TheStopKeyWorksWhereverTheProgramHasTheFocus) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    StartHv();
    ASSERT_TRUE(Dlg().m_hvOn);
    QWindow* window = Dlg().windowHandle();
    ASSERT_NE(window, nullptr);
    // A digit typed into an edit is no stop.
    QKeyEvent digit(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"));
    QCoreApplication::sendEvent(window, &digit);
    EXPECT_TRUE(Dlg().m_hvOn);
    QKeyEvent stop(QEvent::KeyPress, platform::DialogWindow::kStopKey, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &stop);
    ExpectOffAsAfterHvOff(true);
}

// On the real clock, as the operator meets it: HV OFF pressed, or the program ended from
// outside, at a moment of a setpoint application, and the time from there to the first
// write that drops the enables.
class RealClockStop : public StopTest {
protected:
    void SetUp() override {
        StopTest::SetUp();
        platform::InstallClock(nullptr);
    }
};

TEST_F(RealClockStop, HvOffPressedDuringASettleWaitStopsWithinFiftyMilliseconds) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    QWindow* window = Dlg().windowHandle();
    ASSERT_NE(window, nullptr);
    const QWidget* hvOff = Dlg().Control(IDC_HV_OFF);
    const QPoint onHvOff = hvOff->mapTo(&Dlg(), hvOff->rect().center());
    std::vector<double> latencies;
    double worstFloor = 0;
    for (int delayMs : {120, 470, 860, 1330, 2010}) {
        SCOPED_TRACE("pressed " + std::to_string(delayMs) + " ms into the application");
        ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 5000));
        SetEdits("30", "100");
        ClearCalls();
        uint64_t pressedUs = 0;
        bool hvOnThen = false;
        QTimer::singleShot(delayMs, [&] {
            hvOnThen = Dlg().m_hvOn;
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(onHvOff),
                              QPointF(window->mapToGlobal(onHvOff)), Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            pressedUs = platform::CurrentClock().NowUs();
            QCoreApplication::sendEvent(window, &press);
        });
        Dlg().ClickControl(IDC_HV_ON);
        ASSERT_TRUE(SpinUntil([&] { return pressedUs != 0; }, 5000));
        ASSERT_TRUE(hvOnThen) << "the press came before the high voltage was on";
        const double ms = MsToEnablesDropped(pressedUs);
        ASSERT_GE(ms, 0) << "no write dropped the enables";
        latencies.push_back(ms);
        worstFloor = std::max(worstFloor, SleepLatenessMs());
        ExpectOffAsAfterHvOff(true);
        // A release that follows the press does nothing more.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(onHvOff),
                            QPointF(window->mapToGlobal(onHvOff)), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(window, &release);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "HV OFF pressed during a setpoint application to the enables dropped: median %.3f ms, worst %.3f ms "
        "(a plain 10 ms sleep woke up to %.3f ms late)\n",
        latencies[latencies.size() / 2], latencies.back(), worstFloor);
    EXPECT_LE(latencies.back(), 50.0 + worstFloor);
}

TEST_F(RealClockStop, EndedFromOutsideDuringASettleWaitStopsAtOnceThenShutsDown) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    platform::InstallTerminationHandlers();
    SetEdits("30", "100");
    ClearCalls();
    uint64_t raisedUs = 0;
    QTimer::singleShot(700, [&] {
        raisedUs = platform::CurrentClock().NowUs();
        raise(SIGTERM);
    });
    Dlg().ClickControl(IDC_HV_ON);
    ASSERT_TRUE(SpinUntil([&] { return Dlg().IsEnded(); }, 5000));
    const double ms = MsToEnablesDropped(raisedUs);
    std::printf("SIGTERM during a setpoint application to the enables dropped: %.3f ms\n", ms);
    ASSERT_GE(ms, 0);
    EXPECT_LE(ms, 50.0 + SleepLatenessMs());
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_EQ(ravlen_sim_bit_mode(), 0x00);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
}

// What else the operator does meanwhile waits for the sequence and then arrives whole, in its
// order: a click on another window, pressed during a settle wait while the pointer moves on,
// and released only after the sequence ended.
TEST_F(RealClockStop, InputDuringASequenceWaitsAndThenArrivesInItsOrder) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 5000));
    QPushButton other(QStringLiteral("Other"));
    other.resize(200, 60);
    other.show();
    QWindow* otherWindow = other.windowHandle();
    ASSERT_NE(otherWindow, nullptr);
    int clicks = 0;
    QObject::connect(&other, &QPushButton::clicked, [&] { ++clicks; });
    const QPointF onOther(100, 30);
    auto send = [](QWindow* to, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, at, to->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(to, &e);
    };
    int clicksInside = -1;
    bool sequenceRuns = false;
    bool sentDuringTheSequence = false;
    QTimer::singleShot(300, [&] {
        sentDuringTheSequence = sequenceRuns;
        send(otherWindow, QEvent::MouseButtonPress, onOther, Qt::LeftButton);
        // The pointer moves on elsewhere before the press is delivered.
        send(Dlg().windowHandle(), QEvent::MouseMove, QPointF(400, 300), Qt::NoButton);
        clicksInside = clicks;
    });
    SetEdits("30", "100");
    sequenceRuns = true;
    Dlg().ClickControl(IDC_HV_ON);
    sequenceRuns = false;
    ASSERT_TRUE(sentDuringTheSequence);
    EXPECT_EQ(clicksInside, 0) << "input reached a window while the sequence ran";
    EXPECT_TRUE(Dlg().m_hvOn);
    // The release comes after the sequence, before the held press was delivered.
    send(otherWindow, QEvent::MouseButtonRelease, onOther, Qt::NoButton);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(SpinUntil([&] { return clicks > 0; }, 1000)) << "the held click was lost";
    EXPECT_EQ(clicks, 1);
}

// A click held during a sequence (HV ON, pressed while it could not be) is dropped by a stop
// that comes after it, instead of being replayed once the sequence has ended; nothing is
// switched on or asked for the five seconds after.
TEST_F(RealClockStop, AClickHeldDuringASequenceIsDroppedByTheStopThatFollowsIt) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 5000));
    SetEdits("30", "100");
    Dlg().OnHvOn();
    ASSERT_TRUE(Dlg().m_hvOn);
    QWindow* window = Dlg().windowHandle();
    auto press = [&](int id, QEvent::Type type) {
        const QWidget* control = Dlg().Control(id);
        const QPoint at = control->mapTo(&Dlg(), control->rect().center());
        QMouseEvent e(type, QPointF(at), QPointF(window->mapToGlobal(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &e);
    };
    bool held = false;
    QTimer::singleShot(300, [&] {
        held = !Enabled(IDC_HV_ON);
        press(IDC_HV_ON, QEvent::MouseButtonPress);
        press(IDC_HV_ON, QEvent::MouseButtonRelease);
    });
    QTimer::singleShot(600, [&] { press(IDC_HV_OFF, QEvent::MouseButtonPress); });
    SetEdits("35", "100");
    boxes.clear();
    Dlg().ClickControl(IDC_SET_HV_AND_UA);
    ASSERT_TRUE(held) << "HV ON could be pressed during the sequence";
    EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
    press(IDC_HV_OFF, QEvent::MouseButtonRelease);
    const uint64_t stoppedUs = platform::CurrentClock().NowUs();
    SpinUntil([] { return false; }, 5000);
    EXPECT_TRUE(boxes.empty()) << "asked after the stop: " << boxes.front().text;
    EXPECT_FALSE(Dlg().m_hvOn);
    ExpectNoEnableRaisedSince(stoppedUs);
    // A click of its own after the stop switches on again.
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 6000));
    Dlg().ClickControl(IDC_HV_ON);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Dlg().m_hvOn);
}

// The Stop of the Timed Exposure and of the Condition Tube windows is the stop at every
// moment: pressed during HV ON's settle wait (the operator's, or the conditioning run's
// first step), it drops the enables as HV OFF and F12 do.
TEST_F(RealClockStop, TheStopOfTheCareWindowsActsDuringASettleWait) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    for (unsigned command : {IDM_TIMED_EXPOSURE, IDM_CONDITION_TUBE}) {
        SCOPED_TRACE(command == IDM_TIMED_EXPOSURE ? "Timed Exposure" : "Condition Tube");
        Dlg().SendSysCommand(command);
        QPushButton* start = nullptr;
        QPushButton* stop = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &Dlg() && w->isVisible())
                for (QPushButton* b : w->findChildren<QPushButton*>()) {
                    const QString text = b->text().remove('&');
                    if (text == QStringLiteral("Stop"))
                        stop = b;
                    else if (text == QStringLiteral("Start"))
                        start = b;
                }
        ASSERT_TRUE(stop && start);
        // Switched off a moment ago, the tube needs no conditioning and none is preselected:
        // the operator picks one.
        if (command == IDM_CONDITION_TUBE)
            Dlg().m_careWindows->ConditioningWin()->ChooseProfile(QStringLiteral("Quick"));
        QWindow* window = stop->window()->windowHandle();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 6000));
        SetEdits("30", "100");
        ClearCalls();
        uint64_t pressedUs = 0;
        bool enabledThen = false;
        QTimer::singleShot(800, [&] {
            enabledThen = stop->isEnabled();
            const QPoint at = stop->mapTo(stop->window(), stop->rect().center());
            QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), QPointF(window->mapToGlobal(at)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            pressedUs = platform::CurrentClock().NowUs();
            QCoreApplication::sendEvent(window, &e);
        });
        if (command == IDM_TIMED_EXPOSURE)
            Dlg().ClickControl(IDC_HV_ON);
        else
            start->click();
        ASSERT_TRUE(SpinUntil([&] { return pressedUs != 0 && Dlg().CommandRunning() == 0; }, 6000));
        ASSERT_TRUE(enabledThen);
        const double ms = MsToEnablesDropped(pressedUs);
        ASSERT_GE(ms, 0) << "no write dropped the enables";
        std::printf(
            "the window's Stop during HV ON's settle wait to the enables dropped: %.3f ms (a plain 10 ms "
            "sleep woke up to %.3f ms late)\n",
            ms, SleepLatenessMs());
        EXPECT_LE(ms, 50.0 + SleepLatenessMs());
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
        if (command == IDM_CONDITION_TUBE) {
            // The run's later steps were asked for before the stop: none of them switches on.
            boxes.clear();
            const uint64_t stoppedUs = platform::CurrentClock().NowUs();
            SpinUntil([] { return false; }, 5000);
            EXPECT_TRUE(boxes.empty());
            EXPECT_FALSE(Dlg().m_hvOn);
            ExpectNoEnableRaisedSince(stoppedUs);
        }
        stop->window()->close();
    }
}

}  // namespace
