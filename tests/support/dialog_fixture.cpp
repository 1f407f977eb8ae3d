/*
 * Sets up and tears down each dialog test. Setup provides one offscreen Qt application, a scratch
 * working directory, and a virtual clock used by both the platform layer and the simulator. It
 * also resets the simulator with zero noise and installs a message-box responder that records
 * every box and answers from the queue. The dialog is created on first use and destroyed in
 * TearDown or RestartDialog. Tick moves the clock one timer period before each timer event, so the
 * dialog sees time pass between ticks.
 */
#include "tests/support/dialog_fixture.h"

#include <unistd.h>
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

void DialogTest::SetUp() {
    EnsureApplication();
    m_dir = std::make_unique<ScratchDirectory>();
    platform::InstallClock(&clock);
    ravlen_sim_reset();
    ravlen_sim_set_noise(0, 0, 1);
    // The simulator reads time through the platform clock functions, so both follow the clock
    // installed above.
    ravlen_sim_set_clock(platform::ClockNowUs, platform::ClockSleepUs, nullptr);
    platform::SetMessageBoxResponder([this](const platform::MessageBoxRequest& request) {
        boxes.push_back(request);
        if (whileBoxOpen)
            whileBoxOpen(request);
        if (!answers.empty()) {
            int a = answers.front();
            answers.pop_front();
            return a;
        }
        // The low four bits of the type select the buttons: a yes/no box gets IDYES, and any other
        // box gets IDOK.
        return (request.type & 0xF) == platform::MB_YESNO ? platform::IDYES : platform::IDOK;
    });
}

void DialogTest::TearDown() {
    if (m_dlg) {
        m_dlg->Destroy();
        m_dlg.reset();
    }
    ravlen_sim_set_clock(nullptr, nullptr, nullptr);
    platform::SetMessageBoxResponder(nullptr);
    platform::InstallClock(nullptr);
    m_dir.reset();
}

CTubeControlDlg& DialogTest::Dlg() {
    if (!m_dlg) {
        m_dlg = std::make_unique<CTubeControlDlg>();
        m_dlg->Create();
    }
    return *m_dlg;
}

void DialogTest::Tick(int n) {
    for (int i = 0; i < n; ++i) {
        // The period is in milliseconds and the clock counts microseconds, so a 100 ms period
        // advances 100000.
        clock.Advance(static_cast<uint64_t>(Dlg().m_timerPeriodMs) * 1000);
        Dlg().FireTimer(1);
    }
}

void DialogTest::ConnectReady() {
    PressStart();
    // Gives up after ten ticks even if HV ON never becomes enabled, so the test must check that
    // state itself.
    for (int i = 0; i < 10 && !Enabled(IDC_HV_ON); ++i)
        Tick();
}

std::vector<SimCall> DialogTest::Calls() const {
    std::vector<SimCall> out;
    const size_t n = ravlen_sim_call_count();
    for (size_t i = 0; i < n; ++i) {
        ravlen_sim_call c{};
        if (!ravlen_sim_get_call(i, &c))
            break;
        // A null entry name is stored as an empty string.
        SimCall s{c.entry ? c.entry : "", c.status, c.time_us, {c.arg[0], c.arg[1], c.arg[2]}, {}};
        if (c.data && c.length)
            s.data.assign(c.data, c.data + c.length);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::vector<uint8_t>> DialogTest::Writes() const {
    std::vector<std::vector<uint8_t>> out;
    for (const SimCall& c : Calls())
        if (c.entry == "FT_Write")
            out.push_back(c.data);
    return out;
}

void DialogTest::ClearCalls() {
    ravlen_sim_clear_record();
    clock.ClearPauses();
}

void DialogTest::RestartDialog() {
    if (m_dlg) {
        m_dlg->Destroy();
        m_dlg.reset();
    }
    // The clock is replaced with a default-constructed one. The answers queue, whileBoxOpen and
    // the scratch directory carry over, and the responder still captures this fixture.
    clock = platform::VirtualClock();
    ravlen_sim_reset();
    ravlen_sim_set_noise(0, 0, 1);
    ravlen_sim_set_clock(platform::ClockNowUs, platform::ClockSleepUs, nullptr);
    boxes.clear();
}
