// The simulator's faults (failing calls, short reads, odd listings, chaos, protocol errors)
// and its record of calls, with the optional trace file.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/simulator.h"

namespace ravlen::sim {

namespace {

// Cap on the call record. Record trims it back to half before adding, so it never holds more than
// 1000000 entries, and after a trim it holds 500001.
constexpr size_t kRecordLimit = 1000000;

}  // namespace

// Only the count and the latest text are kept. With a trace file open, the error goes in as a line
// starting with '#' and is flushed at once, in step with the call lines that Trace writes.
void Simulator::ProtocolError(const std::string& text) {
    ++protocolErrors;
    lastProtocolError = text;
    if (m_trace) {
        std::fprintf(m_trace, "# protocol error: %s\n", text.c_str());
        std::fflush(m_trace);
    }
}

// A rule fires on the nth matching call from now, because TakeFault decrements before it compares.
// nth 0 is refused, since that countdown would first wrap instead of reaching zero. An entry
// outside kEntryNames is refused too. Command turns the false into its error reply. The status
// itself is not checked.
bool Simulator::AddFailRule(const std::string& entry, unsigned nth, uint32_t status) {
    if (nth == 0)
        return false;
    if (std::none_of(std::begin(kEntryNames), std::end(kEntryNames),
                     [&](const char* n) { return entry == n; }))
        return false;
    m_failRules.push_back({entry, nth, status});
    return true;
}

// Unlike AddFailRule, nth 0 is dropped without a result, and bytes is taken as given.
void Simulator::AddShortRead(unsigned nth, unsigned bytes) {
    if (nth > 0)
        m_shortRules.push_back({nth, bytes});
}

// Removes both kinds of rule; chaos settings and a raw listing stay.
void Simulator::ClearFaults() {
    m_failRules.clear();
    m_shortRules.clear();
}

// Every rule for this entry counts down on each call, even when another rule fires on the same
// call. All rules that reach zero are removed, and the earliest added gives the status. Example:
// rules for FT_Read with nth 2 and then nth 1. The first FT_Read fires the second rule. The next
// fires the first. Empty when nothing reaches zero.
std::optional<uint32_t> Simulator::TakeFault(const char* entry) {
    std::optional<uint32_t> status;
    for (auto it = m_failRules.begin(); it != m_failRules.end();) {
        if (it->entry == entry && --it->remaining == 0) {
            if (!status)
                status = it->status;
            it = m_failRules.erase(it);
        } else {
            ++it;
        }
    }
    return status;
}

// Same countdown as TakeFault, but short-read rules are not tied to an entry, so every call here
// counts against every rule.
std::optional<unsigned> Simulator::TakeShortRead() {
    std::optional<unsigned> bytes;
    for (auto it = m_shortRules.begin(); it != m_shortRules.end();) {
        if (--it->remaining == 0) {
            if (!bytes)
                bytes = it->bytes;
            it = m_shortRules.erase(it);
        } else {
            ++it;
        }
    }
    return bytes;
}

// A null desc turns the raw listing off and leaves both lists empty. A null serial gives all-zero
// serial images. Exactly 64 bytes are copied per image, so each array must hold count images.
void Simulator::SetRawListing(unsigned count, const unsigned char (*desc)[64],
                              const unsigned char (*serial)[64]) {
    m_rawDesc.clear();
    m_rawSerial.clear();
    m_rawListing = desc != nullptr;
    if (!desc)
        return;
    m_rawDesc.resize(count);
    m_rawSerial.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(m_rawDesc[i].data(), desc[i], 64);
        if (serial) {
            std::memcpy(m_rawSerial[i].data(), serial[i], 64);
        } else {
            m_rawSerial[i].fill(0);
        }
    }
}

// Reseeding on every call makes the same seed and flags give the same listing. The raw listing is
// cleared only when listing chaos was on before. A listing set with SetRawListing therefore
// survives a change to other chaos bits.
void Simulator::SetChaos(unsigned seed, unsigned what) {
    const bool listingBefore = (m_chaos & RAVLEN_SIM_CHAOS_LISTING) != 0;
    m_chaos = what;
    m_chaosRng.seed(seed);
    if ((what & RAVLEN_SIM_CHAOS_LISTING) == 0) {
        if (listingBefore)
            SetRawListing(0, nullptr, nullptr);
        return;
    }
    // A modulo draw, so n must not be 0. Here it is always a constant from 4 to 1001.
    auto below = [this](unsigned n) { return static_cast<unsigned>(m_chaosRng() % n); };
    // Small listings are where the decisions are, so they come up far more often than a
    // uniform draw over 0..1000 would give them.
    const unsigned count = below(4) == 0 ? below(4) : below(1001);
    // A count of 0 still leaves the raw listing on, with no entries.
    std::vector<std::array<unsigned char, 64>> desc(count), serial(count);
    // Each image starts as 64 random bytes, then one of four shapes is laid over it.
    auto fill = [&](std::array<unsigned char, 64>& image) {
        for (auto& b : image)
            b = static_cast<unsigned char>(m_chaosRng());
        switch (below(4)) {
            case 0:  // all 64 bytes used, no terminator at all
                for (auto& b : image)
                    if (b == 0)
                        b = 0xA0;
                break;
            case 1:  // digits first, then anything
                for (unsigned i = 0, n = below(12); i < n; ++i)
                    image[i] = static_cast<unsigned char>('0' + below(10));
                break;
            case 2:  // a short terminated text of arbitrary bytes
                image[below(64)] = 0;
                break;
            default:  // raw bytes as they came
                break;
        }
    };
    for (unsigned i = 0; i < count; ++i) {
        fill(desc[i]);
        fill(serial[i]);
    }
    m_rawDesc = std::move(desc);
    m_rawSerial = std::move(serial);
    m_rawListing = true;
}

// ---- Record ---------------------------------------------------------------------

void Simulator::ClearRecord() {
    m_record.clear();
}

// data points into the recorded entry's own bytes, not a copy. ClearRecord or a trim discards
// them. data is null when the call carried no bytes.
bool Simulator::GetCall(size_t i, ravlen_sim_call* out) const {
    if (i >= m_record.size() || !out)
        return false;
    const RecordEntry& e = m_record[i];
    *out = e.call;
    out->data = e.bytes.empty() ? nullptr : e.bytes.data();
    out->length = static_cast<uint32_t>(e.bytes.size());
    return true;
}

// Returns the status it was given, so a caller can record and return in one statement.
FT_STATUS Simulator::Record(const char* entry, FT_STATUS status, std::array<uint32_t, 3> args,
                            const void* data, size_t length) {
    // The trim happens once per 500000 calls after the first million, each time shifting half a
    // million entries.
    if (m_record.size() >= kRecordLimit) {
        // Long interactive runs keep the most recent half.
        m_record.erase(m_record.begin(), m_record.begin() + static_cast<std::ptrdiff_t>(kRecordLimit / 2));
    }
    RecordEntry e{};
    e.call.entry = entry;
    e.call.status = status;
    e.call.time_us = Now();
    std::copy(args.begin(), args.end(), e.call.arg);
    // Bytes are kept only when both the pointer and the length are nonzero.
    if (data && length) {
        auto p = static_cast<const unsigned char*>(data);
        e.bytes.assign(p, p + length);
    }
    m_record.push_back(std::move(e));
    if (m_trace)
        Trace(m_record.back().call, m_record.back().bytes);
    return status;
}

// One line per call: time, entry, arg[0] or '-' for kNoIndex, arg[1], arg[2], "->" status, then "
// :" and the bytes in hex. Example: "1500 FT_Write 0 3 0 -> 0 : 80 00 0B". Sixteen characters hold
// any 32-bit number.
void Simulator::Trace(const ravlen_sim_call& call, const std::vector<unsigned char>& bytes) {
    char handle[16] = "-";
    if (call.arg[0] != kNoIndex)
        std::snprintf(handle, sizeof handle, "%u", call.arg[0]);
    std::fprintf(m_trace, "%llu %s %s %u %u -> %u", static_cast<unsigned long long>(call.time_us), call.entry,
                 handle, call.arg[1], call.arg[2], call.status);
    if (!bytes.empty()) {
        std::fputs(" :", m_trace);
        for (unsigned char b : bytes)
            std::fprintf(m_trace, " %02X", b);
    }
    std::fputc('\n', m_trace);
    std::fflush(m_trace);
}

}  // namespace ravlen::sim
