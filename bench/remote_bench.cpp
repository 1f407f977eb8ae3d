// The remote interface: how long a query waits for its answer while the program idles and
// while a setpoint application holds the dialog's thread in its pauses and settle waits
// (the server answers from its own thread), how many queries a client gets answered in a
// second, and what serving a querying client adds to the monitor tick.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dialog.h"
#include "bench/figures.h"
#include "remote/remote_control.h"

namespace {

using bench::HostNowNs;

// A blocking client of the local socket, on the benchmark's own thread.
class Client {
public:
    explicit Client(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Client() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    bool Send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The next line, or false after ms without one.
    bool Line(std::string& line, int ms = 2000) {
        for (;;) {
            const size_t lf = m_buffer.find('\n', m_taken);
            if (lf != std::string::npos) {
                line.assign(m_buffer, m_taken, lf - m_taken);
                m_taken = lf + 1;
                if (m_taken > 65536) {
                    m_buffer.erase(0, m_taken);
                    m_taken = 0;
                }
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
    std::string m_buffer;
    size_t m_taken = 0;
};

// A dialog serving its local socket in the scratch folder, with remote control allowed.
struct ServingDialog {
    ServingDialog() {
        remote::StartOptions options;
        options.serve = true;
        options.allowed = true;
        options.localPath = "/tmp/ravlen-bench-remote-" + std::to_string(getpid()) + ".sock";
        remote::SetStartOptions(options);
        path = options.localPath;
        dialog = std::make_unique<bench::BenchDialog>();
    }
    ~ServingDialog() {
        dialog.reset();
        remote::SetStartOptions({});
    }
    std::string path;
    std::unique_ptr<bench::BenchDialog> dialog;
};

struct Latencies {
    std::vector<double> us;
    double Median() {
        if (us.empty())
            return 0;
        std::sort(us.begin(), us.end());
        return us[us.size() / 2];
    }
    double Worst() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
};

// Round trips of one query after another, until `stop`; each one's time in microseconds.
void RoundTrips(Client& c, const std::atomic<bool>& stop, Latencies& out, bool& failed) {
    std::string line;
    while (!stop) {
        const uint64_t t0 = HostNowNs();
        if (!c.Send("MEAS:ALL?\n") || !c.Line(line, 1000)) {
            failed = true;
            return;
        }
        out.us.push_back(static_cast<double>(HostNowNs() - t0) / 1e3);
    }
}

void RemoteQueryLatency(benchmark::State& state) {
    const bool applying = state.range(0) != 0;
    ServingDialog serving;
    bench::BenchDialog& s = *serving.dialog;
    if (!s.ConnectWithHighVoltage("30", "100")) {
        state.SkipWithError("the dialog did not connect");
        return;
    }
    Client c(serving.path);
    if (!c.Ok()) {
        state.SkipWithError("no connection to the local socket");
        return;
    }
    Latencies latencies;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        bool failed = false;
        std::thread client([&] { RoundTrips(c, stop, latencies, failed); });
        if (applying) {
            // On the real clock the application holds the dialog's thread for its pauses
            // and settle waits (about two seconds), alternately to 40 kV 80 uA and back.
            s.UseRealClock(4);
            s.SetEdits(state.iterations() % 2 ? "30" : "40", state.iterations() % 2 ? "100" : "80");
            const uint64_t t0 = HostNowNs();
            s.Dlg().ClickControl(IDC_SET_HV_AND_UA);
            state.SetIterationTime(static_cast<double>(HostNowNs() - t0) * 1e-9);
        } else {
            // Idle: the event loop turns, and the ticks come on the real clock.
            const uint64_t t0 = HostNowNs();
            while (HostNowNs() - t0 < 2'000'000'000ull)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            state.SetIterationTime(static_cast<double>(HostNowNs() - t0) * 1e-9);
        }
        stop = true;
        client.join();
        if (failed) {
            state.SkipWithError("a query went unanswered");
            return;
        }
    }
    const std::string when = applying ? "during a setpoint application" : "idle";
    state.counters["queries"] = static_cast<double>(latencies.us.size());
    bench::PublishAtMost("query answered, " + when + ": median", latencies.Median(), "us", 100000,
                         "<= 100 ms");
    bench::PublishAtMost("query answered, " + when + ": worst of " + std::to_string(latencies.us.size()),
                         latencies.Worst(), "us", 100000, "<= 100 ms");
}
BENCHMARK(RemoteQueryLatency)
    ->ArgName("applying")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void RemoteQueriesPerSecond(benchmark::State& state) {
    const bool pipelined = state.range(0) != 0;
    ServingDialog serving;
    bench::BenchDialog& s = *serving.dialog;
    if (!s.Connect()) {
        state.SkipWithError("the dialog did not connect");
        return;
    }
    s.HoldMonitorTimer();
    Client c(serving.path);
    constexpr int kQueries = 10000;
    std::string all;
    for (int i = 0; i < kQueries; ++i)
        all += "MEAS:ALL?\n";
    double rate = 0;
    for (auto _ : state) {
        std::string line;
        const uint64_t t0 = HostNowNs();
        int answered = 0;
        if (pipelined) {
            std::thread writer([&] { c.Send(all); });
            while (answered < kQueries && c.Line(line))
                ++answered;
            writer.join();
        } else {
            while (answered < kQueries && c.Send("MEAS:ALL?\n") && c.Line(line))
                ++answered;
        }
        const double seconds = static_cast<double>(HostNowNs() - t0) * 1e-9;
        state.SetIterationTime(seconds);
        if (answered != kQueries) {
            state.SkipWithError("queries went unanswered");
            return;
        }
        rate = kQueries / seconds;
    }
    bench::PublishInfo(
        pipelined ? "queries per second, 10000 sent at once" : "queries per second, one after another", rate,
        "1/s", "one client on the local socket");
}
BENCHMARK(RemoteQueriesPerSecond)
    ->ArgName("pipelined")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The tick publishes the window's readings for the server: the same tick as MonitorTick, with
// the interface serving, and with a client asking one query after another all the while (on
// two cores its round trips compete with the dialog's thread for the processor).
void MonitorTickServing(benchmark::State& state) {
    const bool queried = state.range(0) != 0;
    ServingDialog serving;
    bench::BenchDialog& s = *serving.dialog;
    if (!s.ConnectWithHighVoltage("30", "100")) {
        state.SkipWithError("the dialog did not connect");
        return;
    }
    s.HoldMonitorTimer();
    s.Flush();
    Client c(serving.path);
    std::atomic<bool> stop{false};
    Latencies latencies;
    bool failed = false;
    std::thread client;
    if (queried)
        client = std::thread([&] { RoundTrips(c, stop, latencies, failed); });
    uint64_t totalNs = 0;
    for (auto _ : state) {
        const uint64_t dt = s.MeasuredTickNs();
        state.SetIterationTime(static_cast<double>(dt) * 1e-9);
        totalNs += dt;
    }
    stop = true;
    if (client.joinable())
        client.join();
    bench::PublishAtMost(queried ? "host time per tick, high voltage on, a client querying without pause"
                                 : "host time per tick, high voltage on, remote interface serving",
                         static_cast<double>(totalNs) / static_cast<double>(state.iterations()) / 1e6, "ms",
                         1.0, "<= 1 ms (repaints included)");
}
BENCHMARK(MonitorTickServing)
    ->ArgName("queried")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
