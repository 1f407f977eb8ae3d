// Host work of a monitor tick on the libftdi1 driver: the dialog connected through real
// libusb and libftdi1 to the emulated chip, ticks delivered in virtual time as the dialog
// tests do. The figure is the user CPU time of the dialog's own thread: the program, the
// driver, libftdi1, libusb, and umockdev's wrapping of each request, which makes it an
// upper bound. The chip's side runs on umockdev's thread and is not counted. Kernel time
// and wall time per tick are given for information: with the emulated chip every request
// is a few socket round trips, where a real device node takes one system call.
//
// Not a test: tools/bench runs it and takes its rows (RAVLEN_BENCH_FIGURES).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/usb/usb_dialog_fixture.h"

namespace {

constexpr double kBudgetMs = 1.0;
constexpr int kTicks = 300;

struct Cpu {
    double user = 0, system = 0;
};
Cpu ThreadCpu() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return {r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3,
            r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3};
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void Row(const char* name, double value, const char* unit, const char* target, bool budget) {
    std::printf("%-60s %8.3f %s  %s\n", name, value, unit, target);
    const char* path = std::getenv("RAVLEN_BENCH_FIGURES");
    if (!path)
        return;
    FILE* out = std::fopen(path, "a");
    if (!out)
        return;
    if (budget)
        std::fprintf(out, "%s\t%.3f\t%s\t%s\t%.3f\t%s\n", name, value, unit, target, value / kBudgetMs,
                     value <= kBudgetMs ? "pass" : "miss");
    else
        std::fprintf(out, "%s\t%.3f\t%s\t%s\t-\tinfo\n", name, value, unit, target);
    std::fclose(out);
}

class UsbTickBench : public UsbConnectionTest {
protected:
    void Measure(const char* what) {
        Tick(5);  // warm caches and the display average
        std::vector<double> wall, periods;
        const long requests0 = bed->Requests();
        Cpu cpu;
        for (int i = 0; i < kTicks; ++i) {
            const Cpu c0 = ThreadCpu();
            const auto w0 = std::chrono::steady_clock::now();
            Tick();
            const auto w1 = std::chrono::steady_clock::now();
            const Cpu c1 = ThreadCpu();
            cpu.user += c1.user - c0.user;
            cpu.system += c1.system - c0.system;
            wall.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
            // Beside each tick, five sleeps of the latency timer on the same loaded machine:
            // the floor a tick of five held answers cannot go below.
            for (int p = 0; p < 5; ++p)
                std::this_thread::sleep_for(std::chrono::milliseconds(bed->Latency()));
            periods.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w1).count());
        }
        ASSERT_EQ(Failures(), std::vector<std::string>{});
        char name[128];
        std::snprintf(name, sizeof name, "host CPU per tick, libftdi1 driver, %s (user)", what);
        Row(name, cpu.user / kTicks, "ms", "<= 1 ms", true);
        std::snprintf(name, sizeof name, "kernel CPU per tick, emulated chip, %s", what);
        Row(name, cpu.system / kTicks, "ms", "info: umockdev's socket traffic", false);
        std::snprintf(name, sizeof name, "usbfs requests per tick, %s", what);
        Row(name, static_cast<double>(bed->Requests() - requests0) / kTicks, "ioctls",
            "info: one system call each on a real device node", false);
        std::snprintf(name, sizeof name, "wall time per tick, emulated chip, %s (median)", what);
        Row(name, Percentile(wall, 0.5), "ms", "info: five answers, each held for the latency timer", false);
        std::snprintf(name, sizeof name, "wall time per tick, emulated chip, %s (worst)", what);
        Row(name, Percentile(wall, 1.0), "ms", "info", false);
        std::snprintf(name, sizeof name, "five sleeps of the latency timer beside each tick, %s (median)",
                      what);
        Row(name, Percentile(periods, 0.5), "ms", "info: the floor of a tick's wall time", false);
    }
};

TEST_F(UsbTickBench, HighVoltageOff) {
    ConnectReady();
    ASSERT_TRUE(Enabled(IDC_HV_ON));
    Measure("high voltage off");
}

TEST_F(UsbTickBench, HighVoltageOn) {
    ConnectReady();
    Dlg().SetDlgItemText(IDC_KV_EDIT, "30");
    Dlg().SetDlgItemText(IDC_UA_EDIT, "100");
    Dlg().OnHvOn();
    ASSERT_TRUE(Dlg().m_hvOn);
    Measure("high voltage on");
}

}  // namespace
