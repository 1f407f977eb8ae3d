/*
 * Drives one main dialog against the simulated board for the benchmarks. The constructor enters a
 * scratch directory, installs the virtual clock, resets and configures the simulator, answers
 * message boxes and waits for the window to be exposed. The destructor removes the clock hooks and
 * the responder, then restores the directory. Tick and MeasuredTickNs advance the virtual clock
 * one timer period before calling the timer handler. The free functions walk the simulator's call
 * record from its first entry.
 */
#include "bench/bench_dialog.h"

#include <unistd.h>
#include <QApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "board/streams.h"

namespace bench {

// Reads /proc/self/status token by token, skipping the rest of any line whose key is not VmRSS:.
// Returns 0 when the file can't be read or has no such line.
long ResidentKb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

BenchDialog::BenchDialog(const char* serialDigits) {
    ::EnsureApplication();
    // mkdtemp fills in the XXXXXX in place. On failure m_dir stays empty, and neither the working
    // directory nor XDG_DATA_HOME is changed.
    char tmpl[] = "/tmp/ravlen-bench-XXXXXX";
    if (char* dir = mkdtemp(tmpl))
        m_dir = dir;
    m_previousDir = std::filesystem::current_path().string();
    if (!m_dir.empty()) {
        std::filesystem::current_path(m_dir);
        // The tube record and the event journal of a benchmark's runs stay in its folder.
        setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
    }

    platform::InstallClock(&m_clock);
    ravlen_sim_reset();
    ravlen_sim_set_controller(0, nullptr, serialDigits);
    ravlen_sim_set_noise(0, 0, 1);
    ravlen_sim_set_clock(platform::ClockNowUs, platform::ClockSleepUs, nullptr);
    // The low four bits of the type select the buttons: Yes/No boxes get IDYES, and every other
    // box gets IDOK.
    platform::SetMessageBoxResponder([](const platform::MessageBoxRequest& request) {
        return (request.type & 0xF) == platform::MB_YESNO ? platform::IDYES : platform::IDOK;
    });

    m_dlg = std::make_unique<CTubeControlDlg>();
    m_dlg->Create();
    // Until the platform reports the window exposed, every paint request is dropped, and
    // the figures would leave out all painting.
    for (int i = 0; i < 200 && !(m_dlg->windowHandle() && m_dlg->windowHandle()->isExposed()); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!(m_dlg->windowHandle() && m_dlg->windowHandle()->isExposed()))
            usleep(1000);
    }
    QCoreApplication::processEvents();
}

bool BenchDialog::Exposed() const {
    return m_dlg->windowHandle() && m_dlg->windowHandle()->isExposed();
}

void BenchDialog::Flush() {
    QCoreApplication::processEvents();
}

void BenchDialog::HoldMonitorTimer() {
    // Timer 1 is the one Tick and MeasuredTickNs deliver themselves through OnTimer(1).
    m_dlg->KillTimer(1);
}

BenchDialog::~BenchDialog() {
    // The dialog goes first, so its teardown still runs with the virtual clock and the responder
    // installed.
    m_dlg->Destroy();
    m_dlg.reset();
    ravlen_sim_set_read_latency_ms(0);
    ravlen_sim_set_clock(nullptr, nullptr, nullptr);
    platform::SetMessageBoxResponder(nullptr);
    platform::InstallClock(nullptr);
    std::error_code ec;
    // The error_code overloads keep a failed restore or removal from throwing out of the
    // destructor.
    std::filesystem::current_path(m_previousDir, ec);
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ec);
}

bool BenchDialog::Connect() {
    m_dlg->ClickControl(IDC_START);
    for (int i = 0; i < 10 && !m_dlg->IsControlEnabled(IDC_HV_ON); ++i)
        Tick();
    return m_dlg->IsControlEnabled(IDC_HV_ON);
}

bool BenchDialog::ConnectWithHighVoltage(const char* kv, const char* ua) {
    if (!Connect())
        return false;
    SetEdits(kv, ua);
    m_dlg->OnHvOn();
    for (int i = 0; i < 5; ++i)
        Tick();
    return m_dlg->m_hvOn;
}

void BenchDialog::SetEdits(const char* kv, const char* ua) {
    m_dlg->SetDlgItemText(IDC_KV_EDIT, kv);
    m_dlg->SetDlgItemText(IDC_UA_EDIT, ua);
}

void BenchDialog::Tick() {
    // The period is in ms and the clock in µs: a 100 ms period advances 100000 µs.
    m_clock.Advance(static_cast<uint64_t>(m_dlg->m_timerPeriodMs) * 1000);
    m_dlg->OnTimer(1);
}

uint64_t BenchDialog::MeasuredTickNs() {
    m_clock.Advance(static_cast<uint64_t>(m_dlg->m_timerPeriodMs) * 1000);
    // The stamp is taken after advancing, so only the handler and the paints it leaves are timed.
    const uint64_t t0 = HostNowNs();
    m_dlg->OnTimer(1);
    Flush();
    return HostNowNs() - t0;
}

void BenchDialog::UseRealClock(unsigned latencyMs) {
    ravlen_sim_set_clock(nullptr, nullptr, nullptr);
    platform::InstallClock(nullptr);
    ravlen_sim_set_read_latency_ms(latencyMs);
}

void BenchDialog::UseRealClockStampedAsTheProgram(unsigned latencyMs) {
    UseRealClock(latencyMs);
    // Board stamps come from platform::ClockNowUs again, now without the virtual clock. Read waits
    // sleep on the calling thread.
    ravlen_sim_set_clock(
        platform::ClockNowUs,
        [](void*, uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }, nullptr);
}

uint64_t BenchDialog::PauseTotalMs() const {
    const auto& p = m_clock.Pauses();
    // The uint64_t{0} seed keeps the sum in 64 bits.
    return std::accumulate(p.begin(), p.end(), uint64_t{0});
}

uint64_t FirstEnablesDroppedUs(uint64_t fromUs) {
    const size_t n = ravlen_sim_call_count();
    for (size_t i = 0; i < n; ++i) {
        ravlen_sim_call c{};
        if (!ravlen_sim_get_call(i, &c))
            break;
        // Checking length >= 2 comes before reading data[1]. The write must be the set-low-byte
        // command with every kHvEnables bit clear.
        if (c.time_us >= fromUs && c.entry && std::strcmp(c.entry, "FT_Write") == 0 && c.length >= 2 &&
            c.data[0] == streams::kSetLowByte && (c.data[1] & streams::kHvEnables) == 0)
            return c.time_us;
    }
    return 0;
}

CallCounts CountCalls() {
    CallCounts counts;
    const size_t n = ravlen_sim_call_count();
    for (size_t i = 0; i < n; ++i) {
        ravlen_sim_call c{};
        if (!ravlen_sim_get_call(i, &c))
            break;
        // A null entry counts as "other" with an empty name. Names are joined with commas, as in
        // "A,B".
        const char* entry = c.entry ? c.entry : "";
        if (std::strcmp(entry, "FT_Write") == 0) {
            ++counts.writes;
        } else if (std::strcmp(entry, "FT_Read") == 0) {
            ++counts.reads;
        } else if (std::strcmp(entry, "FT_SetTimeouts") == 0) {
            ++counts.timeouts;
        } else {
            ++counts.others;
            if (!counts.otherNames.empty())
                counts.otherNames += ",";
            counts.otherNames += entry;
        }
    }
    return counts;
}

}  // namespace bench
