// What the D2XX surface needs from the USB side: the chips on the bus, and one open
// interface of one chip. The surface keeps the D2XX names, statuses, structures and
// listing strings; the transport knows only USB and the chip's vendor requests, so it
// reports plain outcomes and never a D2XX status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravlen::usb {

// One chip on the bus with the strings its descriptors carry (empty where it has none).
struct ChipInfo {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string path;         // bus and port chain, for a stable listing order
    int interfaces = 1;       // 2 on the dual-interface chip
    std::string description;  // the product string
    std::string serial;       // the serial number string
};

enum class Outcome {
    Ok,
    Gone,          // the chip has left the bus
    Failed,        // a transfer or request failed otherwise
    Busy,          // another program holds the interface
    Denied,        // no permission on the device node
    Refused,       // a kernel driver holds the interface and this user may not detach it
    Unconfigured,  // the chip's configuration could not be set
    NotFound,      // no such chip any more
    Blank,         // the EEPROM holds nothing
    BadEeprom,     // the EEPROM could not be read or does not decode
};

// The identification the chip's EEPROM carries.
struct EepromFields {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer;
    std::string description;
    std::string serial;
    int maxPowerMa = 0;
    bool selfPowered = false;
    bool remoteWakeup = false;
};

class Port {
public:
    virtual ~Port() = default;
    // Hands the chip the bytes; `accepted` is what went out before any failure.
    virtual Outcome Write(const uint8_t* data, size_t length, unsigned timeoutMs, size_t& accepted) = 0;
    // One IN transfer of room for at least maxBytes: appends what the chip sent, without
    // its status bytes, also when the transfer fails or `waitMs` runs out. It ends with
    // the chip's first packet short of full, which comes at the latest when its latency
    // timer runs out (the status bytes alone when it has nothing to send).
    virtual Outcome Fetch(std::vector<uint8_t>& into, size_t maxBytes, unsigned waitMs) = 0;
    virtual Outcome PurgeReceive() = 0;
    virtual Outcome PurgeTransmit() = 0;
    virtual Outcome Reset() = 0;
    virtual Outcome SetLatency(uint8_t ms) = 0;
    virtual Outcome GetLatency(uint8_t& ms) = 0;
    virtual Outcome SetBitMode(uint8_t mask, uint8_t mode) = 0;
    virtual Outcome ReadEeprom(EepromFields& fields) = 0;
};

class Bus {
public:
    virtual ~Bus() = default;
    // Every chip with the controller's vendor and product numbers whose node this user may
    // open, in bus and port order, as the bus is now (chips come and go).
    virtual std::vector<ChipInfo> Chips() = 0;
    // Opens interface `iface` (0 = A) of the chip at bus/address.
    virtual Outcome Open(const ChipInfo& chip, int iface, std::unique_ptr<Port>& port) = 0;
};

// The bus as libftdi1 sees it.
Bus& SystemBus();

constexpr uint16_t kVendorId = 0x0403;
constexpr uint16_t kProductId = 0x6010;

}  // namespace ravlen::usb
