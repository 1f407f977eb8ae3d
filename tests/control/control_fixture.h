// Operating the tube on the simulated board: forced monitor readings and the converter
// frames the dialog sent.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/dialog_fixture.h"

class ControlTest : public DialogTest {
protected:
    // The monitor converter sees the volts that these readings correspond to with the
    // scales now in force.
    void Force(double kv, double ua) {
        ravlen_sim_set_monitor_volts(0, kv / Dlg().m_kvPerVolt);
        ravlen_sim_set_monitor_volts(1, ua / Dlg().m_uaPerVolt);
    }

    void SetEdits(const char* kv, const char* ua) {
        Dlg().SetDlgItemText(IDC_KV_EDIT, kv);
        Dlg().SetDlgItemText(IDC_UA_EDIT, ua);
    }

    // Connected, buttons usable, HV ON answered Yes.
    void StartHv() {
        ConnectReady();
        Dlg().OnHvOn();
    }

    struct DacFrame {
        uint8_t channel;  // 0x18 high voltage, 0x19 current
        int code;
        bool operator==(const DacFrame&) const = default;
    };
    // The setpoint converter frames among the writes since the last ClearCalls.
    std::vector<DacFrame> DacFrames() const {
        std::vector<DacFrame> frames;
        for (const auto& w : Writes()) {
            if (w.size() == 12 && w[3] == 0x10 && (w[6] == 0x18 || w[6] == 0x19))
                frames.push_back({w[6], (w[7] << 4) | (w[8] >> 4)});
        }
        return frames;
    }

    unsigned PauseTotal() const { return std::accumulate(Pauses().begin(), Pauses().end(), 0u); }

    // On the real clock: runs the event loop until done() or the time is up.
    static bool SpinUntil(const std::function<bool()>& done, int ms) {
        const uint64_t end = platform::CurrentClock().NowUs() + static_cast<uint64_t>(ms) * 1000;
        while (!done() && platform::CurrentClock().NowUs() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    // Milliseconds from `fromUs` to the first write that drops the enables, or -1.
    double MsToEnablesDropped(uint64_t fromUs) const {
        for (const SimCall& c : Calls())
            if (c.entry == "FT_Write" && c.timeUs >= fromUs && c.data.size() >= 2 && c.data[0] == 0x80 &&
                (c.data[1] & 0x60) == 0)
                return static_cast<double>(c.timeUs - fromUs) / 1e3;
        return -1;
    }

    // How late a plain 10 ms sleep wakes here and now: the machine's own share of any delay.
    static double SleepLatenessMs() {
        const uint64_t t0 = platform::CurrentClock().NowUs();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return static_cast<double>(platform::CurrentClock().NowUs() - t0) / 1e3 - 10.0;
    }
};
