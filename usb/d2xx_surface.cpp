// The fifteen D2XX entry points RavlenCtrl resolves, on the transport of usb/transport.h.
// Here live the D2XX side of things: handles, statuses, the listing with its interface
// letters and 64-byte strings, read time-outs and the receive queue. What crosses USB is
// the transport's business.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/d2xx_api.h"
#include "usb/program_data.h"
#include "usb/transport.h"

#define RAVLEN_D2XX_EXPORT extern "C" __attribute__((visibility("default")))

namespace ravlen::usb {
namespace {

using Clock = std::chrono::steady_clock;

// The chip's latency timer after power-up, until the caller sets another.
constexpr uint8_t kDefaultLatencyMs = 16;
// Beyond its latency timer, how long a chip may take to answer an IN transfer.
constexpr unsigned kTransferSlackMs = 10;
// The look at the chip after a read's time-out, and the queue status's only one: long
// enough for a chip to hand over what it holds, which it does at once when its latency
// timer has run out since the answer came.
constexpr unsigned kLookMs = 2;

struct Listed {
    ChipInfo chip;
    int iface = 0;
    std::string description;
    std::string serial;
    std::string Key() const { return chip.path + "/" + std::to_string(iface); }
};

// A dual-interface chip lists once per interface, its strings carrying the letter; a
// single-interface one lists once, as it is. A string the chip does not carry lists
// empty, without a letter.
std::vector<Listed> Listing() {
    std::vector<Listed> list;
    for (const ChipInfo& chip : SystemBus().Chips()) {
        if (chip.interfaces < 2) {
            list.push_back({chip, 0, chip.description, chip.serial});
            continue;
        }
        for (int i = 0; i < std::min(chip.interfaces, 2); ++i) {
            const char letter = static_cast<char>('A' + i);
            list.push_back({chip, i, chip.description.empty() ? "" : chip.description + " " + letter,
                            chip.serial.empty() ? "" : chip.serial + letter});
        }
    }
    return list;
}

// Listing buffers hold FT_LIST_STRING_BYTES; a longer text is cut, never overrun.
void CopyListText(char* out, const std::string& text, size_t size = FT_LIST_STRING_BYTES) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

FT_STATUS StatusOf(Outcome o) {
    switch (o) {
        case Outcome::Ok:
            return FT_OK;
        case Outcome::Busy:
        case Outcome::Denied:
        case Outcome::Refused:
        case Outcome::Unconfigured:
            return FT_DEVICE_NOT_OPENED;
        case Outcome::NotFound:
            return FT_DEVICE_NOT_FOUND;
        case Outcome::Blank:
            return FT_EEPROM_NOT_PROGRAMMED;
        case Outcome::BadEeprom:
            return FT_EEPROM_READ_FAILED;
        case Outcome::Gone:
        case Outcome::Failed:
            break;
    }
    return FT_IO_ERROR;
}

struct Handle {
    std::mutex mutex;
    std::unique_ptr<Port> port;
    std::string key;
    bool gone = false;  // the chip left the bus: every later call fails at once
    unsigned readTimeoutMs = 0;
    unsigned writeTimeoutMs = 0;
    uint8_t latencyMs = kDefaultLatencyMs;
    std::vector<uint8_t> received;  // fetched from the chip, not yet read by the caller

    // Runs one transport call, remembering a departure for the calls after it.
    FT_STATUS Note(Outcome o) {
        if (o == Outcome::Gone)
            gone = true;
        return StatusOf(o);
    }
};

// The table outlives every exit handler: a program that ends with a handle open (as
// RavlenCtrl does) leaves its interfaces to the kernel, which releases them with the
// process, instead of talking to USB while the process is being torn down.
std::mutex& g_tableMutex = *new std::mutex;
std::map<uintptr_t, std::shared_ptr<Handle>>& g_handles = *new std::map<uintptr_t, std::shared_ptr<Handle>>;
std::set<std::string>& g_openKeys = *new std::set<std::string>;
uintptr_t g_nextHandle = 0x1000;

std::shared_ptr<Handle> Find(FT_HANDLE handle) {
    std::lock_guard lock(g_tableMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_handles.end() ? nullptr : it->second;
}

FT_STATUS OpenListed(const Listed& entry, FT_HANDLE* out) {
    {
        std::lock_guard lock(g_tableMutex);
        if (g_openKeys.count(entry.Key()))
            return FT_DEVICE_NOT_OPENED;
        g_openKeys.insert(entry.Key());
    }
    auto h = std::make_shared<Handle>();
    h->key = entry.Key();
    Outcome o = SystemBus().Open(entry.chip, entry.iface, h->port);
    std::lock_guard lock(g_tableMutex);
    if (o != Outcome::Ok) {
        g_openKeys.erase(entry.Key());
        return StatusOf(o);
    }
    const uintptr_t id = g_nextHandle;
    g_nextHandle += 0x10;
    g_handles[id] = std::move(h);
    *out = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

// Looks the handle up and runs `body` with its lock held: FT_INVALID_HANDLE for an unknown
// handle, FT_IO_ERROR once its chip has gone.
template <class Body>
FT_STATUS WithHandle(FT_HANDLE handle, Body body) {
    std::shared_ptr<Handle> h = Find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    std::lock_guard lock(h->mutex);
    if (h->gone)
        return FT_IO_ERROR;
    return body(*h);
}

unsigned MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<unsigned>(left) : 0u;
}

}  // namespace
}  // namespace ravlen::usb

using namespace ravlen::usb;

RAVLEN_D2XX_EXPORT FT_STATUS FT_ListDevices(PVOID arg1, PVOID arg2, DWORD flags) {
    const DWORD mode = flags & (FT_LIST_NUMBER_ONLY | FT_LIST_BY_INDEX | FT_LIST_ALL);
    const DWORD by = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION);
    auto text = [by](const Listed& l) -> const std::string& {
        return by == FT_OPEN_BY_SERIAL_NUMBER ? l.serial : l.description;
    };
    if (mode == FT_LIST_NUMBER_ONLY) {
        if (!arg1)
            return FT_INVALID_PARAMETER;
        *static_cast<DWORD*>(arg1) = static_cast<DWORD>(Listing().size());
        return FT_OK;
    }
    // Locations are not offered: nothing in this program asks for them.
    if (by != FT_OPEN_BY_SERIAL_NUMBER && by != FT_OPEN_BY_DESCRIPTION)
        return FT_INVALID_PARAMETER;
    if (mode == FT_LIST_BY_INDEX) {
        if (!arg2)
            return FT_INVALID_PARAMETER;
        const auto index = static_cast<size_t>(reinterpret_cast<uintptr_t>(arg1));
        const std::vector<Listed> list = Listing();
        if (index >= list.size())
            return FT_DEVICE_NOT_FOUND;
        CopyListText(static_cast<char*>(arg2), text(list[index]));
        return FT_OK;
    }
    if (mode == FT_LIST_ALL) {
        if (!arg1 || !arg2)
            return FT_INVALID_PARAMETER;
        const std::vector<Listed> list = Listing();
        // The caller's table ends at its first null slot: a chip plugged in since the
        // caller counted must not make us write past it.
        auto** table = static_cast<char**>(arg1);
        for (size_t i = 0; i < list.size() && table[i]; ++i)
            CopyListText(table[i], text(list[i]));
        *static_cast<DWORD*>(arg2) = static_cast<DWORD>(list.size());
        return FT_OK;
    }
    return FT_INVALID_PARAMETER;
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    const std::vector<Listed> list = Listing();
    if (deviceNumber < 0 || static_cast<size_t>(deviceNumber) >= list.size())
        return FT_DEVICE_NOT_FOUND;
    return OpenListed(list[static_cast<size_t>(deviceNumber)], handle);
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_OpenEx(PVOID arg1, DWORD flags, FT_HANDLE* handle) {
    const DWORD by = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION);
    if (!handle || !arg1 || (by != FT_OPEN_BY_SERIAL_NUMBER && by != FT_OPEN_BY_DESCRIPTION))
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    const std::string name(static_cast<const char*>(arg1));
    bool seen = false;
    for (const Listed& l : Listing()) {
        if ((by == FT_OPEN_BY_SERIAL_NUMBER ? l.serial : l.description) != name)
            continue;
        seen = true;
        // Two chips may carry the same description: the first one free is taken.
        const FT_STATUS st = OpenListed(l, handle);
        if (st != FT_DEVICE_NOT_OPENED)
            return st;
    }
    return seen ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    std::shared_ptr<Handle> h;
    {
        std::lock_guard lock(g_tableMutex);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end())
            return FT_INVALID_HANDLE;
        h = std::move(it->second);
        g_handles.erase(it);
        g_openKeys.erase(h->key);
    }
    // A call still running on another thread keeps the port until it returns.
    std::lock_guard lock(h->mutex);
    h->port.reset();
    return FT_OK;
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                                      LPDWORD bytesWritten) {
    if (bytesWritten)
        *bytesWritten = 0;
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        if ((!buffer && bytesToWrite) || !bytesWritten)
            return FT_INVALID_PARAMETER;
        size_t accepted = 0;
        const Outcome o =
            h.port->Write(static_cast<const uint8_t*>(buffer), bytesToWrite, h.writeTimeoutMs, accepted);
        *bytesWritten = static_cast<DWORD>(accepted);
        return h.Note(o);
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                                     LPDWORD bytesReturned) {
    if (bytesReturned)
        *bytesReturned = 0;
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        if ((!buffer && bytesToRead) || !bytesReturned)
            return FT_INVALID_PARAMETER;
        const size_t want = bytesToRead;
        // The whole call is bounded by the read time-out, however the answer trickles in.
        // Without a time-out the read takes what the chip's next answer brings, which comes
        // within two latency periods.
        const bool untimed = h.readTimeoutMs == 0;
        const unsigned limitMs = untimed ? 2u * h.latencyMs + kTransferSlackMs : h.readTimeoutMs;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (h.received.size() < want) {
            // Past the deadline there is one more look: a process that got no processor
            // time until then may find the answer waiting in the chip.
            const bool last = Clock::now() >= deadline;
            const size_t before = h.received.size();
            const Outcome o = h.port->Fetch(h.received, want - before,
                                            last ? kLookMs : std::max(kLookMs, MsUntil(deadline)));
            if (o != Outcome::Ok)
                return h.Note(o);  // what came stays queued for the next read
            if (last || (untimed && h.received.size() > before))
                break;
        }
        const size_t got = std::min(want, h.received.size());
        if (got)
            std::memcpy(buffer, h.received.data(), got);
        h.received.erase(h.received.begin(), h.received.begin() + static_cast<std::ptrdiff_t>(got));
        *bytesReturned = static_cast<DWORD>(got);
        return FT_OK;
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    return WithHandle(handle, [&](Handle& h) {
        h.received.clear();
        return h.Note(h.port->Reset());
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask) {
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        if (mask & ~(FT_PURGE_RX | FT_PURGE_TX))
            return FT_INVALID_PARAMETER;
        if (mask & FT_PURGE_RX) {
            h.received.clear();
            if (FT_STATUS st = h.Note(h.port->PurgeReceive()); st != FT_OK)
                return st;
        }
        if (mask & FT_PURGE_TX)
            return h.Note(h.port->PurgeTransmit());
        return FT_OK;
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout) {
    return WithHandle(handle, [&](Handle& h) {
        h.readTimeoutMs = readTimeout;
        h.writeTimeoutMs = writeTimeout;
        return FT_OK;
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes) {
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        if (!rxBytes)
            return FT_INVALID_PARAMETER;
        // As the D2XX library answers from what its driver has already received, this
        // answers at once: one short look takes what the chip is ready to hand over.
        const Outcome o = h.port->Fetch(h.received, 65536, kLookMs);
        if (o != Outcome::Ok)
            return h.Note(o);
        *rxBytes = static_cast<DWORD>(h.received.size());
        return FT_OK;
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode) {
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        // Reset, asynchronous and synchronous bit-bang, MPSSE, CBUS, MCU host, fast serial.
        static constexpr UCHAR kModes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
        if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes))
            return FT_INVALID_PARAMETER;
        return h.Note(h.port->SetBitMode(mask, mode));
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR latency) {
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        if (latency < 2)
            return FT_INVALID_PARAMETER;
        const FT_STATUS st = h.Note(h.port->SetLatency(latency));
        if (st == FT_OK)
            h.latencyMs = latency;
        return st;
    });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* latency) {
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        if (!latency)
            return FT_INVALID_PARAMETER;
        uint8_t value = 0;
        const FT_STATUS st = h.Note(h.port->GetLatency(value));
        if (st == FT_OK) {
            *latency = value;
            h.latencyMs = value;
        }
        return st;
    });
}

// Programming the EEPROM is left to the chip maker's tools: a wrong image can make the
// controller unusable, and this program never needs to write one.
RAVLEN_D2XX_EXPORT FT_STATUS FT_EE_Program(FT_HANDLE handle, PFT_PROGRAM_DATA data) {
    return WithHandle(handle, [&](Handle&) { return data ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER; });
}

RAVLEN_D2XX_EXPORT FT_STATUS FT_EE_Read(FT_HANDLE handle, PFT_PROGRAM_DATA data) {
    return WithHandle(handle, [&](Handle& h) -> FT_STATUS {
        auto* head = reinterpret_cast<ProgramDataHead*>(data);
        if (!head || head->Signature1 != kProgramDataSignature1 || head->Signature2 != kProgramDataSignature2)
            return FT_INVALID_PARAMETER;
        EepromFields fields;
        const FT_STATUS st = h.Note(h.port->ReadEeprom(fields));
        if (st != FT_OK)
            return st;
        head->VendorId = fields.vendorId;
        head->ProductId = fields.productId;
        head->MaxPower = static_cast<USHORT>(fields.maxPowerMa);
        head->SelfPowered = fields.selfPowered ? 1 : 0;
        head->RemoteWakeup = fields.remoteWakeup ? 1 : 0;
        if (head->Manufacturer)
            CopyListText(head->Manufacturer, fields.manufacturer, kManufacturerBytes);
        if (head->ManufacturerId)  // the image keeps no separate manufacturer id
            head->ManufacturerId[0] = '\0';
        if (head->Description)
            CopyListText(head->Description, fields.description, kDescriptionBytes);
        if (head->SerialNumber)
            CopyListText(head->SerialNumber, fields.serial, kSerialNumberBytes);
        return FT_OK;
    });
}
