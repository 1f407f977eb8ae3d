// The transport on libftdi1 (over libusb-1.0). Listing reads the descriptor strings of
// every 0403:6010 chip; an open interface is one libftdi1 context of its own, opened by
// bus and address. libftdi1 detaches the kernel's serial driver from the interface it
// opens, so no udev unbinding is needed for it. Reads are bulk transfers of our own:
// libftdi1's read loops until its count is complete, however long the chip trickles, and
// drops what it has copied when a later transfer fails.
#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "usb/transport.h"

namespace ravlen::usb {
namespace {

// Descriptor strings are at most 126 characters; the chip's are far shorter.
constexpr int kStringBytes = 128;
// The chip takes up to this much per bulk transfer before the next one starts.
constexpr size_t kWriteChunk = 4096;
// The most one IN transfer asks for.
constexpr size_t kReadChunk = 4096;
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
        // Every packet starts with the two status bytes, so room for maxBytes is a whole
        // number of packets; a chip that sends more than asked for loses nothing, the
        // caller queues it.
        const size_t packet = m_ctx->max_packet_size > 2 ? static_cast<size_t>(m_ctx->max_packet_size) : 64;
        const size_t packets = std::max<size_t>(1, (maxBytes + packet - 3) / (packet - 2));
        const size_t length = std::min(packets * packet, std::max(kReadChunk, packet));
        if (m_buffer.size() < length)
            m_buffer.resize(length);
        int got = 0;
        // libusb reads 0 as "no time limit".
        const int rc =
            libusb_bulk_transfer(m_ctx->usb_dev, static_cast<unsigned char>(m_ctx->out_ep), m_buffer.data(),
                                 static_cast<int>(length), &got, std::max(1u, waitMs));
        for (size_t at = 0; at < static_cast<size_t>(std::max(got, 0)); at += packet) {
            const size_t end = std::min(at + packet, static_cast<size_t>(got));
            if (end > at + 2)
                into.insert(into.end(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            m_buffer.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // A chip that stays silent past the wait has sent nothing more.
        return rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT ? Outcome::Ok : FromLibusb(rc);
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
    Outcome SetBitMode(uint8_t mask, uint8_t mode) override {
        return Check(ftdi_set_bitmode(m_ctx, mask, mode));
    }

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
    std::vector<unsigned char> m_buffer;
};

// The product and serial-number strings of a chip, empty where its descriptor names none.
bool ReadStrings(libusb_device* dev, const libusb_device_descriptor& desc, ChipInfo& info) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(dev, &handle) != LIBUSB_SUCCESS)
        return false;
    auto text = [&](uint8_t index) {
        unsigned char buffer[kStringBytes] = {};
        if (index == 0 || libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer) < 0)
            return std::string();
        return std::string(reinterpret_cast<char*>(buffer));
    };
    info.description = text(desc.iProduct);
    info.serial = text(desc.iSerialNumber);
    libusb_close(handle);
    return true;
}

// What libftdi1's open codes mean, with the reason it gives, said once on standard error:
// the D2XX statuses have no room for it.
Outcome OpenFailure(int rc, ftdi_context* ctx, const ChipInfo& chip, int iface) {
    Outcome o = Outcome::Failed;
    const char* what = "the chip could not be opened";
    switch (rc) {
        case -3:
            o = Outcome::Unconfigured;
            what = "the chip's configuration could not be set (is another driver using it?)";
            break;
        case -4:
            o = Outcome::Denied;
            what = "no permission on its device node";
            break;
        case -5:
            o = Outcome::Busy;
            what = "another program holds the interface";
            break;
        case -8:
            o = Outcome::Refused;
            what = "a kernel driver holds the interface and this user may not detach it";
            break;
        default:
            break;
    }
    std::fprintf(stderr,
                 "libftd2xx: interface %c of the chip at %03u/%03u not opened: %s (libftdi1 %d: %s)\n",
                 iface == 0 ? 'A' : 'B', chip.bus, chip.address, what, rc, ftdi_get_error_string(ctx));
    return o;
}

class FtdiBus final : public Bus {
public:
    // A fresh libusb context for each listing: one kept for the life of the library
    // follows the bus through its own hot-plug monitor, which can miss what happened
    // while nobody listened; the D2XX library looks at the bus anew each time too.
    std::vector<ChipInfo> Chips() override {
        std::lock_guard lock(m_mutex);
        std::vector<ChipInfo> chips;
        libusb_context* usb = nullptr;
        if (libusb_init(&usb) != LIBUSB_SUCCESS)
            return chips;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS || desc.idVendor != kVendorId ||
                desc.idProduct != kProductId)
                continue;
            ChipInfo info;
            // A chip whose node this user may not open cannot be used either, so it is
            // left out rather than listed under an empty name. A chip without a product
            // or serial-number string lists with an empty one, as the D2XX library does.
            if (!ReadStrings(dev, desc, info))
                continue;
            info.bus = libusb_get_bus_number(dev);
            info.address = libusb_get_device_address(dev);
            info.path = PortPath(dev);
            info.interfaces = InterfaceCount(dev);
            chips.push_back(std::move(info));
        }
        if (n >= 0)
            libusb_free_device_list(list, 1);
        libusb_exit(usb);
        std::sort(chips.begin(), chips.end(),
                  [](const ChipInfo& a, const ChipInfo& b) { return a.path < b.path; });
        return chips;
    }

    Outcome Open(const ChipInfo& chip, int iface, std::unique_ptr<Port>& port) override {
        ftdi_context* ctx = ftdi_new();
        if (!ctx)
            return Outcome::Failed;
        ftdi_set_interface(ctx, iface == 0 ? INTERFACE_A : INTERFACE_B);
        // The chip is looked up here rather than by ftdi_usb_open_bus_addr, whose "not
        // found" shares its code with a configuration that could not be set.
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx->usb_ctx, &list);
        libusb_device* dev = nullptr;
        for (ssize_t i = 0; i < n && !dev; ++i)
            if (libusb_get_bus_number(list[i]) == chip.bus &&
                libusb_get_device_address(list[i]) == chip.address)
                dev = list[i];
        const int rc = dev ? ftdi_usb_open_dev(ctx, dev) : 0;
        if (n >= 0)
            libusb_free_device_list(list, 1);
        if (!dev || rc < 0) {
            const Outcome o = dev ? OpenFailure(rc, ctx, chip, iface) : Outcome::NotFound;
            ftdi_free(ctx);
            return o;
        }
        port = std::make_unique<FtdiPort>(ctx);
        return Outcome::Ok;
    }

private:
    std::mutex m_mutex;
};

}  // namespace

Bus& SystemBus() {
    // Never destroyed: a program may still call in while the process ends.
    static FtdiBus* bus = new FtdiBus;
    return *bus;
}

}  // namespace ravlen::usb
