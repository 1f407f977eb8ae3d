/*
 * Builds the server's Channel Access messages and cuts incoming bytes into messages. Each sender
 * fills a Header through Make, and Encode sets its padded size and writes it, through PutHeader,
 * in the standard or the extended form. The decoders read a Message that a Splitter produced. The
 * Splitter first gathers 16 header bytes, widens to 24 when the header marks the extended form,
 * then gathers exactly the announced payload. A whole message must be popped before the Splitter
 * takes more bytes.
 */
#include "clients/epics/ca_message.h"

#include <algorithm>

#include "clients/epics/ca_bytes.h"

namespace ca {

using namespace bytes;

namespace {

// The standard form while both sizes fit below the marker 0xFFFF; the extended form marks
// itself with 0xFFFF and a count of 0 and carries both in 32 bits after the header.
void PutHeader(Bytes& out, const Header& h) {
    Put16(out, h.command);
    // For example, a count of 70000 gives size field 0xFFFF and count 0, followed by the two
    // 32-bit words: a 24-byte header instead of 16.
    const bool extended = h.payloadSize >= 0xFFFF || h.dataCount >= 0xFFFF;
    Put16(out, extended ? 0xFFFF : static_cast<uint16_t>(h.payloadSize));
    Put16(out, h.dataType);
    Put16(out, extended ? 0 : static_cast<uint16_t>(h.dataCount));
    Put32(out, h.parameter1);
    Put32(out, h.parameter2);
    if (extended) {
        Put32(out, h.payloadSize);
        Put32(out, h.dataCount);
    }
}

// payloadSize is left 0 here because Encode always sets it from the payload.
Header Make(uint16_t command, uint16_t dataType, uint32_t count, uint32_t p1, uint32_t p2) {
    Header h;
    h.command = command;
    h.dataType = dataType;
    h.dataCount = count;
    h.parameter1 = p1;
    h.parameter2 = p2;
    return h;
}

// Empty text passes, so DecodeName accepts an empty name, while ChannelName rejects it separately.
bool Printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A channel's name as SEARCH and CREATE_CHAN carry it: printable, without blanks, not empty.
std::optional<std::string> ChannelName(std::span<const uint8_t> payload) {
    const std::string_view name = GetText(payload);
    if (name.empty() || !Printable(name) || name.find(' ') != std::string_view::npos)
        return std::nullopt;
    return std::string(name);
}

}  // namespace

Bytes Encode(Header header, std::span<const uint8_t> payload) {
    // A 2-byte payload is announced as 8, and 6 zero bytes follow it. Reserving the extended
    // header size covers both header forms.
    header.payloadSize = static_cast<uint32_t>(Padded(payload.size()));
    Bytes out;
    out.reserve(kExtendedHeaderSize + header.payloadSize);
    PutHeader(out, header);
    out.insert(out.end(), payload.begin(), payload.end());
    PutZeros(out, header.payloadSize - payload.size());
    return out;
}

// The priority goes in the data-type field and the minor version in the count field.
Bytes VersionMessage(uint16_t priority) {
    return Encode(Make(kVersion, priority, kMinorVersion, 0, 0));
}

Bytes SearchReply(uint16_t tcpPort, uint32_t searchId, uint32_t serverAddress) {
    Bytes version;
    Put16(version, kMinorVersion);
    // The 2-byte version payload goes out padded to 8. The port rides in the data-type field,
    // parameter1 carries the address and parameter2 the client's search id.
    return Encode(Make(kSearch, tcpPort, 0, serverAddress, searchId), version);
}

// parameter1 echoes the client's channel id and parameter2 gives the server's id.
Bytes CreateChanReply(uint32_t cid, uint32_t sid, uint16_t nativeType, uint32_t nativeCount) {
    return Encode(Make(kCreateChan, nativeType, nativeCount, cid, sid));
}

Bytes CreateChFail(uint32_t cid) {
    return Encode(Make(kCreateChFail, 0, 0, cid, 0));
}

Bytes AccessRights(uint32_t cid, uint32_t rights) {
    return Encode(Make(kAccessRights, 0, 0, cid, rights));
}

Bytes ReadNotifyReply(uint16_t dataType, uint32_t count, uint32_t status, uint32_t ioid,
                      std::span<const uint8_t> value) {
    return Encode(Make(kReadNotify, dataType, count, status, ioid), value);
}

Bytes EventAddReply(uint16_t dataType, uint32_t count, uint32_t status, uint32_t subscriptionId,
                    std::span<const uint8_t> value) {
    return Encode(Make(kEventAdd, dataType, count, status, subscriptionId), value);
}

Bytes EventCancelReply(uint16_t dataType, uint32_t count, uint32_t sid, uint32_t subscriptionId) {
    return Encode(Make(kEventAdd, dataType, count, sid, subscriptionId));
}

Bytes WriteNotifyReply(uint16_t dataType, uint32_t count, uint32_t status, uint32_t ioid) {
    return Encode(Make(kWriteNotify, dataType, count, status, ioid));
}

Bytes ClearChannelReply(uint32_t sid, uint32_t cid) {
    return Encode(Make(kClearChannel, 0, 0, sid, cid));
}

Bytes EchoMessage() {
    return Encode(Make(kEcho, 0, 0, 0, 0));
}

Bytes ServerDisconn(uint32_t cid) {
    return Encode(Make(kServerDisconn, 0, 0, cid, 0));
}

// The minor version is in the data-type field and the TCP port in the count field.
Bytes Beacon(uint16_t tcpPort, uint32_t beaconId, uint32_t serverAddress) {
    return Encode(Make(kRsrvIsUp, kMinorVersion, tcpPort, beaconId, serverAddress));
}

Bytes ErrorMessage(uint32_t cid, uint32_t status, const Header& request, std::string_view text) {
    Bytes payload;
    // The request header is re-encoded from its fields, in the extended form if its own sizes call
    // for it. The text's NUL and the final padding follow.
    PutHeader(payload, request);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return Encode(Make(kError, 0, 0, cid, status), payload);
}

std::optional<SearchRequest> DecodeSearch(const Message& message) {
    const Header& h = message.header;
    if (h.command != kSearch)
        return std::nullopt;
    std::optional<std::string> name = ChannelName(message.payload);
    if (!name)
        return std::nullopt;
    SearchRequest r;
    r.name = std::move(*name);
    r.searchId = h.parameter2;
    // Only the exact value kDoReply asks for NOT_FOUND; kDontReply and any other value do not.
    r.replyWhenMissing = h.dataType == kDoReply;
    // An extended header can carry a 32-bit count, so it is clamped to fit the 16-bit field.
    r.clientMinor = static_cast<uint16_t>(std::min<uint32_t>(h.dataCount, 0xFFFF));
    return r;
}

std::optional<CreateChanRequest> DecodeCreateChan(const Message& message) {
    const Header& h = message.header;
    if (h.command != kCreateChan)
        return std::nullopt;
    std::optional<std::string> name = ChannelName(message.payload);
    if (!name)
        return std::nullopt;
    // For CREATE_CHAN, parameter1 is the client's channel id and parameter2 its minor version.
    return CreateChanRequest{std::move(*name), h.parameter1, h.parameter2};
}

std::optional<std::string> DecodeName(const Message& message) {
    if (message.header.command != kClientName && message.header.command != kHostName)
        return std::nullopt;
    const std::string_view name = GetText(message.payload);
    if (!Printable(name))
        return std::nullopt;
    return std::string(name);
}

std::optional<ChannelRequest> DecodeChannelRequest(const Message& message) {
    const Header& h = message.header;
    ChannelRequest r;
    r.command = h.command;
    r.dataType = h.dataType;
    r.count = h.dataCount;
    r.sid = h.parameter1;
    r.id = h.parameter2;
    switch (h.command) {
        case kReadNotify:
        case kEventCancel:
            return r;
        // CLEAR_CHANNEL carries no type or count, so both are zeroed whatever the header said.
        case kClearChannel:
            r.dataType = 0;
            r.count = 0;
            return r;
        case kEventAdd:
            // Three floats (low, high, a time-out no client uses), the mask, two bytes of padding.
            if (message.payload.size() < 14)
                return std::nullopt;
            // The three 4-byte floats take offsets 0 to 11, which puts the mask at offset 12.
            r.mask = Get16(message.payload, 12);
            return r;
        case kWrite:
        case kWriteNotify:
            // The value is a view into message.payload, padding included, so the Message must
            // outlive the request.
            r.value = message.payload;
            return r;
        // Every other command, SEARCH and VERSION among them, is no channel request.
        default:
            return std::nullopt;
    }
}

size_t Splitter::Take(std::span<const uint8_t> bytes) {
    // A waiting message or a failure makes every call take nothing, which stops SplitDatagram from
    // running ahead or past an error.
    if (m_ready || !m_error.empty())
        return 0;
    size_t taken = 0;
    // When the bytes run out mid-header, everything was taken, and the next call resumes filling
    // m_head.
    while (!m_haveHeader) {
        const size_t want = std::min(m_headSize - m_head.size(), bytes.size() - taken);
        m_head.insert(m_head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                      bytes.begin() + static_cast<std::ptrdiff_t>(taken + want));
        taken += want;
        if (m_head.size() < m_headSize)
            return taken;
        if (!HeaderComplete()) {
            if (!m_error.empty())
                return taken;
            continue;  // the extended form's two words follow
        }
    }
    Bytes& payload = m_message.payload;
    // With an empty payload, want is 0 and the message is ready at once.
    const size_t want = std::min<size_t>(m_message.header.payloadSize - payload.size(), bytes.size() - taken);
    payload.insert(payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                   bytes.begin() + static_cast<std::ptrdiff_t>(taken + want));
    taken += want;
    m_ready = payload.size() == m_message.header.payloadSize;
    return taken;
}

// False with no error means the extended form was detected and 8 more header bytes are needed.
// False with an error means the stream is lost.
bool Splitter::HeaderComplete() {
    Header& h = m_message.header;
    const std::span<const uint8_t> head(m_head);
    h.command = Get16(head, 0);
    h.payloadSize = Get16(head, 2);
    h.dataType = Get16(head, 4);
    h.dataCount = Get16(head, 6);
    h.parameter1 = Get32(head, 8);
    h.parameter2 = Get32(head, 12);
    // The extended form needs both the 0xFFFF marker and a zero count. A header with 0xFFFF and
    // any other count is read as a 65535-byte payload and refused below.
    if (h.payloadSize == 0xFFFF && h.dataCount == 0) {
        if (m_headSize == kHeaderSize) {
            m_headSize = kExtendedHeaderSize;
            return false;
        }
        // This is reached only on the second call, once m_head holds 24 bytes.
        h.payloadSize = Get32(head, 16);
        h.dataCount = Get32(head, 20);
    }
    // The size is checked before reserving, so an oversized announcement never allocates.
    if (h.payloadSize > kMaxPayload) {
        m_error = "message of command " + std::to_string(h.command) + " announces " +
                  std::to_string(h.payloadSize) + " bytes of payload, at most " + std::to_string(kMaxPayload);
        return false;
    }
    m_haveHeader = true;
    m_message.payload.reserve(h.payloadSize);
    return true;
}

// Resets for the next message but keeps m_error, so a failed splitter stays failed.
Message Splitter::Pop() {
    Message out = std::move(m_message);
    m_message = {};
    m_head.clear();
    m_headSize = kHeaderSize;
    m_haveHeader = false;
    m_ready = false;
    return out;
}

std::optional<std::vector<Message>> SplitDatagram(std::span<const uint8_t> datagram, std::string* error) {
    // A fresh splitter per datagram means a message can never continue from one datagram into the
    // next.
    Splitter splitter;
    std::vector<Message> messages;
    size_t at = 0;
    while (at < datagram.size()) {
        at += splitter.Take(datagram.subspan(at));
        if (!splitter.Error().empty()) {
            if (error)
                *error = splitter.Error();
            return std::nullopt;
        }
        if (splitter.Ready())
            messages.push_back(splitter.Pop());
    }
    // An empty datagram yields an empty list, while leftover bytes of a partial message fail the
    // whole datagram.
    if (splitter.Pending() > 0) {
        if (error)
            *error = "datagram ends inside a message";
        return std::nullopt;
    }
    return messages;
}

}  // namespace ca
