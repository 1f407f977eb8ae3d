// The Start button: discovery, opening and the board set-up, twice, two seconds apart.
#include <algorithm>
#include <cstring>

#include "board/mpsse_engine.h"
#include "device/discovery.h"
#include "tests/device/connection_fixture.h"

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

namespace {

// The library calls one pass makes, in order: a close, four listings, the open, the set-up calls,
// then six writes and one read.
const Strings kPassEntries = {
    "FT_Close",           "FT_ListDevices", "FT_ListDevices", "FT_ListDevices", "FT_ListDevices", "FT_OpenEx",
    "FT_SetLatencyTimer", "FT_SetTimeouts", "FT_SetBitMode",  "FT_Write",       "FT_Write",       "FT_Read",
    "FT_Write",           "FT_Write",       "FT_Write",       "FT_Write",
};

// The bytes of each of the six FT_Write calls in one pass, in the order they appear in
// kPassEntries.
const std::vector<Bytes> kPassWrites = {
    {0x82, 0x00, 0x08, 0x80, 0x9B, 0x7B},
    {0x83},
    {0x86, 0x03, 0x00, 0x80, 0x9A, 0x7B, 0x82, 0x08, 0x08, 0x80, 0x9A, 0x7B, 0x80,
     0x9A, 0x7B, 0x80, 0x9B, 0x7B, 0x10, 0x01, 0x00, 0x80, 0xE8, 0x82, 0x00, 0x08},
    {0x86, 0x03, 0x00},
    {0x80, 0x8B, 0x7B, 0x10, 0x02, 0x00, 0x18, 0x00, 0x00, 0x80, 0x9B, 0x7B},
    {0x80, 0x8B, 0x7B, 0x10, 0x02, 0x00, 0x19, 0x00, 0x00, 0x80, 0x9B, 0x7B},
};

// A press runs the pass twice, so the expected sequence is the pass followed by a copy of itself;
// 16 entries become 32.
template <class T>
std::vector<T> Twice(const std::vector<T>& pass) {
    std::vector<T> both(pass);
    both.insert(both.end(), pass.begin(), pass.end());
    return both;
}

// Control ids whose visibility the tests count; after a successful press exactly two of them show.
const int kPictures[] = {1092, 1093, 1098, 1099, 1100, 1094, 1095, 1101, 1102, 1103};

}  // namespace

TEST_F(ConnectionTest, SuccessfulPressRunsBothPasses) {
    WatchStatus();
    int picturesAtPause = -1;
    // The waiting message appears only between the two passes, so this counts the pictures shown
    // at that moment.
    onStatus = [&](const std::string& text) {
        if (text != "Connecting to Ravlen. Please wait...")
            return;
        picturesAtPause = 0;
        for (int id : kPictures)
            picturesAtPause += Visible(id) ? 1 : 0;
    };
    // Clearing here makes the recorded calls start at the press, which the index checks below rely
    // on.
    ClearCalls();
    PressStart();

    EXPECT_EQ(Entries(), Twice(kPassEntries));
    EXPECT_EQ(Writes(), Twice(kPassWrites));
    // Each pass pauses 200 twice, and the single 2000 pause falls between the passes.
    EXPECT_EQ(Pauses(), (std::vector<unsigned>{200, 200, 2000, 200, 200}));
    EXPECT_EQ(statuses, (Strings{"Port CLOSED", "Ravlen Controller selected", "Ravlen Controller Ready...",
                                 "Connecting to Ravlen. Please wait...", "Port CLOSED",
                                 "Ravlen Controller selected", "Ravlen Controller Ready..."}));

    // The arguments the library sees.
    const std::vector<SimCall> calls = Calls();
    // Expected flags of the four listings; calls[0] is the FT_Close, so the listings are calls 1
    // to 4.
    const uint32_t listFlags[] = {FT_LIST_NUMBER_ONLY, FT_LIST_NUMBER_ONLY,
                                  FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION,
                                  FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(calls[1 + i].arg[2], listFlags[i]) << i;
    EXPECT_EQ(calls[4].arg[0], 0u);  // serial of device 0
    // calls[5] is FT_OpenEx, which receives the description text as data and opens by description.
    EXPECT_EQ(std::string(calls[5].data.begin(), calls[5].data.end()), "Ravlen Controller A");
    EXPECT_EQ(calls[5].arg[1], FT_OPEN_BY_DESCRIPTION);
    // calls[6] to calls[8] are the latency timer, the read and write timeouts, and the bit mode
    // with a zero mask in MPSSE mode.
    EXPECT_EQ(calls[6].arg[1], 4u);
    EXPECT_EQ(calls[7].arg[1], 40u);
    EXPECT_EQ(calls[7].arg[2], 40u);
    EXPECT_EQ(calls[8].arg[1], 0x00u);
    EXPECT_EQ(calls[8].arg[2], FT_BITMODE_MPSSE);
    EXPECT_EQ(calls[11].arg[1], 1u);

    // Counted while the waiting message showed, before pass 2 began.
    EXPECT_EQ(picturesAtPause, 0);  // the model's pictures come with the second pass only
    int picturesAfter = 0;
    for (int id : kPictures)
        picturesAfter += Visible(id) ? 1 : 0;
    EXPECT_EQ(picturesAfter, 2);

    // After success the device is open, the engine is on, timer 1 runs every 1000 ms and the
    // monitor runs, while Start and the setpoint buttons stay disabled.
    EXPECT_TRUE(Dlg().m_deviceOpen);
    EXPECT_TRUE(Dlg().m_engineEnabled);
    EXPECT_TRUE(Dlg().IsTimerRunning(1));
    EXPECT_EQ(Dlg().TimerPeriod(1), 1000u);
    EXPECT_TRUE(Dlg().m_monitorRunning);
    EXPECT_TRUE(averageRestart);
    for (int id : {IDC_START, IDC_SET_HV_AND_UA, IDC_HV_OFF, IDC_HV_ON})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_EQ(Text(IDC_SERIAL_TEXT), "Ravlen Serial Number 00012345");
    EXPECT_EQ(selectedDescription, "Ravlen Controller A");
    // One controller shows up as two interfaces, and the description table is left empty once the
    // press ends.
    EXPECT_EQ(deviceCount, 2u);
    EXPECT_TRUE(deviceDescriptions.empty());
    // Both DAC channels end at code 0, and the simulator saw no malformed commands.
    EXPECT_EQ(ravlen_sim_dac_code(0), 0u);
    EXPECT_EQ(ravlen_sim_dac_code(1), 0u);
    EXPECT_EQ(ravlen_sim_protocol_errors(), 0u);
    EXPECT_EQ(Failures(), Strings{});
    EXPECT_FALSE(Dlg().IsEnded());
}

// Controllers below serial 10000 need no gap between the two channels.
TEST_F(ConnectionTest, PacingFollowsTheSerialNumber) {
    // The two serials on either side of 10000: below it, each pass pauses only once and the ready
    // text differs.
    struct Case {
        const char* serial;
        std::vector<unsigned> pauses;
        const char* ready;
    } cases[] = {
        {"00009999", {200, 2000, 200}, "Ravlen Controller ready"},
        {"00010000", {200, 200, 2000, 200, 200}, "Ravlen Controller Ready..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        ravlen_sim_set_controller(0, nullptr, c.serial);
        ClearCalls();
        // The connection is started directly rather than through the button.
        Dlg().StartConnection();
        EXPECT_EQ(Pauses(), c.pauses);
        EXPECT_EQ(Text(IDC_STATUS), c.ready);
        EXPECT_TRUE(Dlg().IsTimerRunning(1));
    }
}

TEST_F(ConnectionTest, NoDriverAsksTwiceAroundThePause) {
    Dlg();
    // No drivers are reported once the dialog exists, so the press shows a message box in each
    // pass instead of touching the library.
    driversLoaded = 0;
    WatchStatus();
    std::vector<size_t> pausesAtBox;
    // Records how many pauses had passed while each box was open: 0 for the first box and 1, the
    // 2000 pause, for the second.
    whileBoxOpen = [&](const platform::MessageBoxRequest&) { pausesAtBox.push_back(Pauses().size()); };
    ClearCalls();
    PressStart();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, "No drivers loaded!  Please install Ravlen drivers.");
        // Only the low four bits, the button set, are compared.
        EXPECT_EQ(box.type & 0xF, platform::MB_OK);
    }
    EXPECT_EQ(pausesAtBox, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(Pauses(), std::vector<unsigned>{2000});
    EXPECT_EQ(statuses, Strings{"Connecting to Ravlen. Please wait..."});
    // No library entry point is called, Start stays enabled and the timer never starts.
    EXPECT_EQ(Entries(), Strings{});
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_FALSE(Dlg().IsTimerRunning(1));
    EXPECT_EQ(Failures(), Strings{});
}

// Presses that find nothing to connect to: the program stays open and can try again.
TEST_F(ConnectionTest, NothingToConnectTo) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* finalStatus;
    } cases[] = {
        {"no devices", [] { ravlen_sim_set_controller_count(0); }, "No devices attached"},
        {"one interface only", [] { ravlen_sim_set_single_interface(0, 1); }, "Port CLOSED"},
        {"open fails",
         [] {
             // Both opens fail, one in each pass, so the final status is what pass 2 leaves.
             ravlen_sim_fail_call("FT_OpenEx", 1, FT_DEVICE_NOT_FOUND);
             ravlen_sim_fail_call("FT_OpenEx", 2, FT_DEVICE_NOT_FOUND);
         },
         "Ravlen Controller failed to open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh simulator and reconnects its clock to the platform clock
        // before arranging the fault.
        ravlen_sim_reset();
        ravlen_sim_set_clock(platform::ClockNowUs, platform::ClockSleepUs, nullptr);
        c.arrange();
        ClearCalls();
        PressStart();
        EXPECT_EQ(Text(IDC_STATUS), c.finalStatus);
        EXPECT_EQ(Pauses(), std::vector<unsigned>{2000});
        EXPECT_FALSE(Dlg().m_deviceOpen);
        EXPECT_FALSE(Dlg().IsTimerRunning(1));
        EXPECT_TRUE(Enabled(IDC_START));
        for (int id : {IDC_SET_HV_AND_UA, IDC_HV_OFF, IDC_HV_ON})
            EXPECT_FALSE(Enabled(id)) << id;
        // No case reaches the board set-up, so FT_SetBitMode is never called.
        for (const SimCall& call : Calls())
            EXPECT_NE(call.entry, "FT_SetBitMode");
        EXPECT_EQ(Failures(), Strings{});
        EXPECT_FALSE(Dlg().IsEnded());
    }
}

TEST_F(ConnectionTest, ControllerUnpluggedBetweenThePasses) {
    WatchStatus();
    // Unplugs the controller between the passes, so pass 2 finds no devices after pass 1 had
    // connected.
    onStatus = [](const std::string& text) {
        if (text == "Connecting to Ravlen. Please wait...")
            ravlen_sim_unplug(0);
    };
    PressStart();
    EXPECT_EQ(Text(IDC_STATUS), "No devices attached");
    EXPECT_FALSE(Dlg().m_deviceOpen);
    EXPECT_FALSE(Dlg().IsTimerRunning(1));
    EXPECT_FALSE(Enabled(IDC_START));  // pass 1 had opened it
    EXPECT_EQ(Failures(), Strings{});
    EXPECT_FALSE(Dlg().IsEnded());
}

TEST_F(ConnectionTest, ManyInterfacesAllFitTheTable) {
    // Each controller adds two interfaces; all 80 are counted and the first description is still
    // the one chosen.
    ravlen_sim_set_controller_count(40);  // 80 interfaces
    PressStart();
    EXPECT_EQ(deviceCount, 80u);
    EXPECT_TRUE(deviceDescriptions.empty());
    EXPECT_EQ(selectedDescription, "Ravlen Controller A");
    EXPECT_TRUE(Dlg().m_deviceOpen);
    EXPECT_EQ(Failures(), Strings{});
}

TEST_F(ConnectionTest, UnterminatedDescriptionIsReadWithinItsBuffer) {
    static unsigned char desc[2][64];
    // Both 64-byte descriptions are filled with 'X' and have no terminator, so the read must stop
    // at the buffer end, and the serial number stays 0.
    std::memset(desc, 'X', sizeof desc);
    ravlen_sim_set_raw_listing(2, desc, nullptr);
    Dlg().DiscoverAndOpen();
    EXPECT_EQ(selectedDescription, std::string(64, 'X'));
    EXPECT_EQ(Dlg().m_serialNumber, 0);
}

// Each injected fault: its log line, and what the rest of the press still did. Pass 1 of a
// press makes FT_ListDevices calls 1-4 and FT_Write calls 1-6, pass 2 the next ones. A
// failure ends the dialog once the handler returns, but the handler runs to its end: after
// a discovery fault in pass 1 the second pass still connects.
TEST_F(ConnectionTest, FaultsDuringThePress) {
    // `entry` and `nth` name the failing call, counted from the clear before the press; `log`
    // lists the expected lines after the start record, and the flags give the dialog state
    // afterwards.
    struct Case {
        const char* entry;
        unsigned nth;
        Strings log;
        bool ended;
        bool openAfter;
        bool timerAfter;
    } cases[] = {
        {"FT_ListDevices", 1, {"List Devices command failed."}, true, true, true},
        {"FT_ListDevices", 2, {}, false, true, true},
        {"FT_ListDevices", 3, {"Device selection List Devices command failed."}, true, true, true},
        // Pass 2 closed the handle before it failed, so the shutdown's writes fail too.
        {"FT_ListDevices",
         5,
         {"HV DAC error setting voltage.", "uA DAC error setting current.",
          "Error disabling serial engine (MPSSE).", "List Devices command failed."},
         true,
         false,
         false},
        // The shutdown leaves the chip out of its serial mode, so the model read that
        // follows gets no answer.
        {"FT_SetBitMode",
         2,
         {"Error enabling serial engine (MPSSE). Check controller connection.",
          "Port IO too few data bytes returned."},
         true,
         true,
         false},
        {"FT_Write",
         7,
         {"Error initializing I/O lines.", "Port IO too few data bytes returned."},
         true,
         true,
         false},
        {"FT_Write", 8, {"Port IO write command error."}, true, true, false},
        {"FT_Read", 2, {"Port IO read data status error."}, true, true, false},
        {"FT_Write", 9, {"Temperature Sensor setup error."}, true, true, false},
        // The setpoint writes and the timer start after the divisor are not guarded.
        {"FT_Write", 10, {"Error setting clock divisor."}, true, true, true},
        {"FT_Write", 11, {"HV DAC error setting voltage."}, true, true, true},
        {"FT_Write", 12, {"uA DAC error setting current."}, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entry << " #" << c.nth);
        // Rebuilding the fixture gives every case a fresh dialog and simulator.
        DialogTest::TearDown();
        DialogTest::SetUp();
        Dlg();
        ClearCalls();
        ravlen_sim_fail_call(c.entry, c.nth, FT_IO_ERROR);
        PressStart();
        EXPECT_EQ(Failures(), c.log);
        EXPECT_EQ(Dlg().IsEnded(), c.ended);
        EXPECT_EQ(Dlg().m_deviceOpen, c.openAfter);
        EXPECT_EQ(Dlg().IsTimerRunning(1), c.timerAfter);
        // In every case the 2000 pause between the passes still happens exactly once.
        EXPECT_EQ(std::count(Pauses().begin(), Pauses().end(), 2000u), 1);
    }
}

// A failed DAC write marks its channel before the report, so the shutdown writes neither
// channel's minimum again and leaves the engine on.
TEST_F(ConnectionTest, FailedDacWriteSkipsTheShutdownSetpoints) {
    Dlg();
    // The eleventh write is the HV DAC setpoint of pass 2, per the fault table above.
    ravlen_sim_fail_call("FT_Write", 11, FT_IO_ERROR);
    PressStart();
    EXPECT_TRUE(Dlg().m_hvDacFailed);
    EXPECT_FALSE(Dlg().m_uaDacFailed);
    EXPECT_TRUE(Dlg().m_engineEnabled);
    // The bit mode is still MPSSE because the shutdown never turned the engine off.
    EXPECT_EQ(ravlen_sim_bit_mode(), 0x02);
    EXPECT_EQ(Text(IDC_KV_EDIT), "0");
}

TEST_F(ConnectionTest, UnresolvedDiscoveryEntryPoints) {
    struct Case {
        const char* name;
        // Each case clears one resolved entry point before discovery runs.
        std::function<void(D2xxBinding&)> unbind;
        Strings log;
        bool open;
    } cases[] = {
        {"close", [](D2xxBinding& b) { b.FT_Close = nullptr; }, {"FT_Close is not valid!"}, true},
        {"listing",
         [](D2xxBinding& b) { b.FT_ListDevices = nullptr; },
         {"FT_ListDevices is not valid!", "List Devices command failed."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogTest::TearDown();
        DialogTest::SetUp();
        c.unbind(Dlg().m_d2xx);
        Dlg().DiscoverAndOpen();
        EXPECT_EQ(Failures(), c.log);
        EXPECT_EQ(Dlg().m_deviceOpen, c.open);
        EXPECT_EQ(Dlg().m_ftHandle != nullptr, c.open);
    }
}

namespace {

// A library whose number-only listing reports `absurdOn`-th time a count near 2^32.
PtrToListDevices g_realListDevices = nullptr;
int g_countCalls = 0;
int g_absurdOn = 0;
// Forwards to the real listing, then on the g_absurdOn-th number-only call overwrites the returned
// count; every other call passes through untouched.
FT_STATUS AbsurdCount(PVOID arg1, PVOID arg2, DWORD flags) {
    const FT_STATUS status = g_realListDevices(arg1, arg2, flags);
    if (flags == FT_LIST_NUMBER_ONLY && ++g_countCalls == g_absurdOn)
        *static_cast<DWORD*>(arg1) = 0xFFFFFFF0u;
    return status;
}

}  // namespace

TEST_F(ConnectionTest, AnAbsurdInterfaceCountIsAFailedListing) {
    const struct {
        int absurdOn;
        const char* message;
    } cases[] = {{1, "List Devices command failed."}, {2, "Device selection List Devices command failed."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        DialogTest::TearDown();
        DialogTest::SetUp();
        // The real entry point is saved before being replaced, because the wrapper calls it.
        g_realListDevices = Dlg().m_d2xx.FT_ListDevices;
        g_countCalls = 0;
        g_absurdOn = c.absurdOn;
        Dlg().m_d2xx.FT_ListDevices = AbsurdCount;
        Dlg().DiscoverAndOpen();
        EXPECT_EQ(Failures(), Strings{c.message});
        EXPECT_FALSE(Dlg().m_deviceOpen);
        EXPECT_TRUE(deviceDescriptions.empty());
        // Discovery ends the dialog without opening anything and leaves the description table
        // empty.
        EXPECT_TRUE(Dlg().IsEnded());
    }
}
