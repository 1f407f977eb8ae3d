// X-rays on where the operator looks, and the optional countdown before the enables go high:
// whatever calls HV ON off during the countdown leaves the enables low, whichever way it
// arrives and at whichever second.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/termination.h"
#include "tests/control/control_fixture.h"
#include "ui/xray_indication.h"

namespace {

// Mask for the two enable bits in the value byte of a 0x80 low-byte write; a write raises an
// enable if it sets either bit.
constexpr uint8_t kEnableLines = 0x60;

class PreWarningTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // The countdown is off by default; each test that wants one sets the seconds before its
        // switch-on.
        preWarningSeconds = 0;
    }

    // Writes since the last ClearCalls that raised an enable line, with their times.
    std::vector<uint64_t> EnableRaisedAtUs() const {
        // Only FT_Write calls at least two bytes long that start with the 0x80 command count; the
        // second byte holds the line values.
        std::vector<uint64_t> at;
        for (const SimCall& c : Calls())
            if (c.entry == "FT_Write" && c.data.size() >= 2 && c.data[0] == 0x80 &&
                (c.data[1] & kEnableLines))
                at.push_back(c.timeUs);
        return at;
    }

    // The red lines of every window of the program's own that is open, the main one apart.
    std::vector<QLabel*> OpenWindowsLines(int& windows) {
        std::vector<QLabel*> lines;
        windows = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The main dialog, hidden windows and windows without an object name are skipped, so
            // the count covers only the program's named windows.
            if (w == &Dlg() || !w->isVisible() || w->objectName().isEmpty())
                continue;
            ++windows;
            for (QLabel* l : w->findChildren<QLabel*>(QStringLiteral("xraysOnLine")))
                lines.push_back(l);
        }
        return lines;
    }

    // The five menu commands each open one window, which the first test counts as five.
    // processEvents lets them show before anything is counted.
    void OpenAllWindows() {
        for (unsigned command :
             {IDM_READINGS_CHART, IDM_TUBE_RECORD, IDM_EVENT_JOURNAL, IDM_TIMED_EXPOSURE, IDM_CONDITION_TUBE})
            Dlg().SendSysCommand(command);
        QApplication::processEvents();
    }
};

// HV ON adds "X-RAYS ON - " to the main caption only. Each other window shows its line instead,
// and HV OFF undoes both.
TEST_F(PreWarningTest, CaptionAndEveryWindowsRedLineShowTheHighVoltageOnAndGoWithHvOff) {
    ConnectReady();
    OpenAllWindows();
    const QString plain = Dlg().windowTitle();
    int windows = 0;
    ASSERT_EQ(OpenWindowsLines(windows).size(), 5u);
    ASSERT_EQ(windows, 5);
    for (QLabel* line : OpenWindowsLines(windows))
        EXPECT_FALSE(line->isVisible()) << "before HV ON";

    const int attentionBefore = Dlg().AttentionRequests();
    Dlg().ClickControl(IDC_HV_ON);
    ASSERT_TRUE(Dlg().m_hvOn);
    QApplication::processEvents();
    EXPECT_EQ(Dlg().windowTitle(), QStringLiteral("X-RAYS ON - ") + plain);
    for (QLabel* line : OpenWindowsLines(windows)) {
        EXPECT_TRUE(line->isVisible()) << line->window()->windowTitle().toStdString();
        EXPECT_EQ(line->text(), QStringLiteral("X-RAYS ON"));
        EXPECT_EQ(line->window()->windowTitle().startsWith(QStringLiteral("X-RAYS")), false)
            << "only the main window's caption changes";
    }
    // The taskbar is asked once at switch-on and not again while the request stands.
    Tick(3);
    EXPECT_EQ(Dlg().AttentionRequests(), attentionBefore + 1);

    Dlg().ClickControl(IDC_HV_OFF);
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Dlg().windowTitle(), plain);
    for (QLabel* line : OpenWindowsLines(windows))
        EXPECT_FALSE(line->isVisible()) << "after HV OFF";
    EXPECT_FALSE(Dlg().IsRequestingAttention());

    // A window opened while the tube is on shows the line from its first paint.
    Dlg().ClickControl(IDC_HV_ON);
    // Every named window is closed so that the reopen below creates each one while the tube is
    // already on.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != &Dlg() && !w->objectName().isEmpty())
            w->close();
    OpenAllWindows();
    for (QLabel* line : OpenWindowsLines(windows))
        EXPECT_TRUE(line->isVisible()) << "reopened while on";
}

// With three seconds set, HV ON makes three 1000 ms pauses before anything goes high, showing 3, 2
// and 1 and ringing once for each. Only after them is the supply enabled and the setpoints
// written.
TEST_F(PreWarningTest, TheCountdownRingsEachSecondAndOnlyThenTheEnablesGoHigh) {
    preWarningSeconds = 3;
    ConnectReady();
    SetEdits("30", "100");
    ClearCalls();
    // Clearing the pauses lets Pauses() start with the countdown's first second.
    clock.ClearPauses();
    const int bells = xray::BellsRung();
    std::vector<int> shown;
    std::vector<bool> enablesDuring;
    clock.onPause = [&](unsigned) {
        shown.push_back(xray::CountdownShown());
        // For each countdown pause, this records the number shown and whether the supply or the
        // dialog already counted as on.
        enablesDuring.push_back(ravlen_sim_supply_enabled() || Dlg().m_hvOn);
    };
    Dlg().ClickControl(IDC_HV_ON);
    // The hook captures locals by reference, so it is removed before they go out of scope.
    clock.onPause = nullptr;
    ASSERT_GE(Pauses().size(), 3u);
    EXPECT_EQ(std::vector<unsigned>(Pauses().begin(), Pauses().begin() + 3),
              (std::vector<unsigned>{1000, 1000, 1000}));
    EXPECT_EQ(std::vector<int>(shown.begin(), shown.begin() + 3), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(std::count(enablesDuring.begin(), enablesDuring.begin() + 3, true), 0);
    EXPECT_EQ(xray::BellsRung() - bells, 3);
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_TRUE(ravlen_sim_supply_enabled());
    EXPECT_EQ(xray::CountdownShown(), 0);
    EXPECT_TRUE(xray::ShownOn());
    EXPECT_FALSE(DacFrames().empty()) << "the setpoints go out after the countdown as without one";
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
}

// Each way a switch-on is called off, at the first and at the last second of the countdown.
struct CallOff {
    const char* name;
    // Runs during the countdown's pause; may return work to run once HV ON has returned (a stop
    // that was counted at once but reaches the dialog's thread only later).
    std::function<std::function<void()>(CTubeControlDlg&)> during;
    bool stopTaken;  // the dialog says "High voltage stopped."
};

// Each way of calling off is tried at the first and at the third countdown pause. It must leave no
// enable-high write, nothing on, no X-ray indication, and a program that keeps running.
TEST_F(PreWarningTest, CalledOffDuringTheCountdownNothingIsSwitchedOn) {
    const std::vector<CallOff> ways = {
        {"F12",
         [](CTubeControlDlg& d) {
             QKeyEvent key(QEvent::KeyPress, platform::DialogWindow::kStopKey, Qt::NoModifier);
             QCoreApplication::sendEvent(d.windowHandle(), &key);
             return std::function<void()>{};
         },
         true},
        {"a stop asked for (HV OFF pressed, the care windows' Stop, a signal)",
         [](CTubeControlDlg& d) {
             d.RequestStop();
             return std::function<void()>{};
         },
         true},
        {"remote ABORt, taken at once",
         [](CTubeControlDlg& d) {
             // Passing the generation that CountStopAsked returned at once ties the stop to that
             // request.
             d.RequestStop(platform::DialogWindow::CountStopAsked());
             return std::function<void()>{};
         },
         true},
        {"remote ABORt, read now but reaching the dialog only after the countdown",
         [](CTubeControlDlg& d) {
             const uint64_t generation = platform::DialogWindow::CountStopAsked();
             // The generation is taken during the countdown but handed to RequestStop only after
             // HV ON returns; that late stop must still cancel the switch-on.
             return std::function<void()>{[&d, generation] { d.RequestStop(generation); }};
         },
         true},
        {"the interlock opening",
         [](CTubeControlDlg&) {
             ravlen_sim_set_interlock(0, 0);
             return std::function<void()>{};
         },
         false},
    };
    for (const CallOff& way : ways) {
        for (int at : {1, 3}) {
            SCOPED_TRACE(std::string(way.name) + ", at second " + std::to_string(at));
            // A fresh dialog for each case, so one call-off cannot carry state into the next.
            RestartDialog();
            preWarningSeconds = 3;
            ConnectReady();
            ASSERT_TRUE(Enabled(IDC_HV_ON));
            ClearCalls();
            int pauses = 0;
            std::function<void()> later;
            clock.onPause = [&](unsigned) {
                // The call-off runs at the first or the third countdown pause, depending on at.
                if (++pauses == at)
                    later = way.during(Dlg());
            };
            Dlg().ClickControl(IDC_HV_ON);
            clock.onPause = nullptr;
            if (later)
                later();
            // Two ticks after the call-off show that no later monitor tick switches on either.
            Tick(2);
            EXPECT_EQ(EnableRaisedAtUs().size(), 0u) << "an enable-high write";
            EXPECT_FALSE(Dlg().m_hvOn);
            EXPECT_FALSE(ravlen_sim_supply_enabled());
            EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
            EXPECT_EQ(xray::CountdownShown(), 0);
            EXPECT_FALSE(xray::ShownOn());
            EXPECT_EQ(Dlg().windowTitle().startsWith(QStringLiteral("X-RAYS")), false);
            // Only the stop ways report "High voltage stopped."; the interlock way leaves the
            // status text unchecked.
            if (way.stopTaken)
                EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
            EXPECT_FALSE(Dlg().IsEnded());
        }
    }
}

class RealClockPreWarning : public PreWarningTest {
protected:
    // InstallClock(nullptr) leaves the fixture's virtual clock behind, so pauses take wall time,
    // and the QTimer callbacks below fire while a pause runs.
    void SetUp() override {
        PreWarningTest::SetUp();
        platform::InstallClock(nullptr);
    }

    // Watches the countdown from the event loop, which the pause keeps turning: when each
    // second was first shown.
    struct Watch {
        std::vector<std::pair<int, uint64_t>> seen;
        QTimer timer;
        Watch() {
            // A 1 ms poll from the event loop, which the countdown's pause keeps turning.
            timer.setInterval(1);
            QObject::connect(&timer, &QTimer::timeout, [this] {
                const int left = xray::CountdownShown();
                if (seen.empty() || seen.back().first != left)
                    seen.emplace_back(left, platform::CurrentClock().NowUs());
            });
            timer.start();
        }
        uint64_t ShownAtUs(int left) const {
            for (const auto& [l, at] : seen)
                if (l == left)
                    return at;
            // A second never seen gives 0, which the test treats as a failure.
            return 0;
        }
    };
};

// The countdown's end is taken as one second after "1" was first seen. For example, "1" seen at
// 5.000 s and the enable write at 6.012 s give late = 12 ms. That must fall between -10 ms,
// allowing for the polling lag, and 50 ms plus how late this machine wakes from a plain sleep.
TEST_F(RealClockPreWarning, TheEnablesGoHighWithinFiftyMillisecondsOfTheCountdownsEnd) {
    preWarningSeconds = 2;
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    // On the real clock the connection takes time, so HV ON is waited for for up to 8 s.
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 8000));
    SetEdits("30", "100");
    ClearCalls();
    Watch watch;
    Dlg().ClickControl(IDC_HV_ON);
    ASSERT_TRUE(Dlg().m_hvOn);
    const uint64_t lastSecondUs = watch.ShownAtUs(1);
    ASSERT_NE(lastSecondUs, 0u) << "the last second was never shown";
    const std::vector<uint64_t> raised = EnableRaisedAtUs();
    ASSERT_FALSE(raised.empty());
    const uint64_t endUs = lastSecondUs + 1'000'000;
    const double late = (static_cast<double>(raised.front()) - static_cast<double>(endUs)) / 1e3;
    std::printf(
        "the enables went high %.3f ms after the countdown's end (a plain 10 ms sleep woke %.3f ms late)\n",
        late, SleepLatenessMs());
    // Seen from a 1 ms timer, the second began up to a few ms before it was seen.
    EXPECT_GE(late, -10.0) << "the enables went high before the countdown ended";
    EXPECT_LE(late, 50.0 + SleepLatenessMs());
}

// With a three-second countdown, a press at 1500 ms lands while "2" is shown. It is sent as real
// press and release events at the button's centre, not as a direct click.
TEST_F(RealClockPreWarning, HvOffPressedDuringTheCountdownCallsItOff) {
    preWarningSeconds = 3;
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 8000));
    QWindow* window = Dlg().windowHandle();
    ASSERT_NE(window, nullptr);
    const QWidget* hvOff = Dlg().Control(IDC_HV_OFF);
    const QPoint onHvOff = hvOff->mapTo(&Dlg(), hvOff->rect().center());
    ClearCalls();
    int shownThen = 0;
    QTimer::singleShot(1500, [&] {
        shownThen = xray::CountdownShown();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(onHvOff), QPointF(window->mapToGlobal(onHvOff)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(onHvOff),
                            QPointF(window->mapToGlobal(onHvOff)), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(window, &release);
    });
    Dlg().ClickControl(IDC_HV_ON);
    EXPECT_EQ(shownThen, 2) << "pressed in the countdown's second second";
    // The spin goes on past the point where the third second would have ended, so a late switch-on
    // would be recorded.
    SpinUntil([] { return false; }, 2500);  // past where the countdown would have ended
    EXPECT_TRUE(EnableRaisedAtUs().empty()) << "an enable-high write";
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
}

// Ended from outside during the countdown: nothing goes high, the program shuts down.
TEST_F(RealClockPreWarning, EndedFromOutsideDuringTheCountdownSwitchesNothingOnAndEnds) {
    // Termination handlers are installed just before, so the SIGTERM raised 1300 ms into the
    // countdown reaches the dialog. It must end the program with no enable raised, the supply off
    // and the bit mode back at 0x00.
    preWarningSeconds = 3;
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 8000));
    platform::InstallTerminationHandlers();
    ClearCalls();
    QTimer::singleShot(1300, [] { raise(SIGTERM); });
    Dlg().ClickControl(IDC_HV_ON);
    ASSERT_TRUE(SpinUntil([&] { return Dlg().IsEnded(); }, 5000));
    EXPECT_TRUE(EnableRaisedAtUs().empty()) << "an enable-high write";
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_EQ(ravlen_sim_bit_mode(), 0x00);
    EXPECT_EQ(xray::CountdownShown(), 0);
}

}  // namespace
