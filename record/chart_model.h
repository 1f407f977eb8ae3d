// The readings of the whole session for the chart, in a fixed amount of memory: the newest
// samples at full resolution, older ones thinned out as the session grows. A sample where the
// high voltage, the interlock or a setpoint changed is never thinned out, so the shaded spans
// and the setpoint steps stay exact however long the session runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace record {

struct ChartSample {
    double seconds;  // since the session's first sample
    float kvSetpoint, uaSetpoint;
    float kv, ua;
    float temperatureC;  // NaN when not known
    int32_t powerMw;
    bool hvOn;
    bool interlockClosed;
};

struct Span {
    double from, to;  // seconds; an open span runs to the newest sample
};

class ChartModel {
public:
    // At most capacity samples are ever kept (at least 16); 8192 of them take about 330 KB
    // and hold more than an hour at full resolution.
    explicit ChartModel(size_t capacity = 8192);

    void Add(const ChartSample& sample);
    const std::deque<ChartSample>& Samples() const { return m_samples; }
    size_t Capacity() const { return m_capacity; }
    // The index of the first sample at or after that time.
    size_t FirstAtOrAfter(double seconds) const;

    // The power readout's band limits, as the newest sample had them.
    int32_t greenLimitMw = 3900;
    int32_t redLimitMw = 4000;
    // The controller, as the newest sample named it.
    std::string serialNumber;
    std::string model;
    // The session's first sample in milliseconds since 1970, for the time axis.
    int64_t sessionStartMs = 0;

private:
    void Thin();

    size_t m_capacity;
    std::deque<ChartSample> m_samples;
};

// The spans in which the samples [from, to) had the property: each from its first sample
// with it to the first sample without it (or the last sample, while it lasts).
std::vector<Span> SpansWhere(const std::deque<ChartSample>& samples, size_t from, size_t to,
                             bool (*holds)(const ChartSample&));
inline bool HvOn(const ChartSample& s) {
    return s.hvOn;
}
inline bool InterlockOpen(const ChartSample& s) {
    return !s.interlockClosed;
}

// A sample where the state that the spans and the step lines show changed.
bool StateChanged(const ChartSample& before, const ChartSample& after);

}  // namespace record
