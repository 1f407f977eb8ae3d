// What the readings record adds to a monitor tick: its row handed to the writer's thread, or
// the chart window brought up to date and repainted. Both ride on the tick, so both must stay
// inside the tick's own budget.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QWindow>
#include <string>

#include "bench/bench_dialog.h"
#include "bench/figures.h"
#include "platform/file_worker.h"
#include "ui/readings_chart.h"
#include "ui/readings_keeper.h"

namespace {

using bench::HostNowNs;

void MonitorTickWithRecord(benchmark::State& state) {
    const bool chart = state.range(0) != 0;
    bench::BenchDialog s;
    if (!s.ConnectWithHighVoltage("30", "100")) {
        state.SkipWithError("the dialog did not connect");
        return;
    }
    s.HoldMonitorTimer();
    ReadingsKeeper& keeper = *s.Dlg().m_readings;
    if (chart) {
        keeper.ShowChart();
        for (int i = 0;
             i < 200 && !(keeper.Chart()->windowHandle() && keeper.Chart()->windowHandle()->isExposed()); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Ten minutes of readings already in the window, as after a while of use.
        for (int i = 0; i < 600; ++i)
            s.Tick();
    } else {
        keeper.StartRecording("bench-readings.csv");
        platform::FinishFileWork(5000);
        s.Flush();
        if (!keeper.IsRecording()) {
            state.SkipWithError("the readings file could not be opened");
            return;
        }
    }
    s.Flush();
    uint64_t totalNs = 0;
    uint64_t worstNs = 0;
    uint64_t handlerNs = 0;
    for (auto _ : state) {
        s.Clock().Advance(static_cast<uint64_t>(s.Dlg().m_timerPeriodMs) * 1000);
        const uint64_t t0 = HostNowNs();
        s.Dlg().OnTimer(1);
        handlerNs += HostNowNs() - t0;
        s.Flush();
        const uint64_t dt = HostNowNs() - t0;
        state.SetIterationTime(static_cast<double>(dt) * 1e-9);
        totalNs += dt;
        worstNs = std::max(worstNs, dt);
        // The writer's thread takes each row to the disk a second later in real use; here
        // the ticks come back to back, so it gets its second outside the measured time.
        if (!chart)
            platform::FinishFileWork(5000);
    }
    if (!chart && !keeper.IsRecording()) {
        state.SkipWithError("recording stopped during the run");
        return;
    }
    const double meanMs = static_cast<double>(totalNs) / static_cast<double>(state.iterations()) / 1e6;
    state.counters["worst_us"] = static_cast<double>(worstNs) / 1e3;
    state.counters["handler_us"] =
        static_cast<double>(handlerNs) / static_cast<double>(state.iterations()) / 1e3;
    bench::PublishAtMost(
        chart ? "host time per tick, chart open (10 min shown)" : "host time per tick, recording on", meanMs,
        "ms", 1.0, "<= 1 ms (repaints included)");
}
BENCHMARK(MonitorTickWithRecord)
    ->ArgName("chart")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
