// Host work of a monitor tick on the libftdi1 driver: the dialog connected through real
// libusb and libftdi1 to the emulated chip, ticks delivered in virtual time as the dialog
// tests do.
//
// The figure held to the budget is the driver's own user CPU: the CPU time of the dialog's
// thread inside the driver's entry points (the driver, libftdi1, libusb), less the time
// inside the system calls they make. Those are the usbfs requests, which on the emulated
// chip are umockdev's (its preload library hands each to the test bed through a few socket
// round trips, where a real device node takes one system call), and libusb's poll, read and
// write of its descriptors. The executable's own ioctl, poll, read and write come first in
// the library search and time each call on its way to umockdev's and the C library's. All
// spans are read from the thread's CPU clock, and what reading it costs is taken out too.
// libusb reaps more often than it would on a real node, which always lets it sleep in poll,
// so the figure is an upper bound.
//
// Given for information: the time in umockdev's requests and in the other system calls,
// the user CPU of the dialog's whole thread per tick on the emulated chip (the program, the
// driver and umockdev's wrapping of each request: the figure this benchmark used to hold to
// the budget, though it is mostly the test bed's), its kernel CPU, and the wall time per
// tick. The chip's side runs on umockdev's thread and is not counted.
//
// Not a test: tools/bench runs it and takes its rows (RAVLEN_BENCH_FIGURES).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "device/d2xx_binding.h"
#include "tests/usb/usb_dialog_fixture.h"

namespace {

constexpr double kBudgetMs = 0.2;
constexpr int kTicks = 300;

// The CPU time of the calling thread, in nanoseconds.
int64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// On the dialog's thread: time inside the driver's entry points and, within them, inside
// the usbfs requests and the other system calls.
struct DriverTime {
    int64_t inDriverNs = 0;
    int64_t inRequestsNs = 0;
    int64_t inOtherCallsNs = 0;
    long calls = 0;
    long requests = 0;
    long otherCalls = 0;
};
thread_local bool t_inDriver = false;
thread_local DriverTime t_time;

// The entry points as the driver exports them; the dialog calls the wrappers below instead.
D2xxBinding g_driver;

template <auto Slot, typename Fn>
struct Timed;
template <auto Slot, typename R, typename... A>
struct Timed<Slot, R (*)(A...)> {
    static R Call(A... a) {
        const int64_t t0 = ThreadCpuNs();
        t_inDriver = true;
        const R r = (g_driver.*Slot)(a...);
        t_inDriver = false;
        t_time.inDriverNs += ThreadCpuNs() - t0;
        ++t_time.calls;
        return r;
    }
};

void TimeTheDriver(D2xxBinding& binding) {
    g_driver = binding;
#define RAVLEN_TIMED_SLOT(name, type, suffix) \
    if (binding.name)                         \
        binding.name = &Timed<&D2xxBinding::name, type>::Call;
    RAVLEN_D2XX_ENTRY_POINTS(RAVLEN_TIMED_SLOT)
#undef RAVLEN_TIMED_SLOT
}

// The next definition of a function after the executable's: umockdev's, or the C library's.
template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Runs a system call, timed into `ns` while the driver runs.
template <typename Call>
auto TimedCall(int64_t& ns, long& count, Call call) {
    if (!t_inDriver)
        return call();
    const int64_t t0 = ThreadCpuNs();
    const auto r = call();
    ns += ThreadCpuNs() - t0;
    ++count;
    return r;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    static const auto next = Next<int (*)(int, unsigned long, ...)>("ioctl");
    return TimedCall(t_time.inRequestsNs, t_time.requests, [&] { return next(fd, request, arg); });
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeoutMs) {
    static const auto next = Next<int (*)(pollfd*, nfds_t, int)>("poll");
    return TimedCall(t_time.inOtherCallsNs, t_time.otherCalls, [&] { return next(fds, n, timeoutMs); });
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
    return TimedCall(t_time.inOtherCallsNs, t_time.otherCalls, [&] { return next(fd, buf, n); });
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    return TimedCall(t_time.inOtherCallsNs, t_time.otherCalls, [&] { return next(fd, buf, n); });
}

namespace {

struct Cpu {
    double user = 0, system = 0;
};
Cpu ThreadCpu() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return {r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3,
            r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3};
}

// What one reading of the thread's CPU clock costs, the median of a few thousand.
int64_t ClockReadingNs() {
    std::vector<int64_t> costs;
    for (int i = 0; i < 2000; ++i) {
        const int64_t t0 = ThreadCpuNs();
        const int64_t t1 = ThreadCpuNs();
        costs.push_back(t1 - t0);
    }
    std::sort(costs.begin(), costs.end());
    return costs[costs.size() / 2];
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
        TimeTheDriver(Dlg().m_d2xx);
        t_time = {};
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
        const DriverTime driver = t_time;
        Dlg().m_d2xx = g_driver;
        ASSERT_EQ(Failures(), std::vector<std::string>{});
        // Each span reads the clock twice: what one reading costs lands once in the driver's
        // time outside the system calls, for each system call and each entry point.
        const int64_t readNs = ClockReadingNs();
        const int64_t ownNs = driver.inDriverNs - driver.inRequestsNs - driver.inOtherCallsNs -
                              (driver.calls + driver.requests + driver.otherCalls) * readNs;
        char name[128];
        std::snprintf(name, sizeof name, "host CPU per tick, libftdi1 driver alone, %s (user)", what);
        Row(name, static_cast<double>(ownNs) / 1e6 / kTicks, "ms", "<= 0.2 ms", true);
        std::snprintf(name, sizeof name, "CPU per tick in umockdev's usbfs requests, %s", what);
        Row(name, static_cast<double>(driver.inRequestsNs) / 1e6 / kTicks, "ms",
            "info: the emulated chip's share of the driver's calls", false);
        std::snprintf(name, sizeof name, "CPU per tick in the driver's poll, read and write, %s", what);
        Row(name, static_cast<double>(driver.inOtherCallsNs) / 1e6 / kTicks, "ms",
            "info: kernel time, and umockdev's look at each descriptor", false);
        std::snprintf(name, sizeof name, "timed spans per tick (entry points, system calls), %s", what);
        char note[96];
        std::snprintf(note, sizeof note, "info: each less one reading of the clock, %.2f us",
                      static_cast<double>(readNs) / 1e3);
        Row(name, static_cast<double>(driver.calls + driver.requests + driver.otherCalls) / kTicks, "spans",
            note, false);
        std::snprintf(name, sizeof name, "host CPU per tick on the emulated chip, %s (user)", what);
        Row(name, cpu.user / kTicks, "ms", "info: program, driver and umockdev's wrapping", false);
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
