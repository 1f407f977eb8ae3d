// Time as the program sees it: a monotonic clock for pauses, the local date and time for the
// log. Tests swap in a virtual clock that records every pause and returns at once.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

struct LocalDateTime {
    int year, month, day, hour, minute, second;
};

// The system's local date and time now. Inline, for the launchers too, which have no clock
// object (they are built without the program's library).
inline LocalDateTime SystemLocalTime() {
    const time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowUs() = 0;
    // Blocks for that long. The real clock keeps the window painting meanwhile.
    virtual void Sleep(uint64_t us) = 0;
    virtual LocalDateTime Local() = 0;
    // Milliseconds since the epoch (UTC), for time stamps that a script compares across
    // machines.
    virtual int64_t UtcMs() = 0;
};

// What the dialog machinery does between the slices of a real-clock pause: deliver the
// events a pause lets through, and say whether the pause is to end at once (a stop was
// requested). Without hooks a pause delivers everything but input and runs to its end.
struct PauseHooks {
    void (*deliverEvents)() = nullptr;
    bool (*endNow)() = nullptr;
};
void SetPauseHooks(PauseHooks hooks);

// The clock in force; the real one unless a test installed another.
Clock& CurrentClock();
void InstallClock(Clock* clock);  // nullptr restores the real clock

class VirtualClock : public Clock {
public:
    explicit VirtualClock(LocalDateTime start = {2026, 3, 9, 14, 15, 3}) : m_start(start) {}
    uint64_t NowUs() override { return m_nowUs; }
    void Sleep(uint64_t us) override;
    LocalDateTime Local() override;
    // The local time above, read in the machine's time zone, with the milliseconds of the
    // virtual time.
    int64_t UtcMs() override;
    void Advance(uint64_t us) { m_nowUs += us; }
    void SetLocal(LocalDateTime start) {
        m_start = start;
        m_startUs = m_nowUs;
    }
    // Every pause taken through Pause(), in milliseconds, in order.
    const std::vector<unsigned>& Pauses() const { return m_pauses; }
    void ClearPauses() { m_pauses.clear(); }
    void RecordPause(unsigned ms) {
        m_pauses.push_back(ms);
        if (onPause)
            onPause(ms);
    }
    // Runs at every pause, once it is recorded: tests act "during" a pause here.
    std::function<void(unsigned ms)> onPause;

private:
    uint64_t m_nowUs = 0;
    uint64_t m_startUs = 0;
    LocalDateTime m_start;
    std::vector<unsigned> m_pauses;
};

// The local date and time of the clock in force with its offset from UTC, for records that
// must stay unambiguous across time zones and daylight-saving changes.
struct LocalStamp {
    LocalDateTime local;
    int utcOffsetSeconds;
};
LocalStamp CurrentLocalStamp();
// The system's, whatever clock is in force: local time and offset from one reading of the
// system time, so the offset belongs to that very second (also in the repeated hour when
// daylight saving ends). Inline, for the launchers too.
inline LocalStamp SystemLocalStamp() {
    const time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    return {
        {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec},
        static_cast<int>(local.tm_gmtoff)};
}

// Hooks for a virtual clock that other parts (the simulated board) read.
uint64_t ClockNowUs(void* ctx);
void ClockSleepUs(void* ctx, uint64_t us);

}  // namespace platform
