// A day of monitoring in virtual time: 86400 ticks with the interlock, the setpoints and the
// high voltage changing at random (seeded). Memory must level off, the controls must follow
// the rules at every tick, and the readings shown must follow the board.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>

#include "tests/safety/rig.h"

namespace safety {
namespace {

constexpr int kTicks = 86400;
constexpr int kSteady = 10;  // ticks without an event after which readings must have settled

long ResidentKiB() {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double Shown(CTubeControlDlg& dlg, int id) {
    return std::strtod(dlg.GetDlgItemText(id).c_str(), nullptr);
}

TEST(Soak, ADayOfTicksWithRandomEvents) {
    Rig rig("00012345");
    ravlen_sim_set_noise(0.02, 0.05, 7);
    CTubeControlDlg& dlg = rig.Dlg();
    rig.Do({Step::Start});
    rig.Do({Step::Ready});
    ASSERT_TRUE(dlg.IsControlEnabled(IDC_HV_ON));

    std::mt19937 rng(20260309);
    auto chance = [&](unsigned oneIn) { return rng() % oneIn == 0; };
    bool interlockClosed = true;
    int closedPolls = 10;  // polls that have seen the interlock closed in a row
    int quietTicks = 0;    // ticks since the last event
    long baseline = 0, peak = 0;
    const auto started = std::chrono::steady_clock::now();

    for (int tick = 1; tick <= kTicks; ++tick) {
        // One event at most per tick, each rare enough for long steady stretches.
        bool event = true;
        bool interlockOpened = false;
        if (chance(900)) {
            interlockClosed = !interlockClosed;
            ravlen_sim_set_interlock(0, interlockClosed ? 1 : 0);
            interlockOpened = !interlockClosed;
        } else if (!dlg.m_hvOn && dlg.IsControlEnabled(IDC_HV_ON) && chance(300)) {
            rig.Do({Step::HvOn});
        } else if (dlg.m_hvOn && chance(400)) {
            rig.Do({Step::HvOff});
        } else if (dlg.m_hvOn && chance(300)) {
            rig.Do({Step::Setpoint, 0, static_cast<double>(10 + rng() % 31),
                    static_cast<double>(5 + rng() % 96)});
        } else {
            event = false;
        }
        rig.Tick();
        // The real message loop delivers what the tick posted (repaints, show and hide
        // notices) before the next one; without it they would pile up and look like a leak.
        QCoreApplication::sendPostedEvents();
        ASSERT_FALSE(rig.Ended()) << "tick " << tick;
        ASSERT_TRUE(dlg.IsTimerRunning(1)) << "monitor stopped at tick " << tick << " after event " << event;
        closedPolls = interlockClosed ? closedPolls + 1 : 0;
        quietTicks = event ? 0 : quietTicks + 1;

        SCOPED_TRACE("tick " + std::to_string(tick));
        // Buttons, tiles and the X-RAY text follow the state at every tick.
        if (!interlockClosed) {
            ASSERT_FALSE(dlg.m_hvOn);
            ASSERT_FALSE(dlg.IsControlEnabled(IDC_HV_ON));
            ASSERT_FALSE(dlg.IsControlEnabled(IDC_HV_OFF));
            ASSERT_FALSE(dlg.IsControlEnabled(IDC_SET_HV_AND_UA));
        } else if (dlg.m_hvOn) {
            ASSERT_FALSE(dlg.IsControlEnabled(IDC_HV_ON));
            ASSERT_TRUE(dlg.IsControlEnabled(IDC_HV_OFF));
            ASSERT_TRUE(dlg.IsControlEnabled(IDC_SET_HV_AND_UA));
        } else if (closedPolls > 3) {
            ASSERT_TRUE(dlg.IsControlEnabled(IDC_HV_ON));
            ASSERT_TRUE(dlg.IsControlEnabled(IDC_HV_OFF));
            ASSERT_FALSE(dlg.IsControlEnabled(IDC_SET_HV_AND_UA));
        }
        // The tick shows the tile and the X-RAY text before the poll handles the interlock,
        // so when it opens they go out one tick later.
        if (!interlockOpened) {
            ASSERT_EQ(dlg.IsControlEnabled(IDC_HV_ENABLED), dlg.m_hvOn);
            ASSERT_EQ(dlg.IsControlVisible(IDC_XRAY_TEXT), dlg.m_hvOn);
        }
        ASSERT_TRUE(dlg.IsControlEnabled(IDC_MONITOR_READY));
        ASSERT_EQ(ravlen_sim_supply_enabled() != 0, dlg.m_hvOn);

        // Once settled, the banner is down and the averages sit on the board's outputs.
        if (quietTicks >= kSteady) {
            ASSERT_FALSE(dlg.IsControlVisible(IDC_OUT_OF_RANGE));
            ASSERT_NEAR(Shown(dlg, IDC_HV_MONITOR), ravlen_sim_output_kv(), 0.2);
            ASSERT_NEAR(Shown(dlg, IDC_UA_MONITOR), ravlen_sim_output_ua(), 0.5);
        }

        if (tick % 3600 == 0) {
            ravlen_sim_clear_record();  // the board's call record is test equipment, not program state
            rig.Clock().ClearPauses();
            const long now = ResidentKiB();
            if (tick == 2 * 3600)
                baseline = now;
            if (tick > 2 * 3600)
                peak = std::max(peak, now);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << kTicks << " ticks in " << seconds << " s; resident after warm-up " << baseline
              << " KiB, peak later " << peak << " KiB\n";
#if defined(__SANITIZE_ADDRESS__)
    // The address checker holds freed blocks back in its quarantine, so resident memory says
    // nothing there; its leak check at exit covers that build.
    (void)baseline;
#else
    // After two hours of warm-up, at most 512 KiB more over the remaining 22.
    EXPECT_LE(peak - baseline, 512) << "resident memory grows";
#endif
}

}  // namespace
}  // namespace safety
