// The D2XX calls as the simulated chips answer them, each recorded.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/simulator.h"

namespace ravlen::sim {

namespace {

// Copies a listing text into a caller's slot of FT_LIST_STRING_BYTES bytes, cutting it short and
// always ending it with a null byte; a text exactly FT_LIST_STRING_BYTES characters long loses its
// last character to the terminator.
void CopyListText(char* out, const std::string& text) {
    size_t n = std::min<size_t>(text.size(), FT_LIST_STRING_BYTES - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

// ---- Entry points --------------------------------------------------------------------

Simulator::Call Simulator::OpenCall(const char* entry, FT_HANDLE handle) {
    // The entry's fault rule is taken before the handle is looked up, so a fault fires even for a
    // handle that is not open. The controller index is filled in first, so the record names it in
    // either case.
    AdvanceAll();
    Call c;
    c.idx = HandleIndex(handle);
    if (auto f = TakeFault(entry)) {
        c.faulted = true;
        c.status = *f;
        return c;
    }
    // Without a fault, the status is Lookup's answer and c.h is whatever Lookup set; callers check
    // the status before they use c.h.
    c.status = Lookup(handle, &c.h);
    return c;
}

FT_STATUS Simulator::Open(int deviceNumber, FT_HANDLE* handle) {
    std::lock_guard lock(mutex);
    AdvanceAll();
    // Recorded as unsigned, so a deviceNumber of -1 appears in the record as 4294967295 while
    // still failing the range check below.
    auto number = static_cast<uint32_t>(deviceNumber);
    // The fault check comes before the null check, so an FT_Open fault rule fires even when handle
    // is null, and nothing is written through it.
    if (auto f = TakeFault("FT_Open"))
        return Record("FT_Open", *f, {kNoIndex, number, 0});
    if (!handle)
        return Record("FT_Open", FT_INVALID_PARAMETER, {kNoIndex, number, 0});
    *handle = nullptr;
    // *handle was cleared just above, so every failure from here on leaves the caller a null
    // handle.
    auto list = Listing();
    if (deviceNumber < 0 || static_cast<size_t>(deviceNumber) >= list.size())
        return Record("FT_Open", FT_DEVICE_NOT_FOUND, {kNoIndex, number, 0});
    FT_STATUS st = OpenListed(list, static_cast<size_t>(deviceNumber), handle);
    // The first record slot names the index only on success and holds kNoIndex otherwise; the
    // second always keeps the number asked for.
    return Record("FT_Open", st, {st == FT_OK ? number : kNoIndex, number, 0});
}

FT_STATUS Simulator::OpenEx(PVOID arg, DWORD flags, FT_HANDLE* handle) {
    std::lock_guard lock(mutex);
    AdvanceAll();
    // Only the three open-by bits count. Two of them together match no branch below and end in
    // FT_INVALID_PARAMETER; for example, serial and description together equal neither value.
    DWORD by = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION);
    bool byText = by == FT_OPEN_BY_DESCRIPTION || by == FT_OPEN_BY_SERIAL_NUMBER;
    std::string name;
    // The name is copied before the fault check, so the record of every by-text call carries the
    // name looked for, even when the call is faulted or refused.
    if (byText && arg)
        name = static_cast<const char*>(arg);
    auto done = [&](FT_STATUS st, uint32_t index) {
        return Record("FT_OpenEx", st, {index, flags, 0}, name.data(), name.size());
    };
    if (auto f = TakeFault("FT_OpenEx"))
        return done(*f, kNoIndex);
    // A null arg is refused only in the text modes; by location, the pointer's bits are the
    // location itself.
    if (!handle || (byText && !arg))
        return done(FT_INVALID_PARAMETER, kNoIndex);
    *handle = nullptr;
    auto list = Listing();
    if (byText) {
        bool seen = false;
        for (size_t i = 0; i < list.size(); ++i) {
            // The comparison with the name is exact and case-sensitive, and entries without a
            // controller are passed over.
            const std::string& text = by == FT_OPEN_BY_DESCRIPTION ? list[i].description : list[i].serial;
            if (text != name || !list[i].ctrl)
                continue;
            seen = true;
            if (list[i].ctrl->open[list[i].iface])
                continue;  // a later one of the same name may be free
            FT_STATUS st = OpenListed(list, i, handle);
            return done(st, static_cast<uint32_t>(i));
        }
        // seen tells apart every entry of that name already being open (FT_DEVICE_NOT_OPENED) from
        // no entry having that name (FT_DEVICE_NOT_FOUND).
        return done(seen ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND, kNoIndex);
    }
    if (by == FT_OPEN_BY_LOCATION) {
        auto location = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].location != location || !list[i].ctrl)
                continue;
            // The first entry with that location decides the answer, whatever OpenListed returns;
            // later entries are not tried, and the open flag is not checked here as it is for
            // names.
            FT_STATUS st = OpenListed(list, i, handle);
            return done(st, st == FT_OK ? static_cast<uint32_t>(i) : kNoIndex);
        }
        return done(FT_DEVICE_NOT_FOUND, kNoIndex);
    }
    return done(FT_INVALID_PARAMETER, kNoIndex);
}

FT_STATUS Simulator::Close(FT_HANDLE handle) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_Close", handle);
    const uint32_t idx = c.idx;
    // A faulted call or an unknown handle ends here with the handle table untouched; any other
    // status falls through and the handle is dropped.
    if (c.faulted || c.status == FT_INVALID_HANDLE)
        return Record("FT_Close", c.status, {idx, 0, 0});
    // Closing a handle whose controller went away still frees it.
    if (c.status == FT_OK)
        c.h->ctrl->open[c.h->iface] = false;
    m_handles.erase(reinterpret_cast<uintptr_t>(handle));
    return Record("FT_Close", FT_OK, {idx, 0, 0});
}

FT_STATUS Simulator::Write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten) {
    std::lock_guard lock(mutex);
    // Cleared first, so every early return reports 0 bytes written.
    if (bytesWritten)
        *bytesWritten = 0;
    const Call c = OpenCall("FT_Write", handle);
    const uint64_t now = Now();
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_Write", c.status, {idx, bytesToWrite, 0});
    // A null buffer passes only with a count of 0, and bytesWritten must be given.
    if ((!buffer && bytesToWrite) || !bytesWritten)
        return Record("FT_Write", FT_INVALID_PARAMETER, {idx, bytesToWrite, 0});
    // Every byte is accepted at once; readLatencyMs is handed on in microseconds, so 4 ms becomes
    // 4000, together with the time of the call.
    h->ctrl->Chip(h->iface).Write(static_cast<const uint8_t*>(buffer), bytesToWrite, now,
                                  static_cast<uint64_t>(readLatencyMs) * 1000);
    *bytesWritten = bytesToWrite;
    return Record("FT_Write", FT_OK, {idx, bytesToWrite, bytesToWrite}, buffer, bytesToWrite);
}

FT_STATUS Simulator::Read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned) {
    // A unique_lock, because the mutex is let go while the call waits for bytes.
    std::unique_lock lock(mutex);
    if (bytesReturned)
        *bytesReturned = 0;
    const Call c = OpenCall("FT_Read", handle);
    const uint64_t now = Now();
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_Read", c.status, {idx, bytesToRead, 0});
    if ((!buffer && bytesToRead) || !bytesReturned)
        return Record("FT_Read", FT_INVALID_PARAMETER, {idx, bytesToRead, 0});

    // The short-read rule is taken only once handle and arguments pass, and it caps the result:
    // asked for 10 bytes with a cut of 3, at most 3 come back.
    std::optional<unsigned> cut = TakeShortRead();
    size_t want = cut ? std::min<size_t>(bytesToRead, *cut) : bytesToRead;
    const MpsseChip& chip = h->ctrl->Chip(h->iface);
    uint64_t timeoutUs = static_cast<uint64_t>(chip.readTimeoutMs) * 1000;
    uint64_t waitUs = 0;
    if (cut) {
        // With a cut, the call waits the whole read time-out; with a time-out of 0 it does not
        // wait.
        waitUs = timeoutUs;  // the rest of the answer never arrives
    } else if (want > 0 && chip.ReadyBy(now) < want) {
        size_t coming = std::min(want, chip.Queued());
        uint64_t lastReady = now;
        for (size_t i = 0; i < coming; ++i)
            lastReady = std::max(lastReady, chip.ReadyTime(i));
        uint64_t needUs = lastReady - now;
        if (coming == want) {
            // When every wanted byte is queued, the call waits until the last one is due, but no
            // longer than the time-out, where 0 means no limit. With a 500 ms time-out (500000 µs)
            // and the last byte due in 3000 µs, it waits 3000 µs.
            waitUs = (timeoutUs == 0 || needUs <= timeoutUs) ? needUs : timeoutUs;
        } else {
            // More than will ever come: the driver gives up after the time-out;
            // without one it returns once what is on its way has arrived.
            waitUs = timeoutUs == 0 ? needUs : timeoutUs;
        }
    }
    if (waitUs > 0) {
        // Other calls can run while this one sleeps. After it wakes, the state is advanced and the
        // handle is looked up again, since it may have been closed meanwhile, and h is refreshed
        // from that lookup.
        lock.unlock();
        Sleep(waitUs);
        lock.lock();
        AdvanceAll();
        const FT_STATUS st = Lookup(handle, &h);
        if (st != FT_OK)
            return Record("FT_Read", st, {idx, bytesToRead, 0});
    }
    // Bytes due by the end of the planned wait count even if the clock reads earlier on waking.
    uint64_t by = std::max(Now(), now + waitUs);
    size_t got = h->ctrl->Chip(h->iface).Take(static_cast<uint8_t*>(buffer), want, by);
    // With read chaos on, the returned bytes are replaced by random values while their count stays
    // the same, and the record shows the replaced bytes.
    if (m_chaos & RAVLEN_SIM_CHAOS_READS) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < got; ++i)
            bytes[i] = static_cast<uint8_t>(m_chaosRng());
    }
    *bytesReturned = static_cast<DWORD>(got);
    return Record("FT_Read", FT_OK, {idx, bytesToRead, static_cast<uint32_t>(got)}, buffer, got);
}

FT_STATUS Simulator::ResetDevice(FT_HANDLE handle) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_ResetDevice", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_ResetDevice", c.status, {idx, 0, 0});
    // Both queues of the chip are emptied; time-outs and latency are not touched here.
    h->ctrl->Chip(h->iface).PurgeRx();
    h->ctrl->Chip(h->iface).PurgeTx();
    return Record("FT_ResetDevice", FT_OK, {idx, 0, 0});
}

FT_STATUS Simulator::ListDevices(PVOID arg1, PVOID arg2, DWORD flags) {
    std::lock_guard lock(mutex);
    AdvanceAll();
    DWORD mode = flags & (FT_LIST_NUMBER_ONLY | FT_LIST_BY_INDEX | FT_LIST_ALL);
    DWORD by = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION);
    // Only in FT_LIST_BY_INDEX does arg1 carry a value, the index in its pointer bits. It is
    // worked out before the fault check, so even a faulted call records it.
    uint32_t first = mode == FT_LIST_BY_INDEX ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg1)) : 0;
    if (auto f = TakeFault("FT_ListDevices"))
        return Record("FT_ListDevices", *f, {first, 0, flags});
    // The count includes entries without a controller, which OpenEx passes over.
    auto list = Listing();
    auto count = static_cast<uint32_t>(list.size());
    auto fail = [&](FT_STATUS st) { return Record("FT_ListDevices", st, {first, 0, flags}); };

    // Exactly one list mode must be set; a mix of mode bits matches no branch and ends in
    // FT_INVALID_PARAMETER.
    if (mode == FT_LIST_NUMBER_ONLY) {
        if (!arg1)
            return fail(FT_INVALID_PARAMETER);
        *static_cast<DWORD*>(arg1) = count;
        return Record("FT_ListDevices", FT_OK, {0, count, flags});
    }
    if (mode == FT_LIST_BY_INDEX) {
        if (!arg2)
            return fail(FT_INVALID_PARAMETER);
        if (first >= count)
            return fail(FT_DEVICE_NOT_FOUND);
        const Listed& l = list[first];
        // By location, a DWORD is written through arg2; by serial or description, arg2 is taken as
        // a text buffer.
        if (by == FT_OPEN_BY_LOCATION) {
            *static_cast<DWORD*>(arg2) = l.location;
            return Record("FT_ListDevices", FT_OK, {first, 0, flags});
        }
        if (by != FT_OPEN_BY_SERIAL_NUMBER && by != FT_OPEN_BY_DESCRIPTION)
            return fail(FT_INVALID_PARAMETER);
        char* out = static_cast<char*>(arg2);
        const unsigned char* raw = by == FT_OPEN_BY_SERIAL_NUMBER ? l.rawSerial : l.rawDesc;
        // Raw bytes, when the entry has them, are copied whole without looking for a terminator
        // and recorded at full length; otherwise CopyListText cuts and ends the text, and the
        // record stops at its null byte.
        if (raw) {
            std::memcpy(out, raw, FT_LIST_STRING_BYTES);
            return Record("FT_ListDevices", FT_OK, {first, 0, flags}, raw, FT_LIST_STRING_BYTES);
        }
        CopyListText(out, by == FT_OPEN_BY_SERIAL_NUMBER ? l.serial : l.description);
        return Record("FT_ListDevices", FT_OK, {first, 0, flags}, out, std::strlen(out));
    }
    if (mode == FT_LIST_ALL) {
        if (!arg1 || !arg2)
            return fail(FT_INVALID_PARAMETER);
        if (by == FT_OPEN_BY_LOCATION) {
            auto* out = static_cast<DWORD*>(arg1);
            // By location, arg1 is an array of DWORDs and receives one location per entry.
            for (uint32_t i = 0; i < count; ++i)
                out[i] = list[i].location;
        } else if (by == FT_OPEN_BY_SERIAL_NUMBER || by == FT_OPEN_BY_DESCRIPTION) {
            // The caller's table ends at its first null slot; nothing is written
            // beyond it, however many interfaces there are.
            auto** table = static_cast<char**>(arg1);
            for (uint32_t i = 0; i < count && table[i]; ++i) {
                const unsigned char* raw =
                    by == FT_OPEN_BY_SERIAL_NUMBER ? list[i].rawSerial : list[i].rawDesc;
                if (raw)
                    std::memcpy(table[i], raw, FT_LIST_STRING_BYTES);
                else
                    CopyListText(table[i],
                                 by == FT_OPEN_BY_SERIAL_NUMBER ? list[i].serial : list[i].description);
            }
        } else {
            return fail(FT_INVALID_PARAMETER);
        }
        *static_cast<DWORD*>(arg2) = count;
        // The count written to arg2 is the whole listing's, even when a short table stopped the
        // copying earlier.
        return Record("FT_ListDevices", FT_OK, {0, count, flags});
    }
    return fail(FT_INVALID_PARAMETER);
}

FT_STATUS Simulator::Purge(FT_HANDLE handle, ULONG mask) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_Purge", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_Purge", c.status, {idx, mask, 0});
    // Any bit beyond RX and TX refuses the whole call and nothing is purged; a mask of 0 passes
    // and purges nothing.
    if (mask & ~(FT_PURGE_RX | FT_PURGE_TX))
        return Record("FT_Purge", FT_INVALID_PARAMETER, {idx, mask, 0});
    if (mask & FT_PURGE_RX)
        h->ctrl->Chip(h->iface).PurgeRx();
    if (mask & FT_PURGE_TX)
        h->ctrl->Chip(h->iface).PurgeTx();
    return Record("FT_Purge", FT_OK, {idx, mask, 0});
}

FT_STATUS Simulator::SetTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_SetTimeouts", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_SetTimeouts", c.status, {idx, readTimeout, writeTimeout});
    // Both time-outs are stored as given, without checks; Read treats a read time-out of 0 as no
    // limit on its wait.
    h->ctrl->Chip(h->iface).readTimeoutMs = readTimeout;
    h->ctrl->Chip(h->iface).writeTimeoutMs = writeTimeout;
    return Record("FT_SetTimeouts", FT_OK, {idx, readTimeout, writeTimeout});
}

FT_STATUS Simulator::GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_GetQueueStatus", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_GetQueueStatus", c.status, {idx, 0, 0});
    if (!rxBytes)
        return Record("FT_GetQueueStatus", FT_INVALID_PARAMETER, {idx, 0, 0});
    *rxBytes = static_cast<DWORD>(h->ctrl->Chip(h->iface).ReadyBy(Now()));
    return Record("FT_GetQueueStatus", FT_OK, {idx, *rxBytes, 0});
}

FT_STATUS Simulator::SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_SetBitMode", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_SetBitMode", c.status, {idx, mask, mode});
    FT_STATUS st = FT_OK;
    // The mask is only recorded, and the chip gets the mode alone; the chip refuses a mode by
    // returning false, which becomes FT_INVALID_PARAMETER.
    if (!h->ctrl->Chip(h->iface).SetBitMode(mode))
        st = FT_INVALID_PARAMETER;
    return Record("FT_SetBitMode", st, {idx, mask, mode});
}

FT_STATUS Simulator::SetLatencyTimer(FT_HANDLE handle, UCHAR latency) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_SetLatencyTimer", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_SetLatencyTimer", c.status, {idx, latency, 0});
    FT_STATUS st = FT_OK;
    // Values 0 and 1 are refused and leave the chip's latency unchanged; 2 to 255 are stored.
    if (latency < 2)
        st = FT_INVALID_PARAMETER;
    else
        h->ctrl->Chip(h->iface).latencyMs = latency;
    return Record("FT_SetLatencyTimer", st, {idx, latency, 0});
}

FT_STATUS Simulator::GetLatencyTimer(FT_HANDLE handle, UCHAR* latency) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_GetLatencyTimer", handle);
    const uint32_t idx = c.idx;
    Handle* h = c.h;
    if (c.Ended())
        return Record("FT_GetLatencyTimer", c.status, {idx, 0, 0});
    // A null pointer is refused only after the fault and handle checks have passed.
    if (!latency)
        return Record("FT_GetLatencyTimer", FT_INVALID_PARAMETER, {idx, 0, 0});
    *latency = h->ctrl->Chip(h->iface).latencyMs;
    return Record("FT_GetLatencyTimer", FT_OK, {idx, *latency, 0});
}

// The simulated chip carries no EEPROM image, so the EEPROM calls report that
// they are not supported once handle and record pass the checks.
FT_STATUS Simulator::EeProgram(FT_HANDLE handle, PFT_PROGRAM_DATA data) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_EE_Program", handle);
    if (c.Ended())
        return Record("FT_EE_Program", c.status, {c.idx, 0, 0});
    return Record("FT_EE_Program", data ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER, {c.idx, 0, 0});
}

FT_STATUS Simulator::EeRead(FT_HANDLE handle, PFT_PROGRAM_DATA data) {
    std::lock_guard lock(mutex);
    const Call c = OpenCall("FT_EE_Read", handle);
    if (c.Ended())
        return Record("FT_EE_Read", c.status, {c.idx, 0, 0});
    return Record("FT_EE_Read", data ? FT_NOT_SUPPORTED : FT_INVALID_PARAMETER, {c.idx, 0, 0});
}

}  // namespace ravlen::sim
