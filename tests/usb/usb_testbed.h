// A dual-interface high-speed 0403:6010 chip on an emulated USB bus (umockdev), with the
// simulator's board behind interface A. Everything above the kernel's usbfs interface is
// real: libusb opens the device node, libftdi1 sends its vendor requests and bulk
// transfers, and the handler here answers them as the chip does: control requests for
// reset, purges, latency timer, bit mode, modem status and EEPROM words; bulk OUT bytes go
// to the board's MPSSE chip model; bulk IN transfers come back in packets (512 bytes at
// high speed, 64 at full speed), each led by the two modem-status bytes.
//
// Time: the board model runs on the simulator's clock (the fixtures' virtual clock), on
// which its answers are ready as soon as the command is in. What the USB chip adds, its
// latency timer, runs on the real clock, as the driver's waits do: the virtual clock
// stands still while the driver waits, so a hold measured on it would never end.
//
// The test process must run with umockdev's preload library; UsbTestMain() (in
// usb_test_main.cpp) arranges that, or reports the test skipped when it is missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct UsbChipOptions {
    std::string description = "Ravlen Controller";
    std::string serial = "00012345";
    // 256 bytes; all 0xFF is a blank EEPROM.
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(256, 0xFF);
    // The board of this controller index of the simulator sits behind interface A.
    int controller = 0;
    // Full speed is the older dual-interface chip (release 5.00, 64-byte packets).
    bool highSpeed = true;
    // A chip whose descriptors carry no product or no serial-number string (index 0).
    bool productString = true;
    bool serialString = true;
    // As the chip does, an answer shorter than a packet goes out only when the latency
    // timer (restarted at each IN packet) runs out; off, whatever is ready goes at once.
    bool latencyHold = true;
    // When non-zero, at most this many answer bytes go out per latency period: an answer
    // that trickles in across several periods.
    size_t bytesPerPeriod = 0;
    // The kernel's serial driver holds both interfaces; this user may detach it or not.
    bool kernelDriverBound = false;
    bool detachAllowed = true;
    // The chip comes up unconfigured and refuses to be configured.
    bool configurationFails = false;
    // The chip's reset request (SIO reset) empties both of its buffers, as the chip does;
    // off, only the two purge requests do.
    bool resetPurges = true;
    // A chip pulled from the bus fails its transfers in flight, and those of the moment
    // until the kernel notices, with protocol errors (EPROTO), as a host controller
    // reports a device that stopped answering; only then the node answers "no device"
    // (ENODEV). Off, the node answers "no device" at once.
    bool unplugProtocolErrors = true;
};

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // Plugs in one more chip, at the next port of bus 1; returns its index.
    int AddChip(const UsbChipOptions& options = {});
    // The chip leaves the bus: its node goes, and every request on an open one fails with
    // "no device", as the kernel answers after a disconnect; before that, for a moment,
    // with protocol errors (UsbChipOptions::unplugProtocolErrors).
    void Unplug(int chip = 0);
    // After `bytes` more answer bytes, the chip sends only its status bytes: the board
    // answers late, beyond any read time-out.
    void HoldAnswersAfter(size_t bytes, int chip = 0);
    // Switches the latency hold of a chip on or off (UsbChipOptions::latencyHold).
    void SetLatencyHold(bool on, int chip = 0);
    // Answer bytes per latency period, 0 for no limit (UsbChipOptions::bytesPerPeriod).
    void SetBytesPerPeriod(size_t bytes, int chip = 0);
    // The host process gets no processor time for `ms` once it has received the chip's
    // next packet of only status bytes, as on a loaded machine: the answer that comes in
    // the meantime waits in the chip.
    void StallAfterNextStatusPacket(unsigned ms, int chip = 0);
    // While held, the chip takes no bytes: bulk OUT transfers stay pending until the host
    // gives up on them.
    void HoldWrites(bool held, int chip = 0);

    // What went to the chip on interface A (0) or B (1): each bulk OUT transfer's bytes.
    std::vector<std::vector<uint8_t>> OutTransfers(int chip = 0, int iface = 0) const;
    void ClearRecord();
    // The chip's state as the vendor requests left it.
    uint8_t Latency(int chip = 0, int iface = 0) const;
    uint8_t BitMode(int chip = 0, int iface = 0) const;
    // EEPROM write or erase requests seen (the driver must never send one).
    int EepromWrites(int chip = 0) const;
    // Interfaces whose kernel driver the client asked to detach.
    int Detaches(int chip = 0) const;
    // Times interface A (0) or B (1) was claimed: once for each open of it. A client that
    // closes its node or ends frees what it claimed, as the kernel does.
    int Claims(int chip = 0, int iface = 0) const;
    // usbfs requests (ioctls) the chip's node has answered.
    long Requests(int chip = 0) const;

    // An EEPROM image for a dual-interface chip with these strings, checksum and all.
    static std::vector<uint8_t> EepromImage(const std::string& manufacturer, const std::string& product,
                                            const std::string& serial);

    struct Chip;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
