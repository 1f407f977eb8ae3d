// Channel Access messages byte by byte: what the server sends, written out by hand from the
// documented header (command, payload size, data type, data count, two parameters, all
// big-endian, the payload padded to 8 bytes), and what it takes, cut from a stream however the
// bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/epics/ca_message.h"
#include "tests/epics/ca_test_bytes.h"

namespace {

using ca_test::Hex;
using ca_test::ToHex;

// A case pairs the label, the bytes a builder produced and the hex expected for them.
struct Sent {
    const char* what;
    ca::Bytes bytes;
    const char* expected;
};

TEST(CaMessages, WhatTheServerSendsHasTheDocumentedBytes) {
    // This header is echoed inside the error message below. Its data type 99 shows there as 0063,
    // and its parameters 2 and 3 show as 00000002 and 00000003.
    ca::Header request;
    request.command = ca::kReadNotify;
    request.dataType = 99;
    request.dataCount = 1;
    request.parameter1 = 2;
    request.parameter2 = 3;
    // 30.5 as a big-endian IEEE double: 30.5 is 1.90625 × 2^4, so the exponent is 1023 + 4 = 0x403
    // and the fraction bits begin with E8.
    const uint8_t thirtyAndAHalf[] = {0x40, 0x3e, 0x80, 0, 0, 0, 0, 0};
    // A two-byte value is padded with six zero bytes, which makes the payload size 0008 in the
    // monitor update.
    const uint8_t on[] = {0x00, 0x01};
    // Several fields can be checked by hand. 13c8 is port 5064, and the refused write's status
    // 000000a0 is 160 = 20 << 3, kPutFail. The error's status 00000072 is 114 = 14 << 3 | 2,
    // kBadType. Its payload of 0x20 = 32 bytes is the 16-byte echoed header plus 8 letters and a
    // NUL, 25 bytes in all, padded to 32.
    const std::vector<Sent> cases = {
        {"version, priority 0, minor 13", ca::VersionMessage(), "0000 0000 0000 000d 00000000 00000000"},
        {"version at priority 20", ca::VersionMessage(20), "0000 0000 0014 000d 00000000 00000000"},
        // Port 5064 in the data type, the sender's address, the search id, the minor version
        // in a payload of its own.
        {"search reply", ca::SearchReply(5064, 7), "0006 0008 13c8 0000 ffffffff 00000007 000d 000000000000"},
        {"search reply with an address", ca::SearchReply(5064, 7, 0x7f000001),
         "0006 0008 13c8 0000 7f000001 00000007 000d 000000000000"},
        {"create reply: DOUBLE, one element, cid, sid", ca::CreateChanReply(1, 2, 6),
         "0012 0000 0006 0001 00000001 00000002"},
        {"create failed", ca::CreateChFail(9), "001a 0000 0000 0000 00000009 00000000"},
        {"read-only", ca::AccessRights(3, ca::kReadAccess), "0016 0000 0000 0000 00000003 00000001"},
        {"read and write", ca::AccessRights(3, ca::kReadAccess | ca::kWriteAccess),
         "0016 0000 0000 0000 00000003 00000003"},
        {"read reply, status, ioid", ca::ReadNotifyReply(6, 1, ca::kNormal, 0x42, thirtyAndAHalf),
         "000f 0008 0006 0001 00000001 00000042 403e800000000000"},
        {"monitor update, padded", ca::EventAddReply(3, 1, ca::kNormal, 5, on),
         "0001 0008 0003 0001 00000001 00000005 0001 000000000000"},
        {"monitor cancelled: sid, subscription", ca::EventCancelReply(6, 1, 2, 5),
         "0001 0000 0006 0001 00000002 00000005"},
        {"write refused", ca::WriteNotifyReply(6, 1, ca::kPutFail, 8),
         "0013 0000 0006 0001 000000a0 00000008"},
        {"channel cleared: sid, cid", ca::ClearChannelReply(2, 1), "000c 0000 0000 0000 00000002 00000001"},
        {"echo", ca::EchoMessage(), "0017 0000 0000 0000 00000000 00000000"},
        {"server goes", ca::ServerDisconn(4), "001b 0000 0000 0000 00000004 00000000"},
        // Minor version in the data type, port in the count, the beacon's number, the address.
        {"beacon", ca::Beacon(5064, 3, 0x7f000001), "000d 0000 000d 13c8 00000003 7f000001"},
        // The request's header as it came, then the text and its NUL, padded to 32.
        {"error", ca::ErrorMessage(1, ca::kBadType, request, "bad type"),
         "000b 0020 0000 0000 00000001 00000072"
         " 000f 0000 0063 0001 00000002 00000003"
         " 6261642074797065 00 00000000000000"},
    };
    // Both sides go through ToHex, so a mismatch prints as two readable hex strings.
    for (const Sent& c : cases)
        EXPECT_EQ(ToHex(c.bytes), ToHex(Hex(c.expected))) << c.what;
}

TEST(CaMessages, StatusCodesAreTheNumbersClientsDecode) {
    // Message number << 3 | severity (success 1, warning 0, error 2, fatal 6).
    EXPECT_EQ(ca::kNormal, 0u << 3 | 1);
    EXPECT_EQ(ca::kBadType, 14u << 3 | 2);
    EXPECT_EQ(ca::kPutFail, 20u << 3 | 0);
    EXPECT_EQ(ca::kBadCount, 22u << 3 | 0);
    EXPECT_EQ(ca::kNoWriteAccess, 47u << 3 | 0);
    EXPECT_EQ(ca::kBadChannelId, 51u << 3 | 2);
}

// A count of 70000 is 0x11170, which does not fit in 16 bits. The standard header then holds ffff
// as payload size and 0 as count, and eight more bytes carry the real size and count. The 5-byte
// payload is padded to 8.
TEST(CaMessages, ALargeCountOrPayloadGoesInTheExtendedHeaderAndIsReadBack) {
    ca::Header h;
    h.command = ca::kEventAdd;
    h.dataType = 6;
    h.dataCount = 70000;
    h.parameter1 = 1;
    h.parameter2 = 2;
    const uint8_t value[5] = {1, 2, 3, 4, 5};
    const ca::Bytes bytes = ca::Encode(h, value);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex("0001 ffff 0006 0000 00000001 00000002 00000008 00011170"
                                      " 0102030405 000000")));
    ca::Splitter splitter;
    // Take returns how many bytes it consumed, and here one call takes the whole message.
    EXPECT_EQ(splitter.Take(bytes), bytes.size());
    ASSERT_TRUE(splitter.Ready());
    const ca::Message m = splitter.Pop();
    EXPECT_EQ(m.header.payloadSize, 8u);
    EXPECT_EQ(m.header.dataCount, 70000u);
    EXPECT_EQ(m.header.parameter2, 2u);
    EXPECT_EQ(ToHex(m.payload), "0102030405000000");

    // Padding that reaches 0xFFFF needs the extended form too; below it the standard one.
    h.dataCount = 1;
    // 0xFFF8 is already a multiple of 8 and stays below 0xFFFF, so the 16-byte header is enough.
    // 0xFFF9 pads to 0x10000, which needs the 24-byte header.
    EXPECT_EQ(ca::Encode(h, std::vector<uint8_t>(0xFFF8)).size(), 16u + 0xFFF8);
    EXPECT_EQ(ca::Encode(h, std::vector<uint8_t>(0xFFF9)).size(), 24u + 0x10000);
}

// What a client sends when it connects: VERSION, CLIENT_NAME, HOST_NAME, CREATE_CHAN,
// EVENT_ADD and WRITE_NOTIFY, in one stream.
const char* kClientStream =
    "0000 0000 0000 000d 00000000 00000000"
    " 0014 0008 0000 0000 00000000 00000000 6f70000000000000"
    " 0015 0008 0000 0000 00000000 00000000 6c61620000000000"
    " 0012 0010 0000 0000 00000004 0000000d 5241564c454e3a564f4c54 0000000000"
    " 0001 0010 0006 0001 00000002 00000007 00000000 00000000 00000000 0005 0000"
    " 0013 0008 0006 0001 00000002 00000009 4039000000000000";

// CREATE_CHAN carries cid 4 in parameter1 and the client's minor version 13 in parameter2.
// EVENT_ADD's 16-byte payload ends with the mask 0005 and two bytes of padding. WRITE_NOTIFY has
// sid 2 in parameter1 and ioid 9 in parameter2.
void CheckClientMessages(const std::vector<ca::Message>& m) {
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].header.command, ca::kVersion);
    EXPECT_EQ(m[0].header.dataCount, 13u);
    EXPECT_EQ(ca::DecodeName(m[1]), "op");
    EXPECT_EQ(ca::DecodeName(m[2]), "lab");
    const auto create = ca::DecodeCreateChan(m[3]);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->name, "RAVLEN:VOLT");
    EXPECT_EQ(create->cid, 4u);
    EXPECT_EQ(create->clientMinor, 13u);
    const auto monitor = ca::DecodeChannelRequest(m[4]);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->command, ca::kEventAdd);
    EXPECT_EQ(monitor->dataType, 6);
    EXPECT_EQ(monitor->count, 1u);
    EXPECT_EQ(monitor->sid, 2u);
    EXPECT_EQ(monitor->id, 7u);
    EXPECT_EQ(monitor->mask, ca::kEventValue | ca::kEventAlarm);
    const auto write = ca::DecodeChannelRequest(m[5]);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->command, ca::kWriteNotify);
    EXPECT_EQ(write->id, 9u);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(write->value.begin(), write->value.end())), "4039000000000000");
}

// The piece sizes are one byte, three bytes, exactly one header (16), one header and a byte (17),
// and the whole stream.
TEST(CaMessages, AStreamIsCutIntoTheSameMessagesHoweverItsBytesArrive) {
    const ca::Bytes stream = Hex(kClientStream);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{16}, size_t{17}, stream.size()}) {
        SCOPED_TRACE(piece);
        ca::Splitter splitter;
        std::vector<ca::Message> messages;
        // Take may stop at the end of a finished message, so `at` advances only by what was taken
        // and the rest of the piece is offered again.
        for (size_t at = 0; at < stream.size();) {
            const size_t end = std::min(stream.size(), at + piece);
            const std::span<const uint8_t> bytes(stream.data() + at, end - at);
            const size_t taken = splitter.Take(bytes);
            ASSERT_LE(taken, bytes.size());
            ASSERT_TRUE(splitter.Error().empty());
            at += taken;
            if (splitter.Ready())
                messages.push_back(splitter.Pop());
            else
                ASSERT_EQ(taken, bytes.size()) << "a message not yet whole takes all it is given";
        }
        // No bytes are left over after the last message.
        EXPECT_EQ(splitter.Pending(), 0u);
        CheckClientMessages(messages);
    }
    std::string error;
    // The whole stream split at once must give the same six messages.
    const auto datagram = ca::SplitDatagram(stream, &error);
    ASSERT_TRUE(datagram) << error;
    CheckClientMessages(*datagram);
}

// The payload bound is 16384 bytes (0x4000). A header that announces 0x4001 is consumed, but its
// payload is not. The splitter keeps the error, and later calls take nothing.
TEST(CaMessages, APayloadBeyondTheBoundBreaksTheStreamAndNothingAfterItIsTaken) {
    // 0x4001 bytes announced in the standard header, then in the extended one.
    for (const char* header : {"0004 4001 0006 0001 00000002 00000009",
                               "0004 ffff 0006 0000 00000002 00000009 00004001 00000001"}) {
        SCOPED_TRACE(header);
        ca::Bytes bytes = Hex(header);
        const size_t headerSize = bytes.size();
        bytes.resize(bytes.size() + 64, 0xAA);
        ca::Splitter splitter;
        EXPECT_EQ(splitter.Take(bytes), headerSize);
        EXPECT_FALSE(splitter.Ready());
        EXPECT_NE(splitter.Error().find("16384"), std::string::npos) << splitter.Error();
        // Even with the same bytes offered again, the stream stays broken.
        EXPECT_EQ(splitter.Take(bytes), 0u);
        EXPECT_FALSE(ca::SplitDatagram(bytes));
    }
    // The bound itself is still a message.
    ca::Bytes bound = Hex("0004 4000 0006 0001 00000002 00000009");
    // Exactly 0x4000 bytes of payload is still accepted.
    bound.resize(bound.size() + 0x4000);
    ca::Splitter splitter;
    EXPECT_EQ(splitter.Take(bound), bound.size());
    EXPECT_TRUE(splitter.Ready());
}

// The first datagram is a VERSION header one byte short. The second is a SEARCH that announces 16
// payload bytes but carries 8. Both are refused whole, with one shared error text.
TEST(CaMessages, ADatagramThatEndsInsideAMessageIsRefusedWhole) {
    for (const char* datagram :
         {"0000 0000 0000 000d 00000000 000000", "0006 0010 0005 000d 00000001 00000001 5241564c454e3a56"}) {
        std::string error;
        EXPECT_FALSE(ca::SplitDatagram(Hex(datagram), &error)) << datagram;
        EXPECT_EQ(error, "datagram ends inside a message");
    }
    // An empty datagram is a success with no messages, not a failure.
    const auto empty = ca::SplitDatagram({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// EXPECT_TRUE records a failure but does not stop the test, so a bad datagram returns a default
// Message for the decoders to refuse.
ca::Message One(const char* hex) {
    const auto messages = ca::SplitDatagram(Hex(hex));
    EXPECT_TRUE(messages && messages->size() == 1) << hex;
    return messages && !messages->empty() ? messages->front() : ca::Message{};
}

// Data type 5 asks for no reply when the name is missing, and 10 asks for one. The search id sits
// in both parameters, and the name and its NUL are padded to a multiple of 8.
TEST(CaMessages, SearchRequestsAsClientsSendThemOverUdp) {
    // VERSION first, then SEARCH: "don't reply if missing", minor 13, the search id twice.
    const auto messages =
        ca::SplitDatagram(Hex("0000 0000 0000 000d 00000000 00000000"
                              " 0006 0010 0005 000d 00000011 00000011 5241564c454e3a564f4c5400 00000000"
                              " 0006 0010 000a 000d 00000012 00000012 5241564c454e3a48565f5242 56 000000"));
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 3u);
    const auto quiet = ca::DecodeSearch((*messages)[1]);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->name, "RAVLEN:VOLT");
    EXPECT_EQ(quiet->searchId, 0x11u);
    EXPECT_FALSE(quiet->replyWhenMissing);
    EXPECT_EQ(quiet->clientMinor, 13);
    const auto loud = ca::DecodeSearch((*messages)[2]);
    ASSERT_TRUE(loud);
    EXPECT_EQ(loud->name, "RAVLEN:HV_RBV");
    EXPECT_TRUE(loud->replyWhenMissing);
    EXPECT_FALSE(ca::DecodeSearch((*messages)[0])) << "a VERSION is no search";
}

// A search or channel name must be non-empty and may not hold control bytes or blanks. A client
// name may not hold a byte such as 0xff.
TEST(CaMessages, MessagesThatAreNotWhatTheyClaimAreRefused) {
    struct Case {
        const char* what;
        const char* hex;
    };
    const std::vector<Case> searches = {
        {"no name", "0006 0000 0005 000d 00000001 00000001"},
        {"an empty name", "0006 0008 0005 000d 00000001 00000001 0000000000000000"},
        {"a control byte", "0006 0008 0005 000d 00000001 00000001 4101420000000000"},
        {"a blank", "0006 0008 0005 000d 00000001 00000001 4120420000000000"},
    };
    for (const Case& c : searches) {
        EXPECT_FALSE(ca::DecodeSearch(One(c.hex))) << c.what;
        // The same payload in a CREATE_CHAN.
        ca::Message create = One(c.hex);
        // The command is the only field changed, so CREATE_CHAN is held to the same name rules.
        create.header.command = ca::kCreateChan;
        EXPECT_FALSE(ca::DecodeCreateChan(create)) << c.what;
    }
    EXPECT_FALSE(ca::DecodeName(One("0014 0008 0000 0000 00000000 00000000 6f70ff0000000000")));
    EXPECT_FALSE(ca::DecodeName(One("0017 0000 0000 0000 00000000 00000000"))) << "an echo has no name";
    // A name without its NUL ends with the payload.
    EXPECT_EQ(ca::DecodeName(One("0015 0008 0000 0000 00000000 00000000 6c61626c61626c61")), "lablabla");
    // A monitor without its mask, and commands that are no channel request.
    EXPECT_FALSE(ca::DecodeChannelRequest(One("0001 0008 0006 0001 00000002 00000007 0000000000000000")));
    EXPECT_FALSE(ca::DecodeChannelRequest(One("0017 0000 0000 0000 00000000 00000000")));
    EXPECT_FALSE(ca::DecodeChannelRequest(One("0003 0000 0006 0001 00000002 00000007"))) << "the old READ";
    // CLEAR_CHANNEL carries sid in parameter1 and cid in parameter2.
    const auto clear = ca::DecodeChannelRequest(One("000c 0000 0000 0000 00000002 00000004"));
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->sid, 2u);
    EXPECT_EQ(clear->id, 4u);
}

}  // namespace
