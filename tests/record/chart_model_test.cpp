/*
 * Checks the bounded chart history and the span finder. A long run of ticks must never grow the
 * model past its capacity. It must still keep the first and newest samples, the recent stretch at
 * full resolution and every change of state. SpansWhere must turn each run of samples that match a
 * predicate into a from–to interval.
 */
#include <gtest/gtest.h>

#include <vector>

#include "record/chart_model.h"

namespace {

using record::ChartModel;
using record::ChartSample;

// Builds a sample at the given time. The measured kV equals the setpoint while the high voltage is
// on and is 0 otherwise, so only the flags and the setpoint vary between calls.
ChartSample At(double seconds, bool hvOn, bool interlockClosed, float kvSetpoint) {
    ChartSample s{};
    s.seconds = seconds;
    s.hvOn = hvOn;
    s.interlockClosed = interlockClosed;
    s.kvSetpoint = kvSetpoint;
    s.kv = hvOn ? kvSetpoint : 0;
    return s;
}

TEST(ChartModel, ADayOfTicksStaysWithinItsBoundAndKeepsEverySpanAndTheLastMinutes) {
    // A day at one tick a second: the high voltage on for the first 20 minutes of every hour
    // at a setpoint that changes each hour, the interlock open for a minute in hour 7.
    ChartModel model(4096);
    const int day = 24 * 3600;
    std::vector<std::pair<double, double>> hvSpans;
    size_t largest = 0;
    for (int t = 0; t < day; ++t) {
        const bool interlockClosed = !(t >= 7 * 3600 + 600 && t < 7 * 3600 + 660);
        const bool hvOn = t % 3600 < 1200 && interlockClosed;
        // Opens a reference span at the first tick that is on; a negative end marks a span still
        // open, and the first tick that is off closes it. Hour 7 splits into 25200–25800 and
        // 25860–26400, because the open interlock forces the voltage off.
        if (hvOn && (hvSpans.empty() || hvSpans.back().second >= 0))
            hvSpans.push_back({t, -1});
        if (!hvOn && !hvSpans.empty() && hvSpans.back().second < 0)
            hvSpans.back().second = t;
        model.Add(At(t, hvOn, interlockClosed, static_cast<float>(10 + t / 3600)));
        largest = std::max(largest, model.Samples().size());
    }
    EXPECT_LE(largest, model.Capacity());

    const auto& samples = model.Samples();
    EXPECT_EQ(samples.front().seconds, 0.0) << "the session's beginning is kept";
    EXPECT_EQ(samples.back().seconds, day - 1.0);
    EXPECT_EQ(samples.size() - model.FirstAtOrAfter(day - 600.0), 600u)
        << "the last ten minutes at full resolution";

    std::vector<std::pair<double, double>> spans;
    for (const record::Span& s : record::SpansWhere(samples, 0, samples.size(), record::HvOn))
        spans.push_back({s.from, s.to});
    EXPECT_EQ(spans, hvSpans);
    const auto open = record::SpansWhere(samples, 0, samples.size(), record::InterlockOpen);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].from, 7 * 3600 + 600.0);
    EXPECT_EQ(open[0].to, 7 * 3600 + 660.0);
    // Every setpoint step is still where it happened.
    int steps = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i].kvSetpoint != samples[i - 1].kvSetpoint) {
            ++steps;
            EXPECT_EQ(static_cast<int>(samples[i].seconds) % 3600, 0) << samples[i].seconds;
        }
    // The setpoint is 10 + t/3600, which steps at each of hours 1 to 23, hence 23 steps.
    EXPECT_EQ(steps, 23);
}

TEST(ChartModel, ChangesAloneBeyondTheBoundGiveUpTheOldestInstead) {
    ChartModel model(64);
    for (int t = 0; t < 1000; ++t) {
        // Alternating on and off makes every sample a change, so the bound cannot be kept by
        // dropping repeats.
        model.Add(At(t, t % 2 == 0, true, 30));
        ASSERT_LE(model.Samples().size(), model.Capacity());
    }
    EXPECT_EQ(model.Samples().back().seconds, 999.0);
    EXPECT_EQ(model.Samples().size() - model.FirstAtOrAfter(1000 - 32), 32u);
}

TEST(ChartModel, SpansRunFromTheirFirstSampleToTheFirstWithoutOrTheNewest) {
    std::deque<ChartSample> samples;
    const bool hv[] = {false, true, true, false, true, true};
    for (int i = 0; i < 6; ++i)
        samples.push_back(At(i * 2.0, hv[i], true, 30));
    const auto spans = record::SpansWhere(samples, 0, samples.size(), record::HvOn);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].from, 2.0);
    EXPECT_EQ(spans[0].to, 6.0);
    EXPECT_EQ(spans[1].from, 8.0);
    EXPECT_EQ(spans[1].to, 10.0);
    // Only the first sample, which is off, lies in the range, so no span is found.
    EXPECT_TRUE(record::SpansWhere(samples, 0, 1, record::HvOn).empty());
}

}  // namespace
