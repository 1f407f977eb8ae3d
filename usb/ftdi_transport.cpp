// The transport on libftdi1 (over libusb-1.0). Listing reads the descriptor strings of
// every 0403:6010 chip; an open interface is one libftdi1 context of its own, opened by
// bus and address. libftdi1 detaches the kernel's serial driver from the interface it
// opens, so no udev unbinding is needed for it.
#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "usb/transport.h"

namespace ravlen::usb {
namespace {

// Descriptor strings are at most 126 characters; the chip's are far shorter.
constexpr int kStringBytes = 128;
// The chip takes up to this much per bulk transfer before the next one starts.
constexpr size_t kWriteChunk = 4096;
// A write time-out of 0 means "no limit" to D2XX callers; a dead link must still end the
// call, so the wait is bounded anyway.
constexpr unsigned kLongestWriteMs = 5000;

Outcome FromLibusb(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return Outcome::Ok;
    case LIBUSB_ERROR_NO_DEVICE:
        return Outcome::Gone;
    case LIBUSB_ERROR_ACCESS:
        return Outcome::Denied;
    case LIBUSB_ERROR_BUSY:
        return Outcome::Busy;
    case LIBUSB_ERROR_NOT_FOUND:
        return Outcome::NotFound;
    default:
        return Outcome::Failed;
    }
}

std::string PortPath(libusb_device* dev) {
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
    char text[64];
    int at = std::snprintf(text, sizeof text, "%03u", libusb_get_bus_number(dev));
    for (int i = 0; i < n && at > 0 && static_cast<size_t>(at) < sizeof text; ++i)
        at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "-%03u", ports[i]);
    return text;
}

int InterfaceCount(libusb_device* dev) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS)
        return 1;
    int n = config->bNumInterfaces;
    libusb_free_config_descriptor(config);
    return std::max(1, n);
}

class FtdiPort final : public Port {
public:
    explicit FtdiPort(ftdi_context* ctx) : m_ctx(ctx) {}
    ~FtdiPort() override {
        ftdi_usb_close(m_ctx);
        ftdi_free(m_ctx);
    }

    Outcome Write(const uint8_t* data, size_t length, unsigned timeoutMs, size_t& accepted) override {
        accepted = 0;
        const unsigned timeout = timeoutMs == 0 ? kLongestWriteMs : std::min(timeoutMs, kLongestWriteMs);
        while (accepted < length) {
            const int chunk = static_cast<int>(std::min(kWriteChunk, length - accepted));
            int sent = 0;
            // The bulk transfer itself, so that the reason of a failure is not lost.
            int rc = libusb_bulk_transfer(m_ctx->usb_dev, static_cast<unsigned char>(m_ctx->in_ep),
                                          const_cast<uint8_t*>(data + accepted), chunk, &sent, timeout);
            accepted += static_cast<size_t>(std::max(sent, 0));
            if (rc != LIBUSB_SUCCESS)
                return rc == LIBUSB_ERROR_TIMEOUT ? Outcome::Failed : FromLibusb(rc);
        }
        return Outcome::Ok;
    }

    Outcome Fetch(std::vector<uint8_t>& into, size_t maxBytes, unsigned waitMs) override {
        if (maxBytes == 0)
            return Outcome::Ok;
        // libusb reads 0 as "no time limit".
        m_ctx->usb_read_timeout = static_cast<int>(std::max(1u, waitMs));
        const size_t at = into.size();
        into.resize(at + maxBytes);
        int n = ftdi_read_data(m_ctx, into.data() + at, static_cast<int>(maxBytes));
        into.resize(at + static_cast<size_t>(std::max(n, 0)));
        if (n >= 0 || n == LIBUSB_ERROR_TIMEOUT)
            return Outcome::Ok;  // a chip that stays silent past the wait has sent nothing
        return FromLibusb(n);
    }

    Outcome PurgeReceive() override { return Check(ftdi_tciflush(m_ctx)); }
    Outcome PurgeTransmit() override { return Check(ftdi_tcoflush(m_ctx)); }
    Outcome Reset() override { return Check(ftdi_usb_reset(m_ctx)); }
    Outcome SetLatency(uint8_t ms) override { return Check(ftdi_set_latency_timer(m_ctx, ms)); }
    Outcome GetLatency(uint8_t& ms) override {
        unsigned char value = 0;
        Outcome o = Check(ftdi_get_latency_timer(m_ctx, &value));
        if (o == Outcome::Ok)
            ms = value;
        return o;
    }
    Outcome SetBitMode(uint8_t mask, uint8_t mode) override { return Check(ftdi_set_bitmode(m_ctx, mask, mode)); }

    Outcome ReadEeprom(EepromFields& fields) override {
        if (ftdi_read_eeprom(m_ctx) < 0)
            return Gone() ? Outcome::Gone : Outcome::BadEeprom;
        // The largest image the chip family carries (libftdi1 keeps the constant private).
        unsigned char image[256];
        if (ftdi_get_eeprom_buf(m_ctx, image, sizeof image) < 0)
            return Outcome::BadEeprom;
        if (std::all_of(std::begin(image), std::end(image), [](unsigned char b) { return b == 0xFF; }))
            return Outcome::Blank;
        if (ftdi_eeprom_decode(m_ctx, 0) < 0)
            return Outcome::BadEeprom;
        int value = 0;
        auto get = [&](ftdi_eeprom_value name) {
            value = 0;
            ftdi_get_eeprom_value(m_ctx, name, &value);
            return value;
        };
        fields.vendorId = static_cast<uint16_t>(get(VENDOR_ID));
        fields.productId = static_cast<uint16_t>(get(PRODUCT_ID));
        fields.maxPowerMa = get(MAX_POWER);
        fields.selfPowered = get(SELF_POWERED) != 0;
        fields.remoteWakeup = get(REMOTE_WAKEUP) != 0;
        char manufacturer[kStringBytes] = {}, product[kStringBytes] = {}, serial[kStringBytes] = {};
        if (ftdi_eeprom_get_strings(m_ctx, manufacturer, sizeof manufacturer, product, sizeof product, serial,
                                    sizeof serial) < 0)
            return Outcome::BadEeprom;
        fields.manufacturer = manufacturer;
        fields.description = product;
        fields.serial = serial;
        return Outcome::Ok;
    }

private:
    // libftdi1 folds the reason of a failed request into its own codes; whether the chip
    // is still there tells the two cases the caller cares about apart.
    Outcome Check(int rc) {
        if (rc >= 0)
            return Outcome::Ok;
        return Gone() ? Outcome::Gone : Outcome::Failed;
    }
    bool Gone() {
        if (!m_ctx->usb_dev)
            return true;
        // Asking for the modem status is a harmless request: only a chip that has left
        // the bus fails it with "no device".
        unsigned char status[2];
        int rc = libusb_control_transfer(m_ctx->usb_dev, 0xC0, 0x05, 0, static_cast<uint16_t>(m_ctx->index),
                                         status, 2, 200);
        return rc == LIBUSB_ERROR_NO_DEVICE;
    }

    ftdi_context* m_ctx;
};

class FtdiBus final : public Bus {
public:
    std::vector<ChipInfo> Chips() override {
        std::lock_guard lock(m_mutex);
        std::vector<ChipInfo> chips;
        if (!Context())
            return chips;
        ftdi_device_list* list = nullptr;
        if (ftdi_usb_find_all(m_ctx, &list, kVendorId, kProductId) < 0)
            return chips;
        for (ftdi_device_list* item = list; item; item = item->next) {
            char description[kStringBytes] = {}, serial[kStringBytes] = {};
            // A chip whose strings cannot be read (no permission on its node) cannot be
            // opened either, so it is left out rather than listed under an empty name.
            if (ftdi_usb_get_strings(m_ctx, item->dev, nullptr, 0, description, sizeof description, serial,
                                     sizeof serial) < 0)
                continue;
            ChipInfo info;
            info.bus = libusb_get_bus_number(item->dev);
            info.address = libusb_get_device_address(item->dev);
            info.path = PortPath(item->dev);
            info.interfaces = InterfaceCount(item->dev);
            info.description = description;
            info.serial = serial;
            chips.push_back(std::move(info));
        }
        ftdi_list_free(&list);
        std::sort(chips.begin(), chips.end(),
                  [](const ChipInfo& a, const ChipInfo& b) { return a.path < b.path; });
        return chips;
    }

    Outcome Open(const ChipInfo& chip, int iface, std::unique_ptr<Port>& port) override {
        ftdi_context* ctx = ftdi_new();
        if (!ctx)
            return Outcome::Failed;
        ftdi_set_interface(ctx, iface == 0 ? INTERFACE_A : INTERFACE_B);
        int rc = ftdi_usb_open_bus_addr(ctx, chip.bus, chip.address);
        if (rc < 0) {
            ftdi_free(ctx);
            // The codes of ftdi_usb_open_bus_addr and ftdi_usb_open_dev.
            switch (rc) {
            case -3:
                return Outcome::NotFound;
            case -4:
                return Outcome::Denied;
            case -5:
                return Outcome::Busy;
            default:
                return Outcome::Failed;
            }
        }
        port = std::make_unique<FtdiPort>(ctx);
        return Outcome::Ok;
    }

private:
    // One context for the listing, kept for the life of the library: libusb then follows
    // arrivals and removals itself instead of scanning the bus at every call.
    ftdi_context* Context() {
        if (!m_ctx)
            m_ctx = ftdi_new();
        return m_ctx;
    }

    std::mutex m_mutex;
    ftdi_context* m_ctx = nullptr;
};

}  // namespace

Bus& SystemBus() {
    // Never destroyed: a program may still call in while the process ends.
    static FtdiBus* bus = new FtdiBus;
    return *bus;
}

}  // namespace ravlen::usb
