// The D2XX entry points of the libftdi1 driver, called directly, on emulated chips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/d2xx_api.h"
#include "sim/ravlen_sim.h"
#include "tests/usb/usb_testbed.h"
#include "usb/program_data.h"

extern "C" {
// Declared with C linkage so the calls reach the driver's exported D2XX functions by their plain
// names.
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle);
FT_STATUS FT_OpenEx(PVOID arg1, DWORD flags, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned);
FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_ListDevices(PVOID arg1, PVOID arg2, DWORD flags);
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes);
FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR latency);
FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* latency);
FT_STATUS FT_EE_Program(FT_HANDLE handle, PFT_PROGRAM_DATA data);
FT_STATUS FT_EE_Read(FT_HANDLE handle, PFT_PROGRAM_DATA data);
}

namespace {

using Ms = std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each test starts from a reset simulator. Handles left in `opened` are closed in TearDown, so one
// that an early ASSERT leaves open cannot make the next test's open fail as already opened.
class D2xxUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ravlen_sim_reset();
        ravlen_sim_set_noise(0, 0, 1);
    }
    void TearDown() override {
        for (FT_HANDLE h : opened)
            FT_Close(h);
    }

    // Plugs in a chip and opens the listing's entry `index` in MPSSE mode.
    FT_HANDLE AddAndOpenMpsse(const UsbChipOptions& options, int index) {
        // The listing gives each chip two entries, A then B, so chip n's interface A is at index
        // 2n.
        bed.AddChip(options);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(index, &h), FT_OK);
        if (h)
            opened.push_back(h);
        EXPECT_EQ(FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
        return h;
    }
    // Interface A of the first chip, open and in MPSSE mode.
    FT_HANDLE OpenMpsse() {
        FT_HANDLE h = Open("Ravlen Controller A");
        EXPECT_EQ(FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
        return h;
    }
    FT_HANDLE Open(const char* description) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(description), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
        if (h)
            opened.push_back(h);
        return h;
    }
    void Close(FT_HANDLE h) {
        EXPECT_EQ(FT_Close(h), FT_OK);
        // Dropped from `opened` so TearDown does not close it a second time.
        std::erase(opened, h);
    }
    DWORD Write(FT_HANDLE h, std::vector<uint8_t> bytes) {
        DWORD written = 0;
        EXPECT_EQ(FT_Write(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written), FT_OK);
        return written;
    }
    std::string ListText(DWORD index, DWORD by) {
        char text[FT_LIST_STRING_BYTES] = {};
        // For a listing by index, the index itself travels in the pointer argument.
        EXPECT_EQ(FT_ListDevices(reinterpret_cast<PVOID>(static_cast<uintptr_t>(index)), text,
                                 FT_LIST_BY_INDEX | by),
                  FT_OK);
        // strnlen keeps the copy inside the buffer even if the driver left no terminator.
        return std::string(text, strnlen(text, sizeof text));
    }
    DWORD Count() {
        // Starts at 99 so a call that leaves it untouched fails the count check instead of passing
        // by chance.
        DWORD n = 99;
        EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return n;
    }

    UsbTestbed bed;
    std::vector<FT_HANDLE> opened;
};

TEST_F(D2xxUsbTest, ListsEveryChipOnceForEachInterfaceWithItsLetter) {
    bed.AddChip();
    // Listed once, the bus is looked at anew at the next listing: a chip plugged in
    // meanwhile is seen.
    ASSERT_EQ(Count(), 2u);
    UsbChipOptions second;
    second.description = "Bench Box";
    second.serial = "00077";
    second.controller = 1;
    ravlen_sim_set_controller_count(2);
    bed.AddChip(second);

    ASSERT_EQ(Count(), 4u);
    const std::vector<std::string> descriptions = {"Ravlen Controller A", "Ravlen Controller B",
                                                   "Bench Box A", "Bench Box B"};
    // Descriptions take a space and the interface letter; serial numbers take the letter alone.
    const std::vector<std::string> serials = {"00012345A", "00012345B", "00077A", "00077B"};
    for (DWORD i = 0; i < 4; ++i) {
        EXPECT_EQ(ListText(i, FT_OPEN_BY_DESCRIPTION), descriptions[i]);
        EXPECT_EQ(ListText(i, FT_OPEN_BY_SERIAL_NUMBER), serials[i]);
    }
    char text[FT_LIST_STRING_BYTES];
    // Four entries are indices 0 to 3, so index 4 is not found.
    EXPECT_EQ(FT_ListDevices(reinterpret_cast<PVOID>(uintptr_t{4}), text,
                             FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
              FT_DEVICE_NOT_FOUND);

    for (DWORD by : {FT_OPEN_BY_DESCRIPTION, FT_OPEN_BY_SERIAL_NUMBER}) {
        char buffers[4][FT_LIST_STRING_BYTES] = {};
        // FT_LIST_ALL fills the buffers the table points to, up to its null slot, and stores the
        // count in n.
        char* table[5] = {buffers[0], buffers[1], buffers[2], buffers[3], nullptr};
        DWORD n = 0;
        ASSERT_EQ(FT_ListDevices(table, &n, FT_LIST_ALL | by), FT_OK);
        EXPECT_EQ(n, 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(buffers[i], (by == FT_OPEN_BY_DESCRIPTION ? descriptions : serials)[i]);
    }
}

TEST_F(D2xxUsbTest, ListingNeverWritesBeyondTheCallersBuffers) {
    UsbChipOptions longName;
    longName.description = std::string(80, 'D');
    bed.AddChip(longName);

    // By index: the text is cut to the 64-byte buffer, terminator included.
    struct {
        char text[FT_LIST_STRING_BYTES];
        char guard[8];
    } one;
    // The text buffer and the guard start filled with 0x5A, so any byte written past the 64 shows
    // in the guard.
    std::memset(&one, 0x5A, sizeof one);
    // A null first argument is index 0.
    ASSERT_EQ(FT_ListDevices(nullptr, one.text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION), FT_OK);
    // The 80-byte description comes back as 63 bytes plus its terminator.
    EXPECT_EQ(std::string(one.text), std::string(63, 'D'));
    EXPECT_EQ(std::string(one.guard, 8), std::string(8, 0x5A));

    // All: the table ends at its first null slot, whatever the count.
    char first[FT_LIST_STRING_BYTES] = {};
    char* table[2] = {first, nullptr};
    DWORD n = 0;
    ASSERT_EQ(FT_ListDevices(table, &n, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
    // The count covers all entries, two for the one chip, though only one slot could be filled.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(first), std::string(63, 'D'));

    // Each case lacks either an output pointer or, in the last, the flag saying whether to list
    // descriptions or serial numbers.
    const struct {
        PVOID arg1;
        PVOID arg2;
        DWORD flags;
    } bad[] = {
        {nullptr, nullptr, FT_LIST_NUMBER_ONLY},
        {nullptr, nullptr, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION},
        {table, nullptr, FT_LIST_ALL | FT_OPEN_BY_SERIAL_NUMBER},
        {nullptr, first, FT_LIST_BY_INDEX},
    };
    for (const auto& b : bad)
        EXPECT_EQ(FT_ListDevices(b.arg1, b.arg2, b.flags), FT_INVALID_PARAMETER) << std::hex << b.flags;
}

TEST_F(D2xxUsbTest, AChipWithoutProductOrSerialStringListsWithEmptyOnesAndOpens) {
    const struct {
        const char* name;
        bool product, serial;
    } cases[] = {{"no serial number", true, false}, {"no product", false, true}, {"neither", false, false}};
    for (const auto& c : cases) {
        UsbChipOptions options;
        options.productString = c.product;
        options.serialString = c.serial;
        // Each case adds its own chip, so the listing holds six interfaces.
        bed.AddChip(options);
    }
    ASSERT_EQ(Count(), 6u);
    for (DWORD i = 0; i < 6; ++i) {
        // Entries come in pairs per chip: entry 3 is the second interface of the "no product"
        // chip, letter B.
        const auto& c = cases[i / 2];
        SCOPED_TRACE(c.name);
        const char letter = static_cast<char>('A' + i % 2);
        EXPECT_EQ(ListText(i, FT_OPEN_BY_DESCRIPTION),
                  c.product ? std::string("Ravlen Controller ") + letter : "");
        EXPECT_EQ(ListText(i, FT_OPEN_BY_SERIAL_NUMBER), c.serial ? std::string("00012345") + letter : "");
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_Open(static_cast<int>(i), &h), FT_OK);
        opened.push_back(h);
        UCHAR latency = 0;
        // A latency query that succeeds shows the opened handle works.
        EXPECT_EQ(FT_GetLatencyTimer(h, &latency), FT_OK);
    }
}

TEST_F(D2xxUsbTest, OpensByDescriptionAndByIndexOnceEach) {
    bed.AddChip();
    FT_HANDLE a = Open("Ravlen Controller A");
    ASSERT_NE(a, nullptr);
    // The kernel's serial driver is asked to let go of the interface opened.
    EXPECT_GE(bed.Detaches(), 1);

    FT_HANDLE again = nullptr;
    // An interface already open cannot be opened again, by description or by index.
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("Ravlen Controller A"), FT_OPEN_BY_DESCRIPTION, &again),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_Open(0, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("Nothing Here A"), FT_OPEN_BY_DESCRIPTION, &again),
              FT_DEVICE_NOT_FOUND);
    // One chip gives indices 0 and 1 only.
    EXPECT_EQ(FT_Open(2, &again), FT_DEVICE_NOT_FOUND);

    FT_HANDLE b = nullptr;
    ASSERT_EQ(FT_Open(1, &b), FT_OK);
    opened.push_back(b);
    FT_HANDLE bySerial = nullptr;
    // Once B is opened by index, it is refused by serial number too: what counts is the interface,
    // not how it was named.
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("00012345B"), FT_OPEN_BY_SERIAL_NUMBER, &bySerial),
              FT_DEVICE_NOT_OPENED);

    Close(a);
    // A closed handle is no longer known to the driver.
    EXPECT_EQ(FT_Close(a), FT_INVALID_HANDLE);
    UCHAR latency = 0;
    EXPECT_EQ(FT_GetLatencyTimer(a, &latency), FT_INVALID_HANDLE);
    // Closed, it opens again.
    EXPECT_NE(Open("Ravlen Controller A"), nullptr);
}

TEST_F(D2xxUsbTest, AnInterfaceThatCannotBeTakenIsNotOpenedAndTheReasonIsSaid) {
    const struct {
        const char* name;
        bool bound, detachAllowed, configurationFails;
        FT_STATUS status;
        const char* reason;
    } cases[] = {
        {"the serial driver detached", true, true, false, FT_OK, ""},
        {"detaching refused", true, false, false, FT_DEVICE_NOT_OPENED, "may not detach it"},
        {"configuration refused", false, true, true, FT_DEVICE_NOT_OPENED, "configuration could not be set"},
    };
    for (const auto& c : cases) {
        UsbChipOptions options;
        options.kernelDriverBound = c.bound;
        options.detachAllowed = c.detachAllowed;
        options.configurationFails = c.configurationFails;
        bed.AddChip(options);
    }
    // Each chip is opened through its interface A, at index 2k. Stderr is captured around the open
    // so the reason printed on failure can be checked.
    for (int chip = 0; chip < 3; ++chip) {
        SCOPED_TRACE(cases[chip].name);
        FT_HANDLE h = nullptr;
        testing::internal::CaptureStderr();
        const FT_STATUS st = FT_Open(2 * chip, &h);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, cases[chip].status);
        if (h)
            opened.push_back(h);
        if (st != FT_OK) {
            EXPECT_NE(said.find(cases[chip].reason), std::string::npos) << said;
        }
    }
}

// Each setting is checked through the testbed's view of the chip as well as through the driver's
// answer.
TEST_F(D2xxUsbTest, SetsTheChipsLatencyTimerAndBitMode) {
    bed.AddChip();
    FT_HANDLE h = Open("Ravlen Controller A");
    ASSERT_EQ(FT_SetLatencyTimer(h, 4), FT_OK);
    EXPECT_EQ(bed.Latency(), 4);
    UCHAR latency = 0;
    ASSERT_EQ(FT_GetLatencyTimer(h, &latency), FT_OK);
    EXPECT_EQ(latency, 4);
    // A latency of 1 is refused, and the chip keeps the 4 set before.
    EXPECT_EQ(FT_SetLatencyTimer(h, 1), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetLatencyTimer(h, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(bed.Latency(), 4);

    ASSERT_EQ(FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
    EXPECT_EQ(bed.BitMode(), FT_BITMODE_MPSSE);
    ASSERT_EQ(FT_SetBitMode(h, 0x00, FT_BITMODE_RESET), FT_OK);
    EXPECT_EQ(bed.BitMode(), FT_BITMODE_RESET);
    // Mode 0x03 is refused.
    EXPECT_EQ(FT_SetBitMode(h, 0x00, 0x03), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ResetDevice(h), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(h, 40, 40), FT_OK);
    // A purge mask outside the receive and transmit flags is refused.
    EXPECT_EQ(FT_Purge(h, 4), FT_INVALID_PARAMETER);
}

TEST_F(D2xxUsbTest, WritesGoOutWholeAndReadsReturnTheAnswerWithoutStatusBytes) {
    bed.AddChip();
    FT_HANDLE h = OpenMpsse();
    ASSERT_EQ(FT_SetTimeouts(h, 1000, 1000), FT_OK);
    // Drive the low byte to a level unlike the status bytes, then read it back 600 times:
    // the answer spans two USB packets, each led by two status bytes.
    std::vector<uint8_t> command = {0x80, 0x19, 0x1B};
    // Three bytes set the low byte, 600 read it back, and a final byte follows: 604 in all.
    command.insert(command.end(), 600, 0x81);
    command.push_back(0x87);
    bed.ClearRecord();
    EXPECT_EQ(Write(h, command), command.size());
    // The driver sends the whole command in one bulk transfer, byte for byte.
    ASSERT_EQ(bed.OutTransfers().size(), 1u);
    EXPECT_EQ(bed.OutTransfers()[0], command);

    std::vector<uint8_t> answer(600, 0);
    DWORD got = 0;
    ASSERT_EQ(FT_Read(h, answer.data(), 600, &got), FT_OK);
    // 600 bytes come back although the packets also carried status bytes, which the driver strips.
    EXPECT_EQ(got, 600u);
    // The driven lines read as driven; line 7, an input, is the supply's ready signal.
    EXPECT_EQ(answer, std::vector<uint8_t>(600, 0x99));
}

// Drives the low byte to 0x19 (line 7, an input, reads 1) and then reads the low and the
// high byte by turns: an answer in which a lost or shifted byte shows.
std::vector<uint8_t> TurnsCommand(size_t answerBytes) {
    std::vector<uint8_t> command = {0x80, 0x19, 0x1B};
    // Even positions read the low byte and odd ones the high byte.
    for (size_t i = 0; i < answerBytes; ++i)
        command.push_back(i % 2 ? 0x83 : 0x81);
    return command;
}

TEST_F(D2xxUsbTest, AnAnswerTricklingInIsCutAtTheReadTimeOutAndNothingOfItIsLostOrShifted) {
    ravlen_sim_set_controller_count(2);
    // Run once with 512-byte and once with 64-byte packets, so the answer splits at different
    // packet bounds.
    for (bool highSpeed : {true, false}) {
        SCOPED_TRACE(highSpeed ? "high speed, 512-byte packets" : "full speed, 64-byte packets");
        UsbChipOptions options;
        options.highSpeed = highSpeed;
        options.controller = highSpeed ? 0 : 1;
        const int chip = options.controller;
        // The high-speed chip is chip 0 at index 0. The full-speed chip is chip 1 at index 2,
        // since the first chip stays plugged in after its close.
        FT_HANDLE h = AddAndOpenMpsse(options, 2 * chip);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(FT_SetLatencyTimer(h, 4), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(h, 1000, 1000), FT_OK);

        // Whole, the answer spans several packets and comes in one read.
        const std::vector<uint8_t> command = TurnsCommand(600);
        Write(h, command);
        std::vector<uint8_t> expected(600);
        DWORD got = 0;
        ASSERT_EQ(FT_Read(h, expected.data(), 600, &got), FT_OK);
        ASSERT_EQ(got, 600u);
        // The low and high bytes differ, and every byte equals the one two before it, so a lost or
        // doubled byte would break the pattern.
        ASSERT_NE(expected[0], expected[1]);
        for (size_t i = 2; i < expected.size(); ++i)
            ASSERT_EQ(expected[i], expected[i - 2]) << i;

        // One byte per latency period: the read ends at its time-out with what came.
        bed.SetBytesPerPeriod(1, chip);
        // At one byte per 4 ms latency period, about 50 bytes can arrive within the 200 ms
        // time-out, far short of 600.
        ASSERT_EQ(FT_SetTimeouts(h, 200, 200), FT_OK);
        Write(h, command);
        std::vector<uint8_t> answer(600);
        const auto started = steady_clock::now();
        ASSERT_EQ(FT_Read(h, answer.data(), 600, &got), FT_OK);
        const auto took = steady_clock::now() - started;
        EXPECT_GE(took, Ms(200));
        // 150 ms of slack above the time-out for scheduling.
        EXPECT_LT(took, Ms(200 + 150));
        EXPECT_GT(got, 0u);
        ASSERT_LT(got, 600u);

        // The rest follows in the next read, in order.
        bed.SetBytesPerPeriod(0, chip);
        ASSERT_EQ(FT_SetTimeouts(h, 1000, 1000), FT_OK);
        DWORD rest = 0;
        // The rest is read into the buffer right after the first part, so equality with the whole
        // answer shows nothing was lost or reordered.
        ASSERT_EQ(FT_Read(h, answer.data() + got, 600 - got, &rest), FT_OK);
        EXPECT_EQ(rest, 600 - got);
        EXPECT_EQ(answer, expected);
        // After a short wait the queue is still empty: no stray byte followed the answer.
        std::this_thread::sleep_for(Ms(20));
        DWORD waiting = 99;
        ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
        EXPECT_EQ(waiting, 0u);
        Close(h);
    }
}

TEST_F(D2xxUsbTest, AReadWhoseProcessStallsPastItsTimeOutStillTakesTheAnswerWaitingInTheChip) {
    bed.AddChip();
    FT_HANDLE h = OpenMpsse();
    ASSERT_EQ(FT_SetLatencyTimer(h, 16), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 40, 40), FT_OK);
    // The read's first transfer brings the status bytes alone; then the process gets no
    // processor time until long after the read's time-out, while the answer comes in.
    bed.StallAfterNextStatusPacket(150);
    // Two read commands give a two-byte answer. The read must still take it after the stall,
    // although its 40 ms time-out passed while the process was held.
    const std::vector<uint8_t> command = TurnsCommand(2);
    Write(h, command);
    uint8_t answer[2] = {};
    DWORD got = 0;
    ASSERT_EQ(FT_Read(h, answer, 2, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(answer[0], 0x99);
}

TEST_F(D2xxUsbTest, AReadWaitsForTheWholeCountUntilItsTimeOutThenReturnsWhatCame) {
    bed.AddChip();
    FT_HANDLE h = OpenMpsse();
    ASSERT_EQ(FT_SetLatencyTimer(h, 4), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 60, 60), FT_OK);
    // One read command answers one byte, while three are asked for.
    Write(h, {0x81, 0x87});
    uint8_t buffer[3] = {};
    DWORD got = 99;
    const auto started = steady_clock::now();
    ASSERT_EQ(FT_Read(h, buffer, 3, &got), FT_OK);
    const auto took = steady_clock::now() - started;
    // A short read ends at the time-out with FT_OK and the count that came, not with an error.
    EXPECT_EQ(got, 1u);
    EXPECT_GE(took, Ms(60));
    // The bound allows for the 4 ms latency plus 200 ms of slack.
    EXPECT_LT(took, Ms(60 + 4 + 200));

    // Without a time-out a read takes what there is and does not wait for more.
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    Write(h, {0x81, 0x87});
    const auto again = steady_clock::now();
    ASSERT_EQ(FT_Read(h, buffer, 3, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    // Well under 200 ms, far from any wait for the two missing bytes.
    EXPECT_LT(steady_clock::now() - again, Ms(200));

    // A null count pointer or a null buffer is refused.
    EXPECT_EQ(FT_Read(h, buffer, 1, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(h, nullptr, 1, &got), FT_INVALID_PARAMETER);
}

TEST_F(D2xxUsbTest, AWriteTheChipDoesNotTakeFailsAfterTheWriteTimeOut) {
    bed.AddChip();
    FT_HANDLE h = OpenMpsse();
    // Read time-out 1000 ms, write time-out 150 ms: only the latter may limit the held write.
    ASSERT_EQ(FT_SetTimeouts(h, 1000, 150), FT_OK);
    bed.HoldWrites(true);
    uint8_t command[] = {0x81, 0x87};
    DWORD written = 99;
    const auto started = steady_clock::now();
    EXPECT_EQ(FT_Write(h, command, 2, &written), FT_IO_ERROR);
    const auto took = steady_clock::now() - started;
    // Nothing is counted as written when the chip took none of it.
    EXPECT_EQ(written, 0u);
    EXPECT_GE(took, Ms(150));
    EXPECT_LT(took, Ms(150 + 500));

    // Once the chip takes bytes again, the handle works on.
    bed.HoldWrites(false);
    // Once the chip takes bytes again, the same handle writes and reads without being reopened.
    EXPECT_EQ(Write(h, {0x81, 0x87}), 2u);
    uint8_t answer = 0;
    ASSERT_EQ(FT_Read(h, &answer, 1, &written), FT_OK);
    EXPECT_EQ(written, 1u);
}

TEST_F(D2xxUsbTest, QueueStatusAnswersAtOnceCountsTheAnswerAndAReceivePurgeDropsIt) {
    bed.AddChip();
    FT_HANDLE h = OpenMpsse();
    // A 40 ms latency holds the short answer in the chip well past the first two queries.
    ASSERT_EQ(FT_SetLatencyTimer(h, 40), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 200, 200), FT_OK);
    Write(h, {0x81, 0x81, 0x81});
    // The chip holds a short answer until its latency timer runs out; the queue status
    // does not wait for it, it tells what has come so far, call after call.
    DWORD waiting = 99;
    const auto started = steady_clock::now();
    ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
    ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
    // Both queries together take under 30 ms, so neither waited out the latency.
    EXPECT_LT(steady_clock::now() - started, Ms(30));
    // Polled every 5 ms for up to about half a second, until all three bytes are counted.
    for (int i = 0; i < 100 && waiting < 3; ++i) {
        std::this_thread::sleep_for(Ms(5));
        ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
    }
    EXPECT_EQ(waiting, 3u);
    uint8_t one = 0;
    DWORD got = 0;
    ASSERT_EQ(FT_Read(h, &one, 1, &got), FT_OK);
    ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
    // Reading one of the three leaves two counted.
    EXPECT_EQ(waiting, 2u);

    ASSERT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
    EXPECT_EQ(waiting, 0u);

    // The answer of a command that was purged on its way never comes: the transmit purge
    // reaches the chip while half a command waits there.
    Write(h, {0x80, 0x19});
    // The one byte read below shows that the bytes written after this purge were taken as a fresh
    // command, not as the rest of the half one.
    ASSERT_EQ(FT_Purge(h, FT_PURGE_TX), FT_OK);
    Write(h, {0x81, 0x87});
    ASSERT_EQ(FT_Read(h, &one, 1, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    // A null count pointer is refused.
    EXPECT_EQ(FT_GetQueueStatus(h, nullptr), FT_INVALID_PARAMETER);
}

TEST_F(D2xxUsbTest, EepromIsReadAndDecodedButNeverWritten) {
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        FT_STATUS status;
    };
    std::vector<uint8_t> corrupt = UsbTestbed::EepromImage("Ravlen", "Ravlen Controller", "00012345");
    // One flipped bit in the image is enough to break the checksum.
    corrupt[0x20] ^= 0x01;
    const Case cases[] = {
        {"programmed", UsbTestbed::EepromImage("Ravlen", "Ravlen Controller", "00012345"), FT_OK},
        {"blank", std::vector<uint8_t>(256, 0xFF), FT_EEPROM_NOT_PROGRAMMED},
        {"bad checksum", corrupt, FT_EEPROM_READ_FAILED},
    };
    for (const Case& c : cases) {
        UsbChipOptions options;
        options.eeprom = c.image;
        bed.AddChip(options);
    }
    for (DWORD chip = 0; chip < 3; ++chip) {
        SCOPED_TRACE(cases[chip].name);
        FT_HANDLE h = nullptr;
        // Chip k opens at index 2k, its interface A.
        ASSERT_EQ(FT_Open(static_cast<int>(chip * 2), &h), FT_OK);
        opened.push_back(h);
        // The driver writes the decoded strings into these caller buffers.
        char manufacturer[32], manufacturerId[16], description[64], serial[16];
        ravlen::usb::ProgramDataHead data{};
        // The read is accepted only with this signature set; when it is set to 0 below, the same
        // call is refused.
        data.Signature2 = 0xFFFFFFFF;
        data.Manufacturer = manufacturer;
        data.ManufacturerId = manufacturerId;
        data.Description = description;
        data.SerialNumber = serial;
        ASSERT_EQ(FT_EE_Read(h, reinterpret_cast<PFT_PROGRAM_DATA>(&data)), cases[chip].status);
        if (cases[chip].status == FT_OK) {
            EXPECT_EQ(data.VendorId, 0x0403);
            EXPECT_EQ(data.ProductId, 0x6010);
            EXPECT_STREQ(manufacturer, "Ravlen");
            EXPECT_STREQ(description, "Ravlen Controller");
            EXPECT_STREQ(serial, "00012345");
            EXPECT_EQ(data.MaxPower, 500);
        }
        // Programming is refused for each of the three images, and the testbed's write count stays
        // 0 for each chip.
        EXPECT_EQ(FT_EE_Program(h, reinterpret_cast<PFT_PROGRAM_DATA>(&data)), FT_NOT_SUPPORTED);
        data.Signature2 = 0;
        EXPECT_EQ(FT_EE_Read(h, reinterpret_cast<PFT_PROGRAM_DATA>(&data)), FT_INVALID_PARAMETER);
        EXPECT_EQ(FT_EE_Read(h, nullptr), FT_INVALID_PARAMETER);
        EXPECT_EQ(bed.EepromWrites(static_cast<int>(chip)), 0);
    }
}

TEST_F(D2xxUsbTest, AResetDropsAnAnswerWaitingInTheChip) {
    bed.AddChip();
    FT_HANDLE h = OpenMpsse();
    ASSERT_EQ(FT_SetLatencyTimer(h, 40), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    // The answer is in the chip, held there for its latency timer, when the reset comes.
    Write(h, {0x81, 0x81});
    // The reset comes while the two answer bytes are held by the 40 ms latency. The 60 ms wait is
    // past that latency, so an answer still in the chip would have arrived by the read.
    ASSERT_EQ(FT_ResetDevice(h), FT_OK);
    std::this_thread::sleep_for(Ms(60));
    uint8_t answer[2] = {};
    DWORD got = 99;
    ASSERT_EQ(FT_Read(h, answer, 2, &got), FT_OK);
    // Zero bytes and FT_OK: the answer was dropped, and no error is reported.
    EXPECT_EQ(got, 0u);
    // The chip works on after it.
    Write(h, {0x81, 0x87});
    ASSERT_EQ(FT_Read(h, answer, 1, &got), FT_OK);
    EXPECT_EQ(got, 1u);
}

TEST_F(D2xxUsbTest, AnUnpluggedChipFailsEveryCallAtOnceAndLeavesTheListing) {
    ravlen_sim_set_controller_count(2);
    for (bool protocolErrors : {true, false}) {
        SCOPED_TRACE(protocolErrors ? "protocol errors first, then no device" : "no device at once");
        UsbChipOptions options;
        // Both ways a chip can vanish are tried, each on its own chip and controller.
        options.unplugProtocolErrors = protocolErrors;
        options.controller = protocolErrors ? 0 : 1;
        const int chip = options.controller;
        // The chip pulled before is off the listing.
        FT_HANDLE h = AddAndOpenMpsse(options, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(FT_SetTimeouts(h, 3000, 3000), FT_OK);
        // A read that waits for an answer when the cable is pulled.
        auto reader = std::async(std::launch::async, [h] {
            uint8_t b[4];
            DWORD got = 0;
            const auto started = steady_clock::now();
            // Waits up to its 3000 ms time-out unless the unplug ends it first.
            const FT_STATUS st = FT_Read(h, b, 4, &got);
            return std::make_pair(st, steady_clock::now() - started);
        });
        // The read is under way before the chip is pulled.
        std::this_thread::sleep_for(Ms(100));
        bed.Unplug(chip);
        const auto [status, took] = reader.get();
        EXPECT_EQ(status, FT_IO_ERROR);
        // Well under the 3000 ms time-out: the unplug ends the read instead of the read waiting
        // its time out.
        EXPECT_LT(took, Ms(1500));

        uint8_t byte = 0x81;
        DWORD n = 0;
        UCHAR latency = 0;
        DWORD waiting = 0;
        // Every call on the handle fails with FT_IO_ERROR, and all of them together, including the
        // 50 ms pause, take under 500 ms.
        const auto started = steady_clock::now();
        EXPECT_EQ(FT_Write(h, &byte, 1, &n), FT_IO_ERROR);
        EXPECT_EQ(FT_Read(h, &byte, 1, &n), FT_IO_ERROR);
        EXPECT_EQ(FT_GetLatencyTimer(h, &latency), FT_IO_ERROR);
        EXPECT_EQ(FT_SetBitMode(h, 0, FT_BITMODE_RESET), FT_IO_ERROR);
        EXPECT_EQ(FT_GetQueueStatus(h, &waiting), FT_IO_ERROR);
        EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_IO_ERROR);
        // Once the kernel has noticed, still nothing but errors.
        std::this_thread::sleep_for(Ms(50));
        EXPECT_EQ(FT_Write(h, &byte, 1, &n), FT_IO_ERROR);
        EXPECT_EQ(FT_Read(h, &byte, 1, &n), FT_IO_ERROR);
        EXPECT_LT(steady_clock::now() - started, Ms(500));
        // Closing an unplugged handle still succeeds.
        Close(h);

        // libusb learns of the removal from the bus's own event.
        DWORD count = 1;
        // Polled every 20 ms for up to 2 s until the listing is empty; the chip pulled in the
        // earlier pass is gone too.
        for (int i = 0; i < 100 && count != 0; ++i) {
            count = Count();
            std::this_thread::sleep_for(Ms(20));
        }
        EXPECT_EQ(count, 0u);
    }
}

}  // namespace
