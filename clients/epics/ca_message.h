// The Channel Access 4.13 messages that ravlen-ca exchanges with EPICS clients: the header in
// its standard and extended forms, one encoder for every message the server sends, one
// decoder for every request it takes, and a splitter that cuts a TCP stream or a UDP
// datagram into whole messages. Pure and free of the toolkit and of sockets, so that it can be
// fuzzed and tested byte by byte. Every field on the wire is big-endian; every payload is
// padded with zeros to a multiple of 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ca {

using Bytes = std::vector<uint8_t>;

// The protocol's minor version that this server speaks (major 4).
inline constexpr uint16_t kMinorVersion = 13;
inline constexpr uint16_t kDefaultServerPort = 5064;
inline constexpr uint16_t kDefaultBeaconPort = 5065;

enum Command : uint16_t {
    kVersion = 0,
    kEventAdd = 1,
    kEventCancel = 2,
    kWrite = 4,
    kSearch = 6,
    kError = 11,
    kClearChannel = 12,
    kRsrvIsUp = 13,
    kNotFound = 14,
    kReadNotify = 15,
    kCreateChan = 18,
    kWriteNotify = 19,
    kClientName = 20,
    kHostName = 21,
    kAccessRights = 22,
    kEcho = 23,
    kCreateChFail = 26,
    kServerDisconn = 27,
};

// Status codes of replies and errors: the message number shifted left by three, the severity
// in the low bits, as clients decode them.
enum Status : uint32_t {
    kNormal = 1,           // success
    kAllocMem = 48,        // warning 6: no memory for the request
    kBadType = 114,        // error 14: a data type the channel cannot give or take
    kInternal = 142,       // fatal 17
    kPutFail = 160,        // warning 20: the write was refused
    kBadCount = 176,       // warning 22: more elements than the channel has
    kBadStr = 186,         // error 23: a text that is no valid value
    kNoReadAccess = 368,   // warning 46
    kNoWriteAccess = 376,  // warning 47
    kBadChannelId = 410,   // error 51: no such channel on this circuit
};

// The SEARCH request's flag whether a server that has no such channel answers NOT_FOUND.
inline constexpr uint16_t kDoReply = 10;
inline constexpr uint16_t kDontReply = 5;

// EVENT_ADD's mask: what a monitor wants to hear about.
inline constexpr uint16_t kEventValue = 1;
inline constexpr uint16_t kEventLog = 2;
inline constexpr uint16_t kEventAlarm = 4;
inline constexpr uint16_t kEventProperty = 8;

// ACCESS_RIGHTS' bits.
inline constexpr uint32_t kReadAccess = 1;
inline constexpr uint32_t kWriteAccess = 2;

// The header as the fields mean it; payloadSize and dataCount are 32 bits wide because the
// extended form carries them so. On the wire the standard form has them in 16 bits, and a
// message whose padded payload or count reaches 0xFFFF goes in the extended form.
struct Header {
    uint16_t command = 0;
    uint32_t payloadSize = 0;
    uint16_t dataType = 0;
    uint32_t dataCount = 0;
    uint32_t parameter1 = 0;
    uint32_t parameter2 = 0;
};

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kExtendedHeaderSize = 24;

struct Message {
    Header header;
    Bytes payload;  // payloadSize bytes, padding included
};

// The size a payload takes on the wire: rounded up to a multiple of 8.
constexpr size_t Padded(size_t size) {
    return (size + 7) & ~size_t{7};
}

// One message: the header (its payloadSize is set from the payload, padded), then the
// payload and its zero padding.
Bytes Encode(Header header, std::span<const uint8_t> payload = {});

// What the server sends.
// VERSION, the first message on a new circuit and in every search reply datagram.
Bytes VersionMessage(uint16_t priority = 0);
// SEARCH's reply: where the channel is. An address of 0xFFFFFFFF tells the client to take the
// address the datagram came from.
inline constexpr uint32_t kSenderAddress = 0xFFFFFFFF;
Bytes SearchReply(uint16_t tcpPort, uint32_t searchId, uint32_t serverAddress = kSenderAddress);
// CREATE_CHAN's reply: the channel's native type and count and the server's id for it.
Bytes CreateChanReply(uint32_t cid, uint32_t sid, uint16_t nativeType, uint32_t nativeCount = 1);
Bytes CreateChFail(uint32_t cid);
Bytes AccessRights(uint32_t cid, uint32_t rights);
// READ_NOTIFY's and EVENT_ADD's replies carry a value encoded in the type asked for.
Bytes ReadNotifyReply(uint16_t dataType, uint32_t count, uint32_t status, uint32_t ioid,
                      std::span<const uint8_t> value);
Bytes EventAddReply(uint16_t dataType, uint32_t count, uint32_t status, uint32_t subscriptionId,
                    std::span<const uint8_t> value);
// EVENT_CANCEL's reply: an EVENT_ADD without a payload, the last word of that subscription.
Bytes EventCancelReply(uint16_t dataType, uint32_t count, uint32_t sid, uint32_t subscriptionId);
Bytes WriteNotifyReply(uint16_t dataType, uint32_t count, uint32_t status, uint32_t ioid);
Bytes ClearChannelReply(uint32_t sid, uint32_t cid);
Bytes EchoMessage();
Bytes ServerDisconn(uint32_t cid);
// The beacon on the beacon port: the server's TCP port, a counter, its address (0: the
// client takes the datagram's source).
Bytes Beacon(uint16_t tcpPort, uint32_t beaconId, uint32_t serverAddress = 0);
// ERROR: the request's own header, as it came, and a text after it (without its NUL, which
// the encoder adds).
Bytes ErrorMessage(uint32_t cid, uint32_t status, const Header& request, std::string_view text);

// What the server takes. Each decoder checks the command and the payload it needs, and says
// nothing (nullopt) for a message that is not what it claims to be.
struct SearchRequest {
    std::string name;
    uint32_t searchId = 0;
    bool replyWhenMissing = false;
    uint16_t clientMinor = 0;
};
std::optional<SearchRequest> DecodeSearch(const Message& message);

struct CreateChanRequest {
    std::string name;
    uint32_t cid = 0;
    uint32_t clientMinor = 0;
};
std::optional<CreateChanRequest> DecodeCreateChan(const Message& message);

// CLIENT_NAME and HOST_NAME: the text up to its NUL; bytes outside printable ASCII make it no
// name.
std::optional<std::string> DecodeName(const Message& message);

// READ_NOTIFY, WRITE, WRITE_NOTIFY, EVENT_ADD, EVENT_CANCEL and CLEAR_CHANNEL name a channel by
// the server's id and the request by an id of the client's (ioid, subscription id, or for
// CLEAR_CHANNEL the client's channel id).
struct ChannelRequest {
    uint16_t command = 0;
    uint16_t dataType = 0;
    uint32_t count = 0;
    uint32_t sid = 0;
    uint32_t id = 0;
    // EVENT_ADD's mask; 0 for the others.
    uint16_t mask = 0;
    // WRITE's and WRITE_NOTIFY's value, as the client encoded it; empty for the others.
    std::span<const uint8_t> value;
};
std::optional<ChannelRequest> DecodeChannelRequest(const Message& message);

// Cuts a byte stream into messages. Takes the bytes of one message at a time and holds at most
// one message (header and payload, the payload at most kMaxPayload bytes). A header that
// announces more is malformed: the stream cannot be followed past it, and the splitter stays
// failed, so that the server drops the circuit instead of guessing.
class Splitter {
public:
    // Far beyond any scalar request (a DBR_STRING write is 40 bytes, a name at most a few
    // hundred), and still a bound on what one client can make the server hold.
    static constexpr size_t kMaxPayload = 16384;

    // Takes bytes up to the end of the message under way and returns how many it took; all of
    // them when the message is still not whole. Takes nothing once failed or while a whole
    // message waits to be popped.
    size_t Take(std::span<const uint8_t> bytes);
    bool Ready() const { return m_ready; }
    // The whole message; only when Ready().
    Message Pop();
    // Why the stream cannot be followed; empty while it can.
    const std::string& Error() const { return m_error; }
    // Bytes of the message under way.
    size_t Pending() const { return m_head.size() + m_message.payload.size(); }

private:
    bool HeaderComplete();

    Bytes m_head;
    size_t m_headSize = kHeaderSize;
    bool m_haveHeader = false;
    Message m_message;
    bool m_ready = false;
    std::string m_error;
};

// A datagram's messages, in order; a datagram that ends inside a message, or with a message
// the splitter refuses, yields nullopt and the error.
std::optional<std::vector<Message>> SplitDatagram(std::span<const uint8_t> datagram,
                                                  std::string* error = nullptr);

}  // namespace ca
