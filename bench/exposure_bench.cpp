// The timed exposure's end on the real clock with the chip's 4 ms read latency: from the
// deadline to the first write that drops the enable lines, as the board's call record stamps
// it on the program's clock. Every other exposure has the operator's new setpoints being
// applied when zero comes, so that the end falls inside a running handler's pause.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dialog.h"
#include "bench/figures.h"
#include "board/streams.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "record/reading.h"

namespace {

// Turns the Qt event loop in slices of up to 10 ms until the condition holds or the time runs out,
// then asks once more so a condition met right at the end still counts.
bool SpinUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

void TimedExposureEnd(benchmark::State& state) {
    bench::BenchDialog s;
    if (!s.Connect()) {
        state.SkipWithError("the dialog did not connect");
        return;
    }
    s.UseRealClockStampedAsTheProgram(4);
    TimedExposure& exposure = *s.Dlg().m_care->Exposure();
    const char* const durations[] = {"0.2", "0.35", "0.5", "0.25", "0.45"};
    std::vector<double> idleMs, busyMs, allMs;
    int missed = 0;
    for (auto _ : state) {
        // Missed exposures count too, so busy alternates on every exposure and the durations cycle
        // through five: n = 7 is busy and runs for "0.5".
        const size_t n = allMs.size() + static_cast<size_t>(missed);
        const bool busy = n % 2 == 1;
        // The enable control must be back on first, so the previous exposure has fully ended; a
        // non-empty result from Start counts as failure.
        if (!SpinUntil([&] { return s.Dlg().IsControlEnabled(IDC_HV_ON); }, 6000) ||
            !exposure.Start(durations[n % 5], "30", "100").isEmpty() ||
            !SpinUntil([&] { return exposure.Running(); }, 10000)) {
            state.SkipWithError("no exposure started");
            return;
        }
        ravlen_sim_clear_record();
        const uint64_t deadline = exposure.DeadlineUs();
        if (busy)
            QTimer::singleShot(static_cast<int>(exposure.LeftUs() / 1000) - 120, [&] {
                s.SetEdits("35", "90");
                s.Dlg().ClickControl(IDC_SET_HV_AND_UA);
            });
        // The result is not checked; an end that dropped no enable shows as dropped being zero
        // below.
        SpinUntil([&] { return !s.Dlg().m_hvOn && !exposure.Running(); }, 5000);
        const uint64_t dropped = bench::FirstEnablesDroppedUs(deadline);
        // Such an iteration reports no time and stays out of the samples, but still advances n.
        if (dropped == 0) {
            ++missed;
            continue;
        }
        // A drop 7,500 us after the deadline gives 7.5 ms, handed to the library as 0.0075 s.
        const double ms = static_cast<double>(dropped - deadline) / 1e3;
        state.SetIterationTime(ms / 1e3);
        (busy ? busyMs : idleMs).push_back(ms);
        allMs.push_back(ms);
    }
    if (allMs.empty())
        return;
    for (auto* v : {&idleMs, &busyMs, &allMs})
        std::sort(v->begin(), v->end());
    // Takes the upper middle for an even count (index 2 of 4); an empty list gives 0, as a run of
    // only misses on one side would.
    const auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
    state.counters["median_ms"] = median(allMs);
    state.counters["worst_ms"] = allMs.back();
    bench::PublishInfo("timed exposure, deadline to enables dropped, median", median(allMs), "ms",
                       std::to_string(allMs.size()) + " exposures of 0.2 to 0.5 s; idle " +
                           record::Fixed(median(idleMs), 3) + " ms, handler running " +
                           record::Fixed(median(busyMs), 3) + " ms");
    bench::PublishAtMost("timed exposure, deadline to enables dropped, worst", allMs.back(), "ms", 50.0,
                         "<= 50 ms");
    bench::PublishExact("timed exposures whose end dropped no enable", missed, "", missed == 0, "none");
}
// With no misses, the 20 iterations split into 10 idle and 10 busy exposures.
BENCHMARK(TimedExposureEnd)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
