#include "record/chart_model.h"

#include <algorithm>

namespace record {

bool StateChanged(const ChartSample& a, const ChartSample& b) {
    return a.hvOn != b.hvOn || a.interlockClosed != b.interlockClosed || a.kvSetpoint != b.kvSetpoint ||
           a.uaSetpoint != b.uaSetpoint;
}

std::vector<Span> SpansWhere(const std::deque<ChartSample>& samples, size_t from, size_t to,
                             bool (*holds)(const ChartSample&)) {
    std::vector<Span> spans;
    to = std::min(to, samples.size());
    bool open = false;
    for (size_t i = from; i < to; ++i) {
        const bool h = holds(samples[i]);
        if (h && !open)
            spans.push_back({samples[i].seconds, samples[i].seconds});
        else if (!h && open)
            spans.back().to = samples[i].seconds;
        if (h)
            spans.back().to = samples[i].seconds;
        open = h;
    }
    return spans;
}

ChartModel::ChartModel(size_t capacity) : m_capacity(std::max<size_t>(capacity, 16)) {}

void ChartModel::Add(const ChartSample& sample) {
    if (m_samples.size() >= m_capacity)
        Thin();
    m_samples.push_back(sample);
}

size_t ChartModel::FirstAtOrAfter(double seconds) const {
    const auto it = std::lower_bound(m_samples.begin(), m_samples.end(), seconds,
                                     [](const ChartSample& s, double t) { return s.seconds < t; });
    return static_cast<size_t>(it - m_samples.begin());
}

// Halves the resolution of the older half; the newer half (more than an hour at one sample
// a second) stays as it was. Changes of state stay, and so does the very first sample, so
// that the session's beginning is still there. Should the changes alone fill the older half,
// its oldest samples go. All in place: thinning never needs memory of its own.
void ChartModel::Thin() {
    const size_t older = m_samples.size() / 2;
    size_t kept = 0;
    bool dropNext = false;
    for (size_t i = 0; i < older; ++i) {
        // Slot i - 1 still holds the sample before this one: kept samples only move down to
        // slots at or below their own.
        const bool keep = i == 0 || StateChanged(m_samples[i - 1], m_samples[i]) || !dropNext;
        dropNext = keep ? !dropNext : false;
        if (keep)
            m_samples[kept++] = m_samples[i];
    }
    m_samples.erase(m_samples.begin() + static_cast<std::ptrdiff_t>(kept),
                    m_samples.begin() + static_cast<std::ptrdiff_t>(older));
    const size_t limit = m_capacity / 2 - m_capacity / 8;
    while (kept > limit) {
        m_samples.pop_front();
        --kept;
    }
}

}  // namespace record
