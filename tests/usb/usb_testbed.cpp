#include "tests/usb/usb_testbed.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sim/simulator.h"

using ravlen::sim::Controller;
using ravlen::sim::MpsseChip;
using ravlen::sim::Simulator;

namespace {

// The two status bytes the chip puts at the head of every packet: modem status (CTS/DSR
// idle) and line status (transmitter empty).
constexpr uint8_t kStatus0 = 0x32;
constexpr uint8_t kStatus1 = 0x60;
// How long after a chip was pulled the kernel takes to notice (the hub reports the port's
// change); until then, transfers fail with protocol errors rather than "no device".
constexpr int64_t kDisconnectNoticeUs = 30'000;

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

size_t PacketBytes(const UsbChipOptions& o) {
    return o.highSpeed ? 512 : 64;
}

// Device and configuration descriptor of the dual-interface chip: release 7.00 for the
// high-speed one, 5.00 for the older full-speed one; two vendor-class interfaces with one
// bulk pair each. String 1 is the manufacturer, 2 the product, 3 the serial number.
std::vector<uint8_t> Descriptors(const UsbChipOptions& o) {
    const int packet = static_cast<int>(PacketBytes(o));
    std::vector<uint8_t> d;
    Append(d, {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x03, 0x04, 0x10, 0x60, 0x00,
               o.highSpeed ? 0x07 : 0x05, 0x01, o.productString ? 0x02 : 0x00, o.serialString ? 0x03 : 0x00,
               0x01});
    Append(d, {0x09, 0x02, 0x37, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA});
    for (int i = 0; i < 2; ++i) {
        Append(d, {0x09, 0x04, i, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02});
        Append(d, {0x07, 0x05, 0x81 + 2 * i, 0x02, packet & 0xFF, packet >> 8, 0x00});
        Append(d, {0x07, 0x05, 0x02 + 2 * i, 0x02, packet & 0xFF, packet >> 8, 0x00});
    }
    return d;
}

// Each open of the device node is a client of its own: a process, or one handle of one.
struct Urb {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* data;  // owned reference; the buffer is resolved inside it
    int64_t submittedUs;
    int iface;
    size_t filled = 0;  // bytes of whole packets already in the buffer
};

struct Done {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* data;  // owned reference
};

// Answer bytes that came into the chip's buffer at one moment of the real clock.
struct Arrival {
    int64_t us;
    size_t bytes;
};

}  // namespace

struct UsbTestbed::Chip : std::enable_shared_from_this<UsbTestbed::Chip> {
    UsbChipOptions options;
    std::string sysPath;
    std::string devNode;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;  // everything below; the handler runs on umockdev's thread
    bool gone = false;
    int64_t goneUs = 0;
    std::deque<Urb> pendingIn;
    std::deque<Urb> pendingOut;  // taken by nobody while writes are held
    bool holdWrites = false;
    bool latencyHold = true;
    size_t bytesPerPeriod = 0;
    unsigned stallMs = 0;                     // armed: after the next status-only packet
    UMockdevIoctlData* stallAfter = nullptr;  // that packet's transfer
    std::deque<Done> completed;
    std::vector<std::vector<uint8_t>> out[2];
    uint8_t latency[2] = {16, 16};
    uint8_t bitMode[2] = {0, 0};
    size_t holdAfter = SIZE_MAX;
    // The latency timer restarts at each IN packet; when it runs out, what was in the
    // buffer then goes with the next packet, or the status bytes alone.
    int64_t timerStartUs[2] = {0, 0};
    std::deque<Arrival> arrivals[2];
    int eepromWrites = 0;
    int detaches = 0;
    long requests = 0;
    std::vector<std::pair<UMockdevIoctlClient*, int>> claimed;
    int claims[2] = {0, 0};
    bool driverBound[2] = {false, false};

    // Pulled, but the kernel has not noticed yet: transfers still go to the host
    // controller, which fails them.
    bool Dying() const {
        return gone && options.unplugProtocolErrors && MonotonicUs() - goneUs < kDisconnectNoticeUs;
    }

    MpsseChip* Mpsse(Simulator& sim, int iface) {
        Controller* c = sim.ControllerAt(options.controller);
        return c ? &c->Chip(iface) : nullptr;
    }

    void Complete(UMockdevIoctlClient* client, UMockdevIoctlData* urbData, int status, int actual) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        urb->status = status;
        urb->actual_length = actual;
        completed.push_back({client, urbData});
    }

    // A client that closed its node, or whose process ended: as the kernel does, its
    // transfers go and its interfaces are free for the next one.
    void Vanished(UMockdevIoctlClient* client) {
        std::lock_guard lock(mutex);
        auto drop = [&](auto& list) {
            for (auto it = list.begin(); it != list.end();) {
                if (it->client != client) {
                    ++it;
                    continue;
                }
                if (it->data == stallAfter)
                    stallAfter = nullptr;
                g_object_unref(it->data);
                it = list.erase(it);
            }
        };
        drop(pendingIn);
        drop(pendingOut);
        drop(completed);
        claimed.erase(std::remove_if(claimed.begin(), claimed.end(),
                                     [client](const auto& c) { return c.first == client; }),
                      claimed.end());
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
            const std::vector<uint8_t> all = Descriptors(options);
            if (kind == 0x01)
                return answer(std::vector<uint8_t>(all.begin(), all.begin() + 18));
            if (kind == 0x02)
                return answer(std::vector<uint8_t>(all.begin() + 18, all.end()));
            if (kind == 0x03) {
                switch (which) {
                    case 0:
                        return answer({0x04, 0x03, 0x09, 0x04});
                    case 1:
                        return answer(StringDescriptor("Ravlen"));
                    case 2:
                        if (options.productString)
                            return answer(StringDescriptor(options.description));
                        break;
                    case 3:
                        if (options.serialString)
                            return answer(StringDescriptor(options.serial));
                        break;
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
                    if (chip && (value == 1 || (value == 0 && options.resetPurges)))
                        chip->PurgeTx();
                    if (value == 2 || (value == 0 && options.resetPurges)) {
                        arrivals[iface].clear();
                        if (chip)
                            chip->PurgeRx();
                    }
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

    // Answer bytes that had come into the buffer by `us`.
    size_t ArrivedBy(int iface, int64_t us) const {
        size_t n = 0;
        for (const Arrival& a : arrivals[iface]) {
            if (a.us > us)
                break;
            n += a.bytes;
        }
        return n;
    }
    void Consume(int iface, size_t bytes) {
        auto& list = arrivals[iface];
        while (bytes && !list.empty()) {
            const size_t n = std::min(bytes, list.front().bytes);
            list.front().bytes -= n;
            bytes -= n;
            if (list.front().bytes == 0)
                list.pop_front();
        }
    }

    // Puts packets into an IN transfer as the chip sends them: a full packet as soon as
    // the buffer holds one; when the latency timer runs out, what was in the buffer by
    // then (at most bytesPerPeriod), or only the status bytes. The transfer completes
    // with its first short packet or when it is full; true when it did.
    bool FillIn(Urb& u, int64_t nowUs) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
        auto* buffer = static_cast<uint8_t*>(urb->buffer);
        const size_t room = static_cast<size_t>(urb->buffer_length);
        const size_t packet = PacketBytes(options);
        const int64_t periodUs = std::max<int64_t>(1, latency[u.iface]) * 1000;
        int64_t& startUs = timerStartUs[u.iface];
        const bool expired = nowUs - startUs >= periodUs;
        // The latest moment the timer ran out, had nobody restarted it.
        const int64_t expiryUs = expired ? startUs + (nowUs - startUs) / periodUs * periodUs : startUs;

        Simulator& sim = Simulator::Instance();
        std::lock_guard simLock(sim.mutex);
        MpsseChip* chip = Mpsse(sim, u.iface);
        size_t ready = 0;
        if (chip) {
            sim.AdvanceAll();
            ready = std::min(chip->ReadyBy(sim.Now()), holdAfter);
        }
        auto put = [&](size_t n) {
            buffer[u.filled] = kStatus0;
            buffer[u.filled + 1] = kStatus1;
            const size_t got = n ? chip->Take(buffer + u.filled + 2, n, sim.Now()) : 0;
            Consume(u.iface, got);
            if (holdAfter != SIZE_MAX)
                holdAfter -= got;
            ready -= got;
            u.filled += 2 + got;
            return got;
        };
        if (bytesPerPeriod == 0) {
            while (room - u.filled >= packet && ready >= packet - 2) {
                put(packet - 2);
                startUs = nowUs;
            }
        }
        if (u.filled == room) {
            Complete(u.client, u.data, 0, static_cast<int>(u.filled));
            return true;
        }
        if (latencyHold && !expired)
            return false;
        size_t n = latencyHold ? std::min(ready, ArrivedBy(u.iface, expiryUs)) : ready;
        if (!latencyHold && n == 0 && nowUs - std::max(startUs, u.submittedUs) < periodUs)
            return false;  // the status bytes alone still come only when the timer runs out
        if (bytesPerPeriod)
            n = std::min(n, bytesPerPeriod);
        n = std::min({n, packet - 2, room - u.filled - std::min<size_t>(2, room - u.filled)});
        if (room - u.filled >= 2 && put(n) == 0 && u.filled == 2 && stallMs && !stallAfter)
            stallAfter = u.data;
        startUs = std::max(expiryUs, u.submittedUs);
        Complete(u.client, u.data, 0, static_cast<int>(u.filled));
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
                *reinterpret_cast<guint32*>(d->data) =
                    USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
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
                auto it = std::find_if(claimed.begin(), claimed.end(),
                                       [iface](const auto& c) { return c.second == iface; });
                if (request == USBDEVFS_RELEASEINTERFACE) {
                    if (it != claimed.end() && it->first == client)
                        claimed.erase(it);
                    return ok();
                }
                if ((it != claimed.end() && it->first != client) || (iface < 2 && driverBound[iface]))
                    return fail(EBUSY);
                if (it == claimed.end()) {
                    claimed.emplace_back(client, iface);
                    if (iface < 2)
                        ++claims[iface];
                }
                return ok();
            }
            case USBDEVFS_IOCTL: {  // detach the kernel driver
                if (gone)
                    return fail(ENODEV);
                ++detaches;
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
                const int iface = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ifno;
                g_object_unref(d);
                if (iface > 1 || !driverBound[iface])
                    return fail(ENODATA);
                if (!options.detachAllowed)
                    return fail(EPERM);
                driverBound[iface] = false;
                return ok();
            }
            case USBDEVFS_GETDRIVER:
                return fail(ENODATA);
            case USBDEVFS_SETCONFIGURATION:
                return gone ? fail(ENODEV) : options.configurationFails ? fail(EBUSY) : ok();
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
            case USBDEVFS_RESET:
                return gone ? fail(ENODEV) : ok();
            case USBDEVFS_SUBMITURB: {
                if (gone && !Dying())
                    return fail(ENODEV);
                UMockdevIoctlData* urbData =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
                auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
                UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                     urb->buffer_length, nullptr);
                if (buf)
                    g_object_unref(buf);  // the urb keeps it
                auto* bytes = static_cast<uint8_t*>(urb->buffer);
                if (gone) {
                    Complete(client, urbData, -EPROTO, 0);
                } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                    const int n = Control(bytes, bytes + 8);
                    if (n < 0)
                        Complete(client, urbData, n, 0);
                    else
                        Complete(client, urbData, 0, n);
                } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80) && holdWrites) {
                    pendingOut.push_back({client, urbData, MonotonicUs(), urb->endpoint == 0x04 ? 1 : 0});
                } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
                    const int iface = urb->endpoint == 0x04 ? 1 : 0;
                    out[iface].emplace_back(bytes, bytes + urb->buffer_length);
                    Simulator& sim = Simulator::Instance();
                    {
                        std::lock_guard simLock(sim.mutex);
                        sim.AdvanceAll();
                        if (MpsseChip* chip = Mpsse(sim, iface)) {
                            const size_t before = chip->Queued();
                            chip->Write(bytes, static_cast<size_t>(urb->buffer_length), sim.Now(),
                                        static_cast<uint64_t>(sim.readLatencyMs) * 1000);
                            if (chip->Queued() > before)
                                arrivals[iface].push_back({MonotonicUs(), chip->Queued() - before});
                        }
                    }
                    Complete(client, urbData, 0, urb->buffer_length);
                } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
                    pendingIn.push_back({client, urbData, MonotonicUs(), urb->endpoint == 0x83 ? 1 : 0});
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
                        if (it->client != client || it->data->client_addr != addr)
                            continue;
                        // The chip answers an IN transfer whenever it has something to send,
                        // whether or not the host process got to reap it: one it answered
                        // before the host gave up completes as it is.
                        if (pending == &pendingIn && !gone && FillIn(*it, MonotonicUs())) {
                            pending->erase(it);
                            return fail(EINVAL);
                        }
                        Complete(client, it->data, -ENOENT, static_cast<int>(it->filled));
                        pending->erase(it);
                        return ok();
                    }
                }
                return fail(EINVAL);
            }
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: {
                auto mine = [client](const auto& u) { return u.client == client; };
                auto done = std::find_if(completed.begin(), completed.end(), mine);
                const auto in = std::find_if(pendingIn.begin(), pendingIn.end(), mine);
                if (done == completed.end() && in != pendingIn.end() && !gone) {
                    const int64_t now = MonotonicUs();
                    bool filled = FillIn(*in, now);
                    if (!filled) {
                        // On a real node the host sleeps in poll until a transfer completes;
                        // the emulated node always looks ready, so the host would reap again
                        // at once, over and over. The reap waits here instead, until the
                        // chip's next chance to answer, at most a millisecond.
                        const int64_t periodUs = std::max<int64_t>(1, latency[in->iface]) * 1000;
                        const int64_t untilUs = periodUs - (now - timerStartUs[in->iface]) % periodUs;
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(std::min<int64_t>(1000, untilUs)));
                        filled = FillIn(*in, MonotonicUs());
                    }
                    if (filled)
                        pendingIn.erase(in);
                    done = std::find_if(completed.begin(), completed.end(), mine);
                }
                if (done == completed.end())
                    return fail(gone && !Dying() ? ENODEV : EAGAIN);
                UMockdevIoctlData* urbData = done->data;
                completed.erase(done);
                if (urbData == stallAfter) {
                    // The host hangs in this very request, which returns its status packet
                    // only afterwards.
                    stallAfter = nullptr;
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::exchange(stallMs, 0u)));
                }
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
    // umockdev says nothing when a client goes (its socket closed: the node closed, or the
    // process ended), but drops the client object then, perhaps after the test bed is gone.
    static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        g_object_weak_ref(G_OBJECT(client), &Chip::OnClientGone,
                          new std::weak_ptr<Chip>(static_cast<Chip*>(self)->weak_from_this()));
    }
    static void OnClientGone(gpointer token, GObject* client) {
        auto* chip = static_cast<std::weak_ptr<Chip>*>(token);
        if (const std::shared_ptr<Chip> alive = chip->lock())
            alive->Vanished(reinterpret_cast<UMockdevIoctlClient*>(client));
        delete chip;
    }
};

struct UsbTestbed::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::shared_ptr<Chip>> chips;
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
        for (Done& d : chip->completed)
            g_object_unref(d.data);
        if (chip->handler)
            g_object_unref(chip->handler);
    }
    g_object_unref(m_impl->testbed);
}

int UsbTestbed::AddChip(const UsbChipOptions& options) {
    auto chip = std::make_shared<Chip>();
    chip->options = options;
    chip->latencyHold = options.latencyHold;
    chip->bytesPerPeriod = options.bytesPerPeriod;
    chip->driverBound[0] = chip->driverBound[1] = options.kernelDriverBound;
    const int index = static_cast<int>(m_impl->chips.size());
    const int devnum = 2 + index;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    chip->devNode = node;
    chip->sysPath = "/sys/devices/usb1/1-" + std::to_string(index + 1);

    chip->handler = umockdev_ioctl_base_new();
    g_signal_connect(chip->handler, "handle-ioctl", G_CALLBACK(&Chip::OnIoctl), chip.get());
    g_signal_connect(chip->handler, "client-connected", G_CALLBACK(&Chip::OnConnected), chip.get());
    // The handler first, so that an open right after the device appears is answered.
    if (!umockdev_testbed_attach_ioctl(m_impl->testbed, node, chip->handler, nullptr))
        throw std::runtime_error("umockdev could not attach the ioctl handler");

    std::string hex;
    for (uint8_t b : Descriptors(options)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    char devnumText[16];
    std::snprintf(devnumText, sizeof devnumText, "%03d", devnum);
    const std::string description =
        "P: /devices/usb1/1-" + std::to_string(index + 1) +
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
        "A: speed=" +
        (options.highSpeed ? "480" : "12") +
        "\\n\n"
        "A: bConfigurationValue=" +
        (options.configurationFails ? "\n" : "1\\n\n") +
        "A: idVendor=0403\\n\n"
        "A: idProduct=6010\\n\n" +
        // The kernel keeps a string attribute only where the
        // descriptor names one.
        (options.productString ? "A: product=" + options.description + "\\n\n" : "") +
        (options.serialString ? "A: serial=" + options.serial + "\\n\n" : "") + "H: descriptors=" + hex +
        "\n";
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
        chip.goneUs = MonotonicUs();
        // Transfers in flight end with a protocol error, the chip no longer answering its
        // host controller, or at once with "no device".
        const int status = chip.options.unplugProtocolErrors ? -EPROTO : -ENODEV;
        for (std::deque<Urb>* pending : {&chip.pendingIn, &chip.pendingOut}) {
            for (Urb& u : *pending)
                chip.Complete(u.client, u.data, status, static_cast<int>(u.filled));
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

void UsbTestbed::SetLatencyHold(bool on, int index) {
    Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    chip.latencyHold = on;
}

void UsbTestbed::SetBytesPerPeriod(size_t bytes, int index) {
    Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    chip.bytesPerPeriod = bytes;
}

void UsbTestbed::StallAfterNextStatusPacket(unsigned ms, int index) {
    Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    chip.stallMs = ms;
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

int UsbTestbed::Claims(int index, int iface) const {
    const Chip& chip = *m_impl->chips.at(static_cast<size_t>(index));
    std::lock_guard lock(chip.mutex);
    return chip.claims[iface & 1];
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
