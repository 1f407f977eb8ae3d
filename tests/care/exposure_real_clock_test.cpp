// The timed exposure's end on the real clock, as the operator meets it: from the deadline to
// the first write that drops the enables, as the simulator's call record stamps it on the same
// clock, for every one of many short exposures; half of them with the operator's new setpoints
// being applied when the deadline comes, so that it falls inside a running handler's pause.
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "care/timed_exposure.h"
#include "tests/care/care_fixture.h"

namespace {

class RealClockExposure : public CareTest {
protected:
    void SetUp() override {
        CareTest::SetUp();
        platform::InstallClock(nullptr);
    }
};

TEST_F(RealClockExposure, EveryEndComesWithinFiftyMillisecondsOfItsDeadline) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    TimedExposure& exposure = *Care().Exposure();
    std::vector<double> latencies;
    int insideAHandler = 0;
    const char* const durations[] = {"0.2", "0.35", "0.5", "0.25", "0.45"};
    for (int i = 0; i < 20; ++i) {
        const bool busy = i % 2 == 1;
        SCOPED_TRACE("exposure " + std::to_string(i) + (busy ? ", new setpoints being applied" : ", idle"));
        ASSERT_TRUE(SpinUntil([&] { return Enabled(IDC_HV_ON); }, 6000));
        ClearCalls();
        ASSERT_EQ(exposure.Start(durations[i % 5], "30", "100"), QString());
        ASSERT_TRUE(SpinUntil([&] { return exposure.Running(); }, 10000));
        const uint64_t deadline = exposure.DeadlineUs();
        const uint64_t start = deadline - exposure.DurationUs();
        const int stops = platform::DialogWindow::StopsTaken();
        if (busy) {
            // New setpoints from the operator, clicked shortly before zero: the deadline falls
            // inside the application's waits.
            const uint64_t left = exposure.LeftUs();
            QTimer::singleShot(static_cast<int>(left / 1000 > 120 ? left / 1000 - 120 : 0), [&] {
                SetEdits("35", "90");
                Dlg().ClickControl(IDC_SET_HV_AND_UA);
            });
        }
        ASSERT_TRUE(SpinUntil([&] { return !Dlg().m_hvOn; }, 5000));
        // With a handler running the end takes the stop's path, else HV OFF's own.
        EXPECT_EQ(platform::DialogWindow::StopsTaken(), stops + (busy ? 1 : 0));
        const double ms = MsToEnablesDropped(deadline);
        ASSERT_GE(ms, 0) << "no write dropped the enables after the deadline";
        // Nothing dropped them before: the first drop since the start is the one at zero.
        EXPECT_NEAR(MsToEnablesDropped(start), ms + exposure.DurationUs() / 1e3, 1e-6);
        EXPECT_LE(ms, 50.0);
        latencies.push_back(ms);
        insideAHandler += busy ? 1 : 0;
        ASSERT_TRUE(SpinUntil([&] { return platform::DialogWindow::Idle() && !exposure.Running(); }, 5000));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "timed exposure, deadline to enables dropped over %zu exposures (%d with a handler running): "
        "median %.3f ms, worst %.3f ms\n",
        latencies.size(), insideAHandler, latencies[latencies.size() / 2], latencies.back());
}

}  // namespace
