// Ending the program from outside: a signal or the desktop session ending runs the shutdown
// of Exit, and a process ending without it switches the board off on its way out.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <signal.h>

#include <algorithm>

#include "board/mpsse_engine.h"
#include "platform/termination.h"
#include "tests/control/control_fixture.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;

class Termination : public ControlTest {
protected:
    void HvOnAt30kV() {
        ConnectReady();
        SetEdits("30", "100");
        Dlg().ClickControl(IDC_HV_ON);
        ASSERT_TRUE(Dlg().m_hvOn);
        ASSERT_TRUE(ravlen_sim_supply_enabled());
    }

    // Runs the event loop until the dialog has ended (or a second has passed).
    void SpinUntilEnded() {
        QElapsedTimer t;
        t.start();
        while (!Dlg().IsEnded() && t.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // The board as the shutdown must leave it: enables low, engine reset, supply off.
    void ExpectBoardOff() {
        EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
        EXPECT_EQ(ravlen_sim_bit_mode(), 0x00);
        EXPECT_FALSE(ravlen_sim_supply_enabled());
        EXPECT_FALSE(Dlg().m_hvOn);
    }
};

class SignalTermination : public Termination, public testing::WithParamInterface<int> {};

TEST_P(SignalTermination, RunsTheShutdownOfExitAndLogsNothing) {
    HvOnAt30kV();
    platform::InstallTerminationHandlers();
    ClearCalls();
    ASSERT_EQ(raise(GetParam()), 0);
    SpinUntilEnded();

    EXPECT_TRUE(Dlg().IsEnded());
    EXPECT_EQ(Dlg().Result(), platform::IDOK);
    EXPECT_EQ(platform::TerminationSignal(), GetParam());
    ExpectBoardOff();
    // Exit's shutdown: zero on both converters with the high voltage off, then the limit
    // set's minimum on both (10 kV, 5 uA), then the engine off.
    const std::vector<DacFrame> expected = {{0x18, 0}, {0x19, 0}, {0x18, 1000}, {0x19, 100}};
    EXPECT_EQ(DacFrames(), expected);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
    EXPECT_FALSE(Dlg().EndedByFailure());
}

INSTANTIATE_TEST_SUITE_P(EachSignal, SignalTermination, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_F(Termination, AnOpenQuestionIsAnsweredNoAndTheEndWaitsForItsHandler) {
    ConnectReady();
    platform::InstallTerminationHandlers();
    bool endedInsideTheQuestion = true;
    whileBoxOpen = [&](const platform::MessageBoxRequest&) {
        raise(SIGTERM);
        QCoreApplication::processEvents();
        endedInsideTheQuestion = Dlg().IsEnded();
    };
    ClearCalls();
    Dlg().ClickControl(IDC_HV_ON);
    EXPECT_FALSE(endedInsideTheQuestion);
    EXPECT_FALSE(Dlg().m_hvOn);
    for (const auto& w : Writes())
        if (w.size() >= 3 && w[0] == 0x80)
            EXPECT_EQ(w[1] & kEnableLines, 0) << "the enables were raised";
    SpinUntilEnded();
    EXPECT_TRUE(Dlg().IsEnded());
    ExpectBoardOff();
}

// A clock that makes a request from outside during the first pause taken on it.
class RequestingClock : public platform::VirtualClock {
public:
    void Sleep(uint64_t us) override {
        if (!requested) {
            requested = true;
            platform::RequestTermination(SIGTERM);
            QCoreApplication::processEvents();
        }
        VirtualClock::Sleep(us);
    }
    bool requested = true;
};

TEST_F(Termination, ARequestDuringAPauseStopsTheHandlerThereAndThenRunsTheShutdown) {
    HvOnAt30kV();
    RequestingClock requesting;
    platform::InstallClock(&requesting);
    ClearCalls();
    SetEdits("20", "50");
    requesting.requested = false;
    Dlg().ClickControl(IDC_SET_HV_AND_UA);
    ASSERT_TRUE(requesting.requested);
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0) << "not stopped inside the handler";
    SpinUntilEnded();
    EXPECT_TRUE(Dlg().IsEnded());
    ExpectBoardOff();
    // Not a step of 20 kV and 50 uA: the stop's zeros, then the shutdown's.
    const std::vector<DacFrame> expected = {{0x18, 0}, {0x19, 0},    {0x18, 0},
                                            {0x19, 0}, {0x18, 1000}, {0x19, 100}};
    EXPECT_EQ(DacFrames(), expected);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
    platform::InstallClock(&clock);
}

TEST_F(Termination, AnOpenAboutBoxIsClosedAndTheEndFollows) {
    HvOnAt30kV();
    bool aboutEndedByTheRequest = false;
    platform::SetModalDialogHook([&](platform::DialogWindow& box) {
        platform::RequestTermination(SIGTERM);
        aboutEndedByTheRequest = box.IsEnded();
        EXPECT_FALSE(Dlg().IsEnded()) << "ended while its handler still ran";
        box.EndDialog(platform::IDOK);
    });
    Dlg().SendSysCommand(IDM_ABOUTBOX);
    platform::SetModalDialogHook(nullptr);
    EXPECT_TRUE(aboutEndedByTheRequest);
    SpinUntilEnded();
    EXPECT_TRUE(Dlg().IsEnded());
    ExpectBoardOff();
}

TEST_F(Termination, TheExitHookSwitchesTheBoardOffDirectly) {
    HvOnAt30kV();
    ClearCalls();
    Dlg().SwitchOffAtExit();
    ExpectBoardOff();
    const std::vector<DacFrame> zero = {{0x18, 0}, {0x19, 0}};
    EXPECT_EQ(DacFrames(), zero);
    EXPECT_EQ(ravlen_sim_dac_code(0), 0u);
    EXPECT_EQ(ravlen_sim_dac_code(1), 0u);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
    // Nothing left to do a second time, and nothing at all without an engine.
    ClearCalls();
    Dlg().SwitchOffAtExit();
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
