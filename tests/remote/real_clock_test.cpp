// On the real clock, as a script meets the program: ABORt sent during a settle wait drops the
// enables within 50 ms, and the program ended from outside while clients are connected shuts
// the board down as Exit does and closes their connections.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/termination.h"
#include "tests/remote/remote_fixture.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;

class RealClockRemote : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        platform::InstallClock(nullptr);
    }
};

TEST_F(RealClockRemote, AbortDuringASettleWaitDropsTheEnablesWithinFiftyMilliseconds) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient script(SocketPath());
    RemoteClient stopper(SocketPath());
    std::vector<double> latencies;
    double worstFloor = 0;
    for (int delayMs : {150, 520, 940, 1410, 2070}) {
        SCOPED_TRACE("ABORt sent " + std::to_string(delayMs) + " ms into the application");
        ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 6000));
        ASSERT_EQ(Do(script, "APPL 30,100"), std::vector<int>{});
        ClearCalls();
        // Sent from a thread of its own: the dialog's thread is inside the application then.
        std::atomic<uint64_t> sentUs{0};
        std::atomic<bool> hvOnThen{false};
        std::thread abort([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            hvOnThen = ravlen_sim_supply_enabled() != 0;
            sentUs = platform::CurrentClock().NowUs();
            stopper.Send("ABOR\n");
        });
        script.Send("OUTP ON\n*OPC?\n");
        EXPECT_EQ(script.Line(10000), "1");
        abort.join();
        ASSERT_TRUE(hvOnThen) << "the abort came before the high voltage was on";
        ASSERT_TRUE(SpinUntil([&] { return MsToEnablesDropped(sentUs) >= 0; }, 1000));
        latencies.push_back(MsToEnablesDropped(sentUs));
        worstFloor = std::max(worstFloor, SleepLatenessMs());
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
        EXPECT_EQ(Errors(script), std::vector<int>{-221});
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "ABORt during a setpoint application to the enables dropped: median %.3f ms, worst %.3f ms "
        "(a plain 10 ms sleep woke up to %.3f ms late)\n",
        latencies[latencies.size() / 2], latencies.back(), worstFloor);
    EXPECT_LE(latencies.back(), 50.0 + worstFloor);
}

// ABORt behind a hundred lines of its own client, the first of them in its application: read
// and acted on as it arrives, not after the lines before it.
TEST_F(RealClockRemote, AnAbortBehindAHundredWaitingLinesDropsTheEnablesWithinFiftyMilliseconds) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient script(SocketPath());
    ASSERT_EQ(Do(script, "APPL 30,100"), std::vector<int>{});
    ASSERT_EQ(Do(script, "OUTP ON"), std::vector<int>{});
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += i % 2 ? "SOUR:VOLT 35\n" : "SOUR:VOLT 40\n";
    ClearCalls();
    script.Send(lines);
    std::atomic<uint64_t> sentUs{0};
    std::thread abort([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        sentUs = platform::CurrentClock().NowUs();
        script.Send("ABOR\n");
    });
    ASSERT_TRUE(SpinUntil([&] { return sentUs != 0 && MsToEnablesDropped(sentUs) >= 0; }, 5000));
    abort.join();
    const double ms = MsToEnablesDropped(sentUs);
    const double floor = SleepLatenessMs();
    std::printf(
        "ABORt behind 100 waiting lines to the enables dropped: %.3f ms (a plain 10 ms sleep woke up "
        "to %.3f ms late)\n",
        ms, floor);
    EXPECT_LE(ms, 50.0 + floor);
    script.Send("*OPC?\n");
    EXPECT_EQ(script.Line(10000), "1");
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
}

TEST_F(RealClockRemote, EndedFromOutsideWithClientsConnectedShutsDownAndClosesThem) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    platform::InstallTerminationHandlers();
    RemoteClient script(SocketPath());
    RemoteClient watcher(SocketPath());
    RemoteClient waiting(SocketPath());
    ASSERT_EQ(Do(script, "APPL 30,100"), std::vector<int>{});
    // One waits for an answer that needs the dialog, one for the next tick.
    waiting.Send("READ?\n");
    QTimer::singleShot(700, [] { raise(SIGTERM); });
    script.Send("OUTP ON\nSOUR:VOLT 40\n*OPC?\n");
    ASSERT_TRUE(SpinUntil([&] { return Dlg().IsEnded(); }, 5000));
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_EQ(ravlen_sim_bit_mode(), 0x00);
    EXPECT_EQ(Ask(watcher, "SYST:STAT?"), "DISCONNECTED");
    EXPECT_EQ(Ask(watcher, "OUTP?"), "0");
    // The program's end: the dialog goes, and with it every connection.
    RestartDialog();
    EXPECT_TRUE(script.ClosedByServer(2000, false));
    EXPECT_TRUE(watcher.ClosedByServer(2000, false));
    EXPECT_TRUE(waiting.ClosedByServer(2000, false));
    EXPECT_NE(access(SocketPath().c_str(), F_OK), 0) << "the socket file stayed";
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
}

}  // namespace
