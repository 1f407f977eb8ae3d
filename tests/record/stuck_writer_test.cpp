// The readings file on a file system that stops answering, with the high voltage on and the
// real clock running: the writer is held as a stuck disk would hold it, and the operator's
// controls, the interlock poll and an end request from outside go on as if nothing were
// recorded at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/file_worker.h"
#include "platform/output_file.h"
#include "platform/termination.h"
#include "tests/record/record_fixture.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;

class StuckWriter : public RecordTest {
protected:
    void HoldFileSystem() { m_held.Hold(); }

    void TearDown() override {
        m_held.Release();
        RecordTest::TearDown();
    }

    // Runs the event loop on the real clock until done() or the time is up.
    bool SpinUntil(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    size_t TicksShown() { return Keeper().Model().Samples().size(); }

    void HvOnAt30kV() {
        SetEdits("30", "100");
        Dlg().ClickControl(IDC_HV_ON);
        ASSERT_TRUE(Dlg().m_hvOn);
        ASSERT_EQ(ravlen_sim_low_lines() & kEnableLines, kEnableLines);
    }

private:
    HeldFileSystem m_held;
};

TEST_F(StuckWriter, HoldsUpNeitherTheTicksNorHvOffNorTheInterlockNorAnEndFromOutside) {
    platform::InstallClock(nullptr);
    platform::InstallTerminationHandlers();
    ConnectReady();
    HvOnAt30kV();
    chosenFile = "r.csv";
    Dlg().SendSysCommand(IDM_RECORD_READINGS);
    Settle();
    ASSERT_TRUE(Keeper().IsRecording());
    HoldFileSystem();

    // The ticks keep their period.
    const size_t first = TicksShown();
    ASSERT_TRUE(SpinUntil([&] { return TicksShown() >= first + 5; }, 8000));
    const auto& samples = Keeper().Model().Samples();
    double worst = 0;
    for (size_t i = first + 1; i < samples.size(); ++i)
        worst = std::max(worst, std::fabs(samples[i].seconds - samples[i - 1].seconds - 1.0));
    std::printf("tick period with the writer stuck: worst deviation %.1f ms over %zu ticks\n", worst * 1e3,
                samples.size() - first - 1);
    EXPECT_LT(worst, 0.25);
    EXPECT_TRUE(Keeper().IsRecording());

    // The interlock poll switches off, and the operator can switch on again.
    ravlen_sim_set_interlock(0, 0);
    EXPECT_TRUE(SpinUntil([&] { return !Dlg().m_hvOn; }, 3000));
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    ravlen_sim_set_interlock(0, 1);
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 8000));
    HvOnAt30kV();

    // Once the file has taken none of the rows the queue holds, recording stops and says so.
    ASSERT_TRUE(SpinUntil([&] { return !Keeper().IsRecording(); }, 25000));
    EXPECT_EQ(Keeper().LastMessage().toStdString(),
              "Recording stopped: the readings could not be written to r.csv (the file has taken none of the "
              "last 16 rows).");
    EXPECT_FALSE(Dlg().SystemMenuItems()[2].checked);
    EXPECT_TRUE(Dlg().m_hvOn);

    // HV OFF: its first write, with both enables low, is the first thing the board sees.
    ClearCalls();
    const uint64_t pressedUs = platform::CurrentClock().NowUs();
    Dlg().ClickControl(IDC_HV_OFF);
    const std::vector<SimCall> calls = Calls();
    const auto firstWrite =
        std::find_if(calls.begin(), calls.end(), [](const SimCall& c) { return c.entry == "FT_Write"; });
    ASSERT_NE(firstWrite, calls.end());
    ASSERT_GE(firstWrite->data.size(), 2u);
    EXPECT_EQ(firstWrite->data[0], 0x80);
    EXPECT_EQ(firstWrite->data[1] & kEnableLines, 0);
    const double toWriteMs = static_cast<double>(firstWrite->timeUs - pressedUs) / 1e3;
    std::printf("HV OFF to its enable-clear write with the writer stuck: %.3f ms\n", toWriteMs);
    EXPECT_LT(toWriteMs, 50.0);
    EXPECT_FALSE(Dlg().m_hvOn);

    // Ended from outside with the high voltage on: the shutdown of Exit, writer or not.
    ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 3000));
    HvOnAt30kV();
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(SpinUntil([&] { return Dlg().IsEnded(); }, 3000));
    EXPECT_EQ(platform::TerminationSignal(), SIGTERM);
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_EQ(ravlen_sim_bit_mode(), 0x00);
    // And the program's end does not wait for ever on the writer either.
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(platform::FinishFileWork(200));
    EXPECT_LT(t.elapsed(), 1000);
}

}  // namespace
