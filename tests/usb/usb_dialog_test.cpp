// The whole program on the libftdi1 driver: the dialog loads libftd2xx.so by name as
// always and finds the driver (the executable's run path), which reaches the emulated chip
// through real libusb and libftdi1. The same board model answers as on the simulator's
// D2XX path, so the bytes on the wire must be the very bytes the simulator records there.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/mpsse_engine.h"
#include "sim/simulator.h"
#include "tests/usb/usb_dialog_fixture.h"

namespace {

using ravlen::sim::Simulator;
using WireWrites = std::vector<std::vector<uint8_t>>;

// The simulator's D2XX entry points, called as its library's exports call them.
namespace simpath {
FT_STATUS Open(int n, FT_HANDLE* h) {
    return Simulator::Instance().Open(n, h);
}
FT_STATUS OpenEx(PVOID a, DWORD f, FT_HANDLE* h) {
    return Simulator::Instance().OpenEx(a, f, h);
}
FT_STATUS Close(FT_HANDLE h) {
    return Simulator::Instance().Close(h);
}
FT_STATUS Read(FT_HANDLE h, LPVOID b, DWORD n, LPDWORD r) {
    return Simulator::Instance().Read(h, b, n, r);
}
FT_STATUS Write(FT_HANDLE h, LPVOID b, DWORD n, LPDWORD w) {
    return Simulator::Instance().Write(h, b, n, w);
}
FT_STATUS ResetDevice(FT_HANDLE h) {
    return Simulator::Instance().ResetDevice(h);
}
FT_STATUS ListDevices(PVOID a, PVOID b, DWORD f) {
    return Simulator::Instance().ListDevices(a, b, f);
}
FT_STATUS Purge(FT_HANDLE h, ULONG m) {
    return Simulator::Instance().Purge(h, m);
}
FT_STATUS SetTimeouts(FT_HANDLE h, ULONG r, ULONG w) {
    return Simulator::Instance().SetTimeouts(h, r, w);
}
FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* n) {
    return Simulator::Instance().GetQueueStatus(h, n);
}
FT_STATUS SetBitMode(FT_HANDLE h, UCHAR m, UCHAR o) {
    return Simulator::Instance().SetBitMode(h, m, o);
}
FT_STATUS SetLatencyTimer(FT_HANDLE h, UCHAR l) {
    return Simulator::Instance().SetLatencyTimer(h, l);
}
FT_STATUS GetLatencyTimer(FT_HANDLE h, UCHAR* l) {
    return Simulator::Instance().GetLatencyTimer(h, l);
}
FT_STATUS EeProgram(FT_HANDLE h, PFT_PROGRAM_DATA d) {
    return Simulator::Instance().EeProgram(h, d);
}
FT_STATUS EeRead(FT_HANDLE h, PFT_PROGRAM_DATA d) {
    return Simulator::Instance().EeRead(h, d);
}
}  // namespace simpath

class UsbDialogTest : public UsbConnectionTest {
protected:
    // A new dialog on a fresh board; the emulated chip stays on the bus.
    void Restart() {
        // The program closes its handle only before a new discovery; this dialog's must be
        // closed before the next one opens the chip.
        Dlg().m_d2xx.FT_Close(Dlg().m_ftHandle);
        ConnectionTest::TearDown();
        boxes.clear();
        answers.clear();
        statuses.clear();
        ConnectionTest::SetUp();
        bed->ClearRecord();
    }

    // Points the dialog at the simulator's entry points instead of the driver it loaded.
    void UseSimulatorPath() {
        D2xxBinding& b = Dlg().m_d2xx;
        b.FT_Open = simpath::Open;
        b.FT_OpenEx = simpath::OpenEx;
        b.FT_Close = simpath::Close;
        b.FT_Read = simpath::Read;
        b.FT_Write = simpath::Write;
        b.FT_ResetDevice = simpath::ResetDevice;
        b.FT_ListDevices = simpath::ListDevices;
        b.FT_Purge = simpath::Purge;
        b.FT_SetTimeouts = simpath::SetTimeouts;
        b.FT_GetQueueStatus = simpath::GetQueueStatus;
        b.FT_SetBitMode = simpath::SetBitMode;
        b.FT_SetLatencyTimer = simpath::SetLatencyTimer;
        b.FT_GetLatencyTimer = simpath::GetLatencyTimer;
        b.FT_EE_Program = simpath::EeProgram;
        b.FT_EE_Read = simpath::EeRead;
    }

    // Runs `steps` on both paths; each step's writes, as the wire saw them on the USB path
    // and as the simulator recorded its FT_Write calls on the D2XX path.
    struct Both {
        std::vector<WireWrites> usb, sim;
    };
    Both RunOnBothPaths(const std::vector<std::function<void()>>& steps) {
        Both out;
        for (bool simPath : {false, true}) {
            Restart();
            if (simPath)
                UseSimulatorPath();
            for (const auto& step : steps) {
                ClearCalls();
                bed->ClearRecord();
                step();
                (simPath ? out.sim : out.usb).push_back(simPath ? Writes() : bed->OutTransfers());
            }
        }
        return out;
    }
};

TEST_F(UsbDialogTest, ConnectsOverUsbWithTheSimulatorsBytesAndReachesReady) {
    WatchStatus();
    ConnectReady();
    EXPECT_TRUE(Enabled(IDC_HV_ON));
    EXPECT_EQ(Failures(), std::vector<std::string>{});
    // Serial 00012345 is a controller of the newer generation.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Ravlen Controller Ready..."), statuses.end());
    EXPECT_EQ(Text(IDC_SERIAL_TEXT).rfind("Ravlen Serial Number 00012345", 0), 0u);
    EXPECT_EQ(bed->BitMode(), FT_BITMODE_MPSSE);
    EXPECT_EQ(bed->Latency(), kLatencyMs);

    // The connection sequence and three monitor ticks, step by step, on both paths.
    const Both both = RunOnBothPaths(
        {[&] { PressStart(); }, [&] { Tick(); }, [&] { Tick(); }, [&] { Tick(); }, [&] { Tick(3); }});
    ASSERT_EQ(both.usb.size(), both.sim.size());
    for (size_t i = 0; i < both.usb.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(both.usb[i].empty());
        EXPECT_EQ(both.usb[i], both.sim[i]);
    }
}

TEST_F(UsbDialogTest, MonitorTicksShowTheBoardsReadings) {
    ConnectReady();
    ravlen_sim_set_monitor_volts(0, 10.0 / Dlg().m_kvPerVolt);
    ravlen_sim_set_monitor_volts(1, 20.0 / Dlg().m_uaPerVolt);
    // HV OFF starts the display's average afresh, so one tick shows the new readings.
    Dlg().OnHvOff();
    Tick();
    EXPECT_EQ(Text(IDC_HV_MONITOR), "10.0kV");
    EXPECT_EQ(Text(IDC_UA_MONITOR), "20.0uA");
    EXPECT_EQ(Text(IDC_PORT_TEXT).substr(15), "Port1:00000111");
    EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(UsbDialogTest, HvOnAnsweredYesAndHvOffPutTheSimulatorsBytesOnTheWire) {
    const Both both = RunOnBothPaths({[&] { ConnectReady(); },
                                      [&] {
                                          Dlg().SetDlgItemText(IDC_KV_EDIT, "30");
                                          Dlg().SetDlgItemText(IDC_UA_EDIT, "100");
                                          Dlg().OnHvOn();
                                          EXPECT_TRUE(Dlg().m_hvOn);
                                          EXPECT_TRUE(ravlen_sim_supply_enabled());
                                      },
                                      [&] { Tick(2); },
                                      [&] {
                                          Dlg().OnHvOff();
                                          EXPECT_FALSE(Dlg().m_hvOn);
                                          EXPECT_FALSE(ravlen_sim_supply_enabled());
                                      }});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Turn X-RAY High Voltage ON?");
    ASSERT_EQ(both.usb.size(), 4u);
    for (size_t i = 0; i < both.usb.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(both.usb[i], both.sim[i]);
    }
    // HV OFF: the enables drop first, then both converters are zeroed, then the lines close.
    ASSERT_EQ(both.usb[3].size(), 3u);
    EXPECT_EQ(both.usb[3][0][1] & 0x60, 0);
    EXPECT_EQ(std::vector<uint8_t>(both.usb[3][1].begin() + 6, both.usb[3][1].begin() + 9),
              (std::vector<uint8_t>{0x19, 0x00, 0x00}));
}

TEST_F(UsbDialogTest, ALateAnswerEndsTheProgramAfterTheReadTimeOutWithTheHighVoltageOff) {
    ConnectReady();
    Dlg().SetDlgItemText(IDC_KV_EDIT, "30");
    Dlg().SetDlgItemText(IDC_UA_EDIT, "100");
    Dlg().OnHvOn();
    ASSERT_TRUE(ravlen_sim_supply_enabled());
    // The converter's first answer byte comes, the second only after the time-out.
    bed->HoldAnswersAfter(1);
    const auto started = std::chrono::steady_clock::now();
    Tick();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::vector<std::string> failures = Failures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], "HV ADC too few data bytes returned.");
    EXPECT_GE(took, std::chrono::milliseconds(kTransferTimeoutMs));
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_TRUE(Dlg().IsEnded());
}

TEST_F(UsbDialogTest, RemovingTheControllerWhileConnectedEndsTheProgramWithoutHanging) {
    ConnectReady();
    bed->Unplug();
    const auto started = std::chrono::steady_clock::now();
    Tick();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const std::vector<std::string> failures = Failures();
    // The link is gone, so the switch-off fails too and its three lines come first.
    ASSERT_GE(failures.size(), 4u);
    EXPECT_EQ(failures[0], "HV DAC error setting voltage.");
    EXPECT_EQ(failures[1], "uA DAC error setting current.");
    EXPECT_EQ(failures[2], "Error setting high voltage enables. [HVOFF]");
    EXPECT_EQ(failures[3], "HV ADC write command error.");
    EXPECT_TRUE(Dlg().IsEnded());
}

// What the operator sees on Start with the chip as a real one may come: each switch of the
// test bed away from the plain chip. A chip without strings lists with empty ones, so the
// program still finds it: without a product string it names no controller, without a
// serial number it takes it for one of the older generation.
struct ChipCase {
    const char* name;
    UsbChipOptions options;
    const char* status;  // the status line once Start has run
    const char* serial;  // the serial number line
    bool ready;          // HV ON becomes usable with the interlock closed
};

void PrintTo(const ChipCase& c, std::ostream* os) {
    *os << c.name;
}

UsbChipOptions With(void (*change)(UsbChipOptions&)) {
    UsbChipOptions o;
    change(o);
    return o;
}

class UsbChipSwitchTest : public UsbDialogTest, public testing::WithParamInterface<ChipCase> {
protected:
    UsbChipSwitchTest() { chip = GetParam().options; }
};

TEST_P(UsbChipSwitchTest, StartShowsWhatTheChipAllows) {
    ConnectReady();
    EXPECT_EQ(Text(IDC_STATUS), GetParam().status);
    EXPECT_EQ(Text(IDC_SERIAL_TEXT).substr(0, std::string(GetParam().serial).size()), GetParam().serial);
    EXPECT_EQ(Enabled(IDC_HV_ON), GetParam().ready);
    EXPECT_EQ(Failures(), std::vector<std::string>{});
}

constexpr const char* kReady = "Ravlen Controller Ready...";
constexpr const char* kNotOpened = "Ravlen Controller failed to open";
constexpr const char* kSerial = "Ravlen Serial Number 00012345";

INSTANTIATE_TEST_SUITE_P(
    Switches, UsbChipSwitchTest,
    testing::Values(
        ChipCase{"Plain", {}, kReady, kSerial, true},
        ChipCase{"NoLatencyHold", With([](UsbChipOptions& o) { o.latencyHold = false; }), kReady, kSerial,
                 true},
        ChipCase{"FullSpeed", With([](UsbChipOptions& o) { o.highSpeed = false; }), kReady, kSerial, true},
        ChipCase{"OneBytePerPeriod", With([](UsbChipOptions& o) { o.bytesPerPeriod = 1; }), kReady, kSerial,
                 true},
        ChipCase{"NoSerialString", With([](UsbChipOptions& o) { o.serialString = false; }),
                 "Ravlen Controller ready", "Ravlen Serial Number ", true},
        ChipCase{"NoProductString", With([](UsbChipOptions& o) { o.productString = false; }), " Ready...",
                 kSerial, true},
        ChipCase{"SerialDriverBound", With([](UsbChipOptions& o) { o.kernelDriverBound = true; }), kReady,
                 kSerial, true},
        ChipCase{"DetachRefused", With([](UsbChipOptions& o) {
                     o.kernelDriverBound = true;
                     o.detachAllowed = false;
                 }),
                 kNotOpened, kSerial, false},
        ChipCase{"ConfigurationRefused", With([](UsbChipOptions& o) { o.configurationFails = true; }),
                 kNotOpened, kSerial, false}),
    [](const testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

}  // namespace
