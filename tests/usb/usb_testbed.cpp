#include "tests/usb/usb_testbed.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "sim/simulator.h"

using ravlen::sim::Controller;
using ravlen::sim::MpsseChip;
using ravlen::sim::Simulator;

namespace {

constexpr size_t kPacket = 512;  // high-speed bulk packets
// The two status bytes the chip puts at the head of every packet: modem status (CTS/DSR
// idle) and line status (transmitter empty).
constexpr uint8_t kStatus0 = 0x32;
constexpr uint8_t kStatus1 = 0x60;

int64_t MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Append(std::vector<uint8_t>& out, std::initializer_list<int> bytes) {
    for (int b : bytes)
        out.push_back(static_cast<uint8_t>(b));
}

std::vector<uint8_t> StringDescriptor(const std::string& text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// Device and configuration descriptor of the dual-interface high-speed chip: release 7.00
// (the dual-interface high-speed chip), two vendor-class interfaces with one bulk pair
// each of 512 bytes.
std::vector<uint8_t> Descriptors() {
    std::vector<uint8_t> d;
    Append(d, {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x03, 0x04, 0x10, 0x60, 0x00, 0x07, 0x01, 0x02,
               0x03, 0x01});
    Append(d, {0x09, 0x02, 0x37, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA});
    for (int i = 0; i < 2; ++i) {
        Append(d, {0x09, 0x04, i, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02});
        Append(d, {0x07, 0x05, 0x81 + 2 * i, 0x02, 0x00, 0x02, 0x00});
        Append(d, {0x07, 0x05, 0x02 + 2 * i, 0x02, 0x00, 0x02, 0x00});
    }
    return d;
}

struct Urb {
    UMockdevIoctlData* data;  // owned reference; the buffer is resolved inside it
    int64_t submittedUs;
    int iface;
};

}  // namespace

struct UsbTestbed::Chip {
    UsbChipOptions options;
    std::string sysPath;
    std::string devNode;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;  // everything below; the handler runs on umockdev's thread
    bool gone = false;
    std::deque<Urb> pendingIn;
    std::deque<Urb> pendingOut;  // taken by nobody while writes are held
    bool holdWrites = false;
    std::deque<UMockdevIoctlData*> completed;
    std::vector<std::vector<uint8_t>> out[2];
    uint8_t latency[2] = {16, 16};
    uint8_t bitMode[2] = {0, 0};
    size_t holdAfter = SIZE_MAX;
    int eepromWrites = 0;
    int detaches = 0;
    long requests = 0;
    std::vector<int> claimed;

    MpsseChip* Mpsse(Simulator& sim, int iface) {
        Controller* c = sim.ControllerAt(options.controller);
        return c ? &c->Chip(iface) : nullptr;
    }

    void Complete(UMockdevIoctlData* urbData, int status, int actual) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        urb->status = status;
        urb->actual_length = actual;
        completed.push_back(urbData);
    }

    // A control request; returns the data length answered, or -errno.
    int Control(uint8_t* setup, uint8_t* data) {
        const uint8_t type = setup[0], request = setup[1];
        const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
        const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
        const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
        const int iface = (index & 0xFF) == 2 ? 1 : 0;  // libftdi1 numbers A as 1, B as 2
        auto answer = [&](const std::vector<uint8_t>& bytes) {
            const size_t n = std::min<size_t>(bytes.size(), length);
            std::memcpy(data, bytes.data(), n);
            return static_cast<int>(n);
        };
        if (type == 0x80 && request == 0x06) {  // GET_DESCRIPTOR
            const uint8_t kind = value >> 8, which = value & 0xFF;
            if (kind == 0x01)
                return answer(std::vector<uint8_t>(Descriptors().begin(), Descriptors().begin() + 18));
            if (kind == 0x02)
                return answer(std::vector<uint8_t>(Descriptors().begin() + 18, Descriptors().end()));
            if (kind == 0x03) {
                switch (which) {
                case 0:
                    return answer({0x04, 0x03, 0x09, 0x04});
                case 1:
                    return answer(StringDescriptor("Ravlen"));
                case 2:
                    return answer(StringDescriptor(options.description));
                case 3:
                    return answer(StringDescriptor(options.serial));
                }
            }
            return -EPIPE;
        }
        if (type == 0x40) {
            Simulator& sim = Simulator::Instance();
            std::lock_guard simLock(sim.mutex);
            MpsseChip* chip = Mpsse(sim, iface);
            switch (request) {
            case 0x00:  // reset; value 1 clears what goes to the chip, 2 what comes from it
                if (chip && value == 1)
                    chip->PurgeTx();
                if (chip && value == 2)
                    chip->PurgeRx();
                return 0;
            case 0x09:
                latency[iface] = static_cast<uint8_t>(value & 0xFF);
                if (chip)
                    chip->latencyMs = latency[iface];
                return 0;
            case 0x0B:
                bitMode[iface] = static_cast<uint8_t>(value >> 8);
                if (chip)
                    chip->SetBitMode(bitMode[iface]);
                return 0;
            case 0x91:  // EEPROM write
            case 0x92:  // EEPROM erase
                ++eepromWrites;
                return -EPIPE;
            default:  // modem control, flow control, baud rate, line settings, characters
                return 0;
            }
        }
        if (type == 0xC0) {
            switch (request) {
            case 0x05:
                return answer({kStatus0, kStatus1});
            case 0x0A:
                return answer({latency[iface]});
            case 0x90: {
                const size_t at = (static_cast<size_t>(index) * 2) % options.eeprom.size();
                return answer({options.eeprom[at], options.eeprom[at + 1]});
            }
            default:
                return -EPIPE;
            }
        }
        return 0;  // standard requests without data (set configuration, clear halt)
    }

    // Fills an IN transfer if the chip has something to say: answers ready now, or only
    // the status bytes once its latency timer has run out.
    bool FillIn(Urb& u, int64_t nowUs) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
        auto* buffer = static_cast<uint8_t*>(urb->buffer);
        const size_t room = static_cast<size_t>(urb->buffer_length);
        std::vector<uint8_t> answer;
        {
            Simulator& sim = Simulator::Instance();
            std::lock_guard simLock(sim.mutex);
            MpsseChip* chip = Mpsse(sim, u.iface);
            if (chip && holdAfter > 0) {
                sim.AdvanceAll();
                const size_t packets = room / kPacket + (room % kPacket ? 1 : 0);
                size_t want = std::min(room - 2 * packets, holdAfter);
                answer.resize(want);
                answer.resize(chip->Take(answer.data(), want, sim.Now()));
                if (holdAfter != SIZE_MAX)
                    holdAfter -= answer.size();
            }
        }
        if (answer.empty() && nowUs - u.submittedUs < static_cast<int64_t>(latency[u.iface]) * 1000)
            return false;
        size_t at = 0, used = 0;
        do {
            buffer[at] = kStatus0;
            buffer[at + 1] = kStatus1;
            const size_t n = std::min(kPacket - 2, answer.size() - used);
            if (n)
                std::memcpy(buffer + at + 2, answer.data() + used, n);
            used += n;
            at += 2 + n;
        } while (used < answer.size());
        Complete(u.data, 0, static_cast<int>(at));
        return true;
    }

    gboolean Handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard lock(mutex);
        ++requests;
        auto fail = [&](int err) {
            umockdev_ioctl_client_complete(client, -1, err);
            return TRUE;
        };
        auto ok = [&](long result = 0) {
            umockdev_ioctl_client_complete(client, result, 0);
            return TRUE;
        };
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            if (gone)
                return fail(ENODEV);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            g_object_unref(d);
            return ok();
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            if (gone)
                return fail(ENODEV);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            const int iface = static_cast<int>(*reinterpret_cast<unsigned int*>(d->data));
            g_object_unref(d);
            auto it = std::find(claimed.begin(), claimed.end(), iface);
            if (request == USBDEVFS_RELEASEINTERFACE) {
                if (it != claimed.end())
                    claimed.erase(it);
                return ok();
            }
            // Each open claims on a node of its own, so a second claim is someone else's.
            if (it != claimed.end())
                return fail(EBUSY);
            claimed.push_back(iface);
            return ok();
        }
        case USBDEVFS_IOCTL: {  // detach the kernel driver
            if (gone)
                return fail(ENODEV);
            ++detaches;
            return fail(ENODATA);  // no driver was bound in the test bed
        }
        case USBDEVFS_GETDRIVER:
            return fail(ENODATA);
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return gone ? fail(ENODEV) : ok();
        case USBDEVFS_SUBMITURB: {
            if (gone)
                return fail(ENODEV);
            UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            UMockdevIoctlData* buf =
                umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
            if (buf)
                g_object_unref(buf);  // the urb keeps it
            auto* bytes = static_cast<uint8_t*>(urb->buffer);
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                const int n = Control(bytes, bytes + 8);
                if (n < 0)
                    Complete(urbData, n, 0);
                else
                    Complete(urbData, 0, n);
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80) && holdWrites) {
                pendingOut.push_back({urbData, MonotonicUs(), urb->endpoint == 0x04 ? 1 : 0});
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
                const int iface = urb->endpoint == 0x04 ? 1 : 0;
                out[iface].emplace_back(bytes, bytes + urb->buffer_length);
                Simulator& sim = Simulator::Instance();
                {
                    std::lock_guard simLock(sim.mutex);
                    sim.AdvanceAll();
                    if (MpsseChip* chip = Mpsse(sim, iface))
                        chip->Write(bytes, static_cast<size_t>(urb->buffer_length), sim.Now(),
                                    static_cast<uint64_t>(sim.readLatencyMs) * 1000);
                }
                Complete(urbData, 0, urb->buffer_length);
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
                pendingIn.push_back({urbData, MonotonicUs(), urb->endpoint == 0x83 ? 1 : 0});
            } else {
                g_object_unref(urbData);
                return fail(EINVAL);
            }
            return ok();
        }
        case USBDEVFS_DISCARDURB: {
            const gulong addr = *reinterpret_cast<gulong*>(arg->data);
            for (std::deque<Urb>* pending : {&pendingIn, &pendingOut}) {
                for (auto it = pending->begin(); it != pending->end(); ++it) {
                    if (it->data->client_addr != addr)
                        continue;
                    Complete(it->data, -ENOENT, 0);
                    pending->erase(it);
                    return ok();
                }
            }
            return fail(EINVAL);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (completed.empty() && !pendingIn.empty() && !gone) {
                const int64_t now = MonotonicUs();
                if (FillIn(pendingIn.front(), now))
                    pendingIn.pop_front();
            }
            if (completed.empty())
                return fail(gone ? ENODEV : EAGAIN);
            UMockdevIoctlData* urbData = completed.front();
            completed.pop_front();
            UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            umockdev_ioctl_data_set_ptr(ptr, 0, urbData);
            g_object_unref(ptr);
            g_object_unref(urbData);
            return ok();
        }
        default:
            return gone ? fail(ENODEV) : fail(ENOTTY);
        }
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Chip*>(self)->Handle(client);
    }
};

struct UsbTestbed::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<Chip>> chips;
};

UsbTestbed::UsbTestbed() : m_impl(std::make_unique<Impl>()) {
    m_impl->testbed = umockdev_testbed_new();
    if (!m_impl->testbed)
        throw std::runtime_error("umockdev test bed could not be set up");
}

UsbTestbed::~UsbTestbed() {
    for (auto& chip : m_impl->chips) {
        if (!chip->devNode.empty())
            umockdev_testbed_detach_ioctl(m_impl->testbed, chip->devNode.c_str(), nullptr);
        std::lock_guard lock(chip->mutex);
        for (Urb& u : chip->pendingIn)
            g_object_unref(u.data);
        for (Urb& u : chip->pendingOut)
            g_object_unref(u.data);
        for (UMockdevIoctlData* d : chip->completed)
            g_object_unref(d);
        if (chip->handler)
            g_object_unref(chip->handler);
    }
    g_object_unref(m_impl->testbed);
}

int UsbTestbed::AddChip(const UsbChipOptions& options) {
    auto chip = std::make_unique<Chip>();
    chip->options = options;
    const int index = static_cast<int>(m_impl->chips.size());
    const int devnum = 2 + index;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    chip->devNode = node;
    chip->sysPath = "/sys/devices/usb1/1-" + std::to_string(index + 1);

    chip->handler = umockdev_ioctl_base_new();
    g_signal_connect(chip->handler, "handle-ioctl", G_CALLBACK(&Chip::OnIoctl), chip.get());
    // The handler first, so that an open right after the device appears is answered.
    if (!umockdev_testbed_attach_ioctl(m_impl->testbed, node, chip->handler, nullptr))
        throw std::runtime_error("umockdev could not attach the ioctl handler");

    std::string hex;
    for (uint8_t b : Descriptors()) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    char devnumText[16];
    std::snprintf(devnumText, sizeof devnumText, "%03d", devnum);
    const std::string description = "P: /devices/usb1/1-" + std::to_string(index + 1) +
                                    "\n"
                                    "N: bus/usb/001/" +
                                    devnumText +
                                    "\n"
                                    "E: SUBSYSTEM=usb\n"
                                    "E: DEVTYPE=usb_device\n"
                                    "E: DRIVER=usb\n"
                                    "E: BUSNUM=001\n"
                                    "E: DEVNUM=" +
                                    devnumText + "\nE: DEVNAME=" + node +
                                    "\n"
                                    "A: busnum=1\\n\n"
                                    "A: devnum=" +
                                    std::to_string(devnum) +
                                    "\\n\n"
                                    "A: speed=480\\n\n"
                                    "A: bConfigurationValue=1\\n\n"
                                    "A: idVendor=0403\\n\n"
                                    "A: idProduct=6010\\n\n"
                                    "H: descriptors=" +
                                    hex + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_impl->testbed, description.c_str(), &error)) {
        std::string text = error ? error->message : "unknown";
        if (error)
            g_error_free(error);
        throw std::runtime_error("umockdev could not add the chip: " + text);
    }
    m_impl->chips.push_back(std::move(chip));
    return index;
}

void UsbTestbed::Unplug(int index) {
    Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    {
        std::lock_guard lock(chip.mutex);
        chip.gone = true;
        // Transfers in flight end with "no device", as after a disconnect.
        for (std::deque<Urb>* pending : {&chip.pendingIn, &chip.pendingOut}) {
            for (Urb& u : *pending)
                chip.Complete(u.data, -ENODEV, 0);
            pending->clear();
        }
    }
    {
        Simulator& sim = Simulator::Instance();
        std::lock_guard simLock(sim.mutex);
        sim.Unplug(chip.options.controller);
    }
    umockdev_testbed_uevent(m_impl->testbed, chip.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(m_impl->testbed, chip.sysPath.c_str());
}

void UsbTestbed::HoldAnswersAfter(size_t bytes, int index) {
    Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    chip.holdAfter = bytes;
}

void UsbTestbed::HoldWrites(bool held, int index) {
    Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    chip.holdWrites = held;
}

std::vector<std::vector<uint8_t>> UsbTestbed::OutTransfers(int index, int iface) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.out[iface & 1];
}

void UsbTestbed::ClearRecord() {
    for (auto& chip : m_impl->chips) {
        std::lock_guard lock(chip->mutex);
        chip->out[0].clear();
        chip->out[1].clear();
    }
}

uint8_t UsbTestbed::Latency(int index, int iface) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.latency[iface & 1];
}

uint8_t UsbTestbed::BitMode(int index, int iface) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.bitMode[iface & 1];
}

int UsbTestbed::EepromWrites(int index) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.eepromWrites;
}

int UsbTestbed::Detaches(int index) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.detaches;
}

long UsbTestbed::Requests(int index) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.requests;
}

std::vector<uint8_t> UsbTestbed::EepromImage(const std::string& manufacturer, const std::string& product,
                                             const std::string& serial) {
    std::vector<uint8_t> image(256, 0);
    const uint8_t head[] = {0x00, 0x00, 0x03, 0x04, 0x10, 0x60, 0x00, 0x07, 0x80, 0xFA};
    std::memcpy(image.data(), head, sizeof head);
    // The strings follow each other from 0x9A, each pointed to by its offset and length.
    size_t at = 0x9A;
    const std::string* texts[] = {&manufacturer, &product, &serial};
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> d = StringDescriptor(*texts[i]);
        image[0x0E + 2 * i] = static_cast<uint8_t>(at);
        image[0x0F + 2 * i] = d[0];
        std::memcpy(image.data() + at, d.data(), d.size());
        at += d.size();
    }
    // The checksum over every word but the last, which holds it.
    uint16_t sum = 0xAAAA;
    for (size_t w = 0; w < image.size() / 2 - 1; ++w) {
        sum ^= static_cast<uint16_t>(image[2 * w] | image[2 * w + 1] << 8);
        sum = static_cast<uint16_t>((sum << 1) | (sum >> 15));
    }
    image[254] = static_cast<uint8_t>(sum & 0xFF);
    image[255] = static_cast<uint8_t>(sum >> 8);
    return image;
}
