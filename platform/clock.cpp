#include "platform/clock.h"

#include <QCoreApplication>
#include <chrono>
#include <ctime>
#include <thread>

namespace platform {

namespace {

// Painting goes on in slices of this length; the last stretch of a wait is slept whole.
constexpr uint64_t kSliceUs = 10000;
constexpr uint64_t kLastStretchUs = 3000;

PauseHooks g_pauseHooks;

// A local date and time for mktime, which finds the time zone's offset then.
std::tm LocalTm(const LocalDateTime& local) {
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = -1;
    return tm;
}

// Sleeps until the steady clock reads `us` (the same clock NowUs reads).
void SleepUntil(uint64_t us) {
    using namespace std::chrono;
    std::this_thread::sleep_until(
        steady_clock::time_point(duration_cast<steady_clock::duration>(microseconds(us))));
}

class RealClock : public Clock {
public:
    uint64_t NowUs() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(
            duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }

    // Keeps the window painting while the handler waits. Input is held back by the dialog
    // machinery (its pause hooks; else by the event loop's flags) and ticks by the dialog's
    // own rule (a tick never runs inside a handler); a stop ends the wait at once.
    // The wait is measured against its end, not slept in pieces: each piece ends at an
    // absolute time, so late wake-ups do not add up, and the last stretch is slept without
    // painting in between, so a paint cannot run over the end.
    void Sleep(uint64_t us) override {
        const uint64_t deadline = NowUs() + us;
        for (;;) {
            uint64_t now = NowUs();
            if (now >= deadline)
                break;
            if (g_pauseHooks.endNow && g_pauseHooks.endNow())
                break;
            if (deadline - now > kLastStretchUs && QCoreApplication::instance()) {
                if (g_pauseHooks.deliverEvents)
                    g_pauseHooks.deliverEvents();
                else
                    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                if (g_pauseHooks.endNow && g_pauseHooks.endNow())
                    break;
                now = NowUs();
                if (now >= deadline)
                    break;
            }
            const uint64_t remaining = deadline - now;
            SleepUntil(remaining > kSliceUs + kLastStretchUs ? now + kSliceUs : deadline);
        }
    }
    LocalDateTime Local() override { return SystemLocalTime(); }
    int64_t UtcMs() override {
        using namespace std::chrono;
        return static_cast<int64_t>(
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    }
};

RealClock g_realClock;
Clock* g_clock = &g_realClock;

}  // namespace

Clock& CurrentClock() {
    return *g_clock;
}

void SetPauseHooks(PauseHooks hooks) {
    g_pauseHooks = hooks;
}

void InstallClock(Clock* clock) {
    g_clock = clock ? clock : &g_realClock;
}

void VirtualClock::Sleep(uint64_t us) {
    m_nowUs += us;
}

LocalDateTime VirtualClock::Local() {
    std::tm tm = LocalTm(m_start);
    tm.tm_sec += static_cast<int>((m_nowUs - m_startUs) / 1000000);
    std::time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    return {out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec};
}

int64_t VirtualClock::UtcMs() {
    std::tm tm = LocalTm(Local());
    const std::time_t t = mktime(&tm);
    return static_cast<int64_t>(t) * 1000 + static_cast<int64_t>((m_nowUs - m_startUs) / 1000 % 1000);
}

LocalStamp CurrentLocalStamp() {
    if (g_clock == &g_realClock)
        return SystemLocalStamp();
    // Another clock gives a local time only; its offset is the one the time zone has then.
    const LocalDateTime local = g_clock->Local();
    std::tm tm = LocalTm(local);
    mktime(&tm);
    return {local, static_cast<int>(tm.tm_gmtoff)};
}

uint64_t ClockNowUs(void*) {
    return CurrentClock().NowUs();
}

void ClockSleepUs(void*, uint64_t us) {
    CurrentClock().Sleep(us);
}

}  // namespace platform
