// Feeds arbitrary bytes to the Channel Access server's codec as a client would send them: cut
// into pieces of varying size over a TCP stream, and whole as a UDP datagram. Every message is
// run through every decoder, written values are taken into each kind of variable, and values
// are encoded in every type a client may ask for. Beyond the sanitizers' own checks it asserts
// what the server relies on: the splitter never holds more than one bounded message and never
// takes bytes past it, a broken stream stays broken, decoded names are printable, a written
// number is one the variable can hold, and every served type encodes to its own size.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "clients/epics/ca_message.h"
#include "clients/epics/ca_value.h"
#include "fuzz/property.h"

namespace {

using fuzz::Check;

bool PrintableText(const std::string& text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::vector<ca::Value> Variables(const uint8_t* data, size_t size) {
    double number = 0;
    if (size >= sizeof number)
        std::memcpy(&number, data, sizeof number);
    ca::Value d;
    d.type = ca::kDbrDouble;
    d.number = number;
    d.display.units = "kV";
    d.display.precision = size > 8 ? static_cast<int16_t>(data[8] - 128) : 3;
    d.display.displayHigh = number * 1e300;
    d.display.controlLow = -number;
    ca::Value e;
    e.type = ca::kDbrEnum;
    e.number = number;
    e.states = {"Off", "On"};
    if (size > 9 && data[9] & 1)
        e.states.assign(20, std::string(size % 40, 'z'));
    ca::Value l;
    l.type = ca::kDbrLong;
    l.number = number;
    ca::Value s;
    s.type = ca::kDbrString;
    s.text = std::string(reinterpret_cast<const char*>(data), size < 60 ? size : 60);
    return {d, e, l, s};
}

void Written(const ca::ChannelRequest& r, const std::vector<ca::Value>& variables) {
    for (const ca::Value& into : variables) {
        const auto w = ca::DecodeWritten(r.dataType, r.count, r.value, into);
        if (!w)
            continue;
        Check(r.count > 0, "a write without an element is refused");
        if (into.type == ca::kDbrString) {
            Check(w->text.size() < ca::kStringSize, "a written text fits a string value");
            continue;
        }
        Check(std::isfinite(w->number), "a written number is finite");
        if (into.type == ca::kDbrLong || into.type == ca::kDbrEnum)
            Check(w->number == std::trunc(w->number), "a whole-number variable takes whole numbers");
        if (into.type == ca::kDbrEnum)
            Check(w->number >= 0 && w->number < static_cast<double>(into.states.size()),
                  "an enum takes one of its states");
    }
}

void Decode(const ca::Message& m, const std::vector<ca::Value>& variables) {
    Check(m.payload.size() == m.header.payloadSize, "a message holds the payload it announced");
    Check(m.payload.size() <= ca::Splitter::kMaxPayload, "a payload stays within its bound");
    if (const auto search = ca::DecodeSearch(m))
        Check(!search->name.empty() && PrintableText(search->name), "a searched name is printable");
    if (const auto create = ca::DecodeCreateChan(m))
        Check(!create->name.empty() && PrintableText(create->name), "a channel's name is printable");
    if (const auto name = ca::DecodeName(m))
        Check(PrintableText(*name) && name->size() <= m.payload.size(), "a client's name is printable");
    if (const auto request = ca::DecodeChannelRequest(m)) {
        Check(request->value.empty() ||
                  (request->value.data() >= m.payload.data() &&
                   request->value.data() + request->value.size() <= m.payload.data() + m.payload.size()),
              "a written value lies inside its message");
        Written(*request, variables);
    }
    // Encoded again, the message reads back as it was, its payload padded.
    const ca::Bytes again = ca::Encode(m.header, m.payload);
    const auto back = ca::SplitDatagram(again);
    Check(back && back->size() == 1, "an encoded message is one message");
    const ca::Header& h = back->front().header;
    Check(h.command == m.header.command && h.dataType == m.header.dataType &&
              h.dataCount == m.header.dataCount && h.parameter1 == m.header.parameter1 &&
              h.parameter2 == m.header.parameter2 && h.payloadSize == ca::Padded(m.payload.size()),
          "an encoded header reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<ca::Value> variables = Variables(data, size);
    ca::Splitter splitter;
    size_t messages = 0;
    size_t at = 0;
    size_t piece = 1;
    while (at < size) {
        piece = (piece * 7 + data[at]) % 61 + 1;
        const size_t length = piece < size - at ? piece : size - at;
        const std::span<const uint8_t> bytes(data + at, length);
        const size_t taken = splitter.Take(bytes);
        Check(taken <= length, "the splitter takes no more than it is given");
        Check(splitter.Pending() <= ca::kExtendedHeaderSize + ca::Splitter::kMaxPayload,
              "one bounded message is held at most");
        if (!splitter.Error().empty()) {
            Check(!splitter.Ready(), "a broken stream has no message");
            Check(splitter.Take(bytes) == 0, "a broken stream takes nothing more");
            break;
        }
        if (splitter.Ready()) {
            Decode(splitter.Pop(), variables);
            ++messages;
        } else {
            Check(taken == length, "a message not yet whole takes all it is given");
        }
        at += taken;
    }
    // The same bytes as one datagram: the same messages, or none when they end inside one.
    const auto datagram = ca::SplitDatagram(std::span<const uint8_t>(data, size));
    if (datagram) {
        Check(datagram->size() == messages, "a datagram splits as the stream does");
        Check(splitter.Error().empty() && splitter.Pending() == 0, "a whole datagram is a whole stream");
    }
    for (uint16_t type = 0; type <= ca::kLastDbrType + 2; ++type) {
        const size_t size = ca::ValueSize(type);
        for (const ca::Value& v : variables) {
            const auto bytes = ca::EncodeValue(v, type);
            Check(bytes.has_value() == ca::Served(type), "every served type encodes, no other");
            if (bytes)
                Check(bytes->size() == size, "a value has its type's size");
        }
    }
    return 0;
}
