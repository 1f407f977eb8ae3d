// The byte streams are the contract with the board: each is checked byte for byte.
#include "board/streams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Bytes = std::vector<uint8_t>;
using namespace streams;

// Every stream returns low and high shadows along with its bytes. Later streams are built from
// those shadows, so they are checked here too.
TEST(StreamsEngine, LineInitialisationAndDivisor) {
    const Stream init = LineInitStream();
    EXPECT_EQ(init.bytes, (Bytes{0x82, 0x00, 0x08, 0x80, 0x9B, 0x7B}));
    EXPECT_EQ(init.low, 0x9B);
    EXPECT_EQ(init.high, 0x00);

    // The divisor stream passes the given shadows through unchanged.
    const Stream div = ClockDivisorStream(0x5A, 0x08);
    EXPECT_EQ(div.bytes, (Bytes{0x86, 0x03, 0x00}));
    EXPECT_EQ(div.low, 0x5A);
    EXPECT_EQ(div.high, 0x08);
}

// Codes scale volts by the full-scale count over the reference: 4.0 / 4.096 × 4096 = 4000. The
// code is held to 0 at the bottom and to 4095 at the top, with 1e300 giving 4095 and NaN giving 0.
TEST(StreamsSetpoint, CodesOfBothChannels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double volts;
        int hv;
        int ua;
    } cases[] = {
        {0.0, 0, 0},
        {4.0, 4000, 4000},
        {0.7, 700, 699},  // the channels' own evaluation orders
                          // differ by one count here
        {4.0955, 4095, 4095},
        {4.096, 4095, 4095},  // one past full scale must not wrap to 0
        {5.0, 4095, 4095},
        {1e300, 4095, 4095},
        {-0.5, 0, 0},
        {nan, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(HvDacCode(c.volts, 4.096, 4096), c.hv);
        EXPECT_EQ(UaDacCode(c.volts, 4.096, 4096), c.ua);
    }
}

// Only bytes 6 to 8 change between cases. They hold the channel byte, then the code shifted left
// four bits, high byte first.
TEST(StreamsSetpoint, FramesOfBothChannels) {
    struct Case {
        DacChannel channel;
        int code;
        uint8_t b0, b1, b2;
    } cases[] = {
        {DacChannel::HighVoltage, 0, 0x18, 0x00, 0x00},    {DacChannel::Current, 0, 0x19, 0x00, 0x00},
        {DacChannel::HighVoltage, 4000, 0x18, 0xFA, 0x00}, {DacChannel::Current, 699, 0x19, 0x2B, 0xB0},
        {DacChannel::HighVoltage, 4095, 0x18, 0xFF, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // For example, 699 is 0x2BB, and shifted left four bits it is 0x2BB0. That gives bytes
        // 0x2B and 0xB0.
        const Stream s = DacStream(0x9B, 0x08, c.channel, c.code);
        EXPECT_EQ(s.bytes, (Bytes{0x80, 0x8B, 0x7B, 0x10, 0x02, 0x00, c.b0, c.b1, c.b2, 0x80, 0x9B, 0x7B}));
        EXPECT_EQ(s.low, 0x9B);
        EXPECT_EQ(s.high, 0x08);
    }
    // CodeText pads to four hexadecimal digits after "0x".
    EXPECT_EQ(CodeText(4000), "0x0FA0");
}

// Only bits 0x10 and 0x01 of the low shadow may change. During the frame 0x10 is cleared and 0x01
// set, and afterwards both are set. For example, 0x6A becomes 0x6B during the frame and 0x7B after
// it.
TEST(StreamsSetpoint, OnlyClockAndSelectChange) {
    for (int shadow : {0x00, 0xFF, 0x6A, 0x9B, 0x60}) {
        SCOPED_TRACE(shadow);
        const Stream s = DacStream(static_cast<uint8_t>(shadow), 0, DacChannel::HighVoltage, 1);
        const uint8_t selected = s.bytes[1];
        EXPECT_EQ(selected, (shadow & ~0x10 & 0xFF) | 0x01);  // selected, clock high
        EXPECT_EQ(s.low, shadow | 0x11);                      // released, clock high
        // The last low byte written equals the returned shadow, so the next stream starts from
        // what was last put on the lines.
        EXPECT_EQ(s.bytes[10], s.low);
    }
}

// The two hv bands differ only in the trim flag. With it, the upper bound moves past 4.09 but
// stays below 4.11. Each band's own low edge must count as inside.
TEST(StreamsSetpoint, BandBoundsAndTrimWidening) {
    const Band hv = HvDacBand(10, 9.999999, 40, false);
    const Band hvTrim = HvDacBand(10, 9.999999, 40, true);
    const Band ua = UaDacBand(50, 4.999999, 200);
    struct Case {
        const Band& band;
        double volts;
        bool inside;
    } cases[] = {
        {hv, 4.0, true},      {hv, hv.low, true},    {hv, 4.0001, false},   {hv, 0.0, false},
        {hvTrim, 4.09, true}, {hvTrim, 0.975, true}, {hvTrim, 4.11, false}, {ua, 4.0, true},
        {ua, 4.01, false},    {ua, ua.low, true},    {ua, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(c.band.Contains(c.volts), c.inside);
    }
}

// The two monitor streams must differ only in byte 8, where the current channel adds bit 0x20:
// 0xD0 becomes 0xF0.
TEST(StreamsMonitor, StreamsDifferOnlyInChannelBit) {
    const Stream hv = AdcStream(0x9B, 0x00, AdcChannel::HighVoltage);
    const Stream ua = AdcStream(0x9B, 0x00, AdcChannel::Current);
    const Bytes expected{0x86, 0x03, 0x00, 0x80, 0x92, 0x7B, 0x13, 0x03, 0xD0,
                         0x80, 0x92, 0x7B, 0x20, 0x01, 0x00, 0x80, 0x9A, 0x7B};
    EXPECT_EQ(hv.bytes, expected);
    Bytes expectedUa = expected;
    expectedUa[8] = 0xF0;
    EXPECT_EQ(ua.bytes, expectedUa);
    EXPECT_EQ(hv.low, 0x9A);  // clock left low, converter released
    EXPECT_EQ(hv.high, 0x00);
}

// AdcCode reads the two bytes high first and shifts right by three, for example 0x2690 >> 3 =
// 1234. The three lowest bits never count, and 0xFFFF gives 8191.
TEST(StreamsMonitor, AnswerDecoding) {
    struct Case {
        uint8_t b0, b1;
        int code;
        const char* codeText;
        const char* voltsText;
    } cases[] = {
        {0x26, 0x90, 1234, "0x04D2", "1.2340V"},
        {0x26, 0x97, 1234, "0x04D2", "1.2340V"},  // trailing bits ignored
        {0x7F, 0xF8, 4095, "0x0FFF", "4.0950V"},
        {0xFF, 0xFF, 8191, "0x1FFF", "8.1910V"},  // null bit kept as bit 12
        {0x00, 0x00, 0, "0x0000", "0.0000V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const int code = AdcCode(c.b0, c.b1);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(CodeText(code), c.codeText);
        // With 4.096 over 4096, one count is one millivolt, so 1234 shows as 1.2340V with four
        // decimals.
        EXPECT_EQ(AdcVoltsText(AdcVolts(code, 4.096, 4096)), c.voltsText);
    }
}

// Setup and read leave different low shadows: 0x9B after setup, 0x99 after a read.
TEST(StreamsTemperature, SetupAndReadStreams) {
    const Stream setup = TempSetupStream(0x9B, 0x00);
    EXPECT_EQ(setup.bytes,
              (Bytes{0x86, 0x03, 0x00, 0x80, 0x9A, 0x7B, 0x82, 0x08, 0x08, 0x80, 0x9A, 0x7B, 0x80,
                     0x9A, 0x7B, 0x80, 0x9B, 0x7B, 0x10, 0x01, 0x00, 0x80, 0xE8, 0x82, 0x00, 0x08}));
    EXPECT_EQ(setup.low, 0x9B);
    EXPECT_EQ(setup.high, 0x00);

    const Stream read = TempReadStream(0x9B, 0x00);
    EXPECT_EQ(read.bytes, (Bytes{0x86, 0x03, 0x00, 0x80, 0x98, 0x7B, 0x82, 0x08, 0x08, 0x80,
                                 0x98, 0x7B, 0x80, 0x98, 0x7B, 0x80, 0x99, 0x7B, 0x12, 0x07,
                                 0x01, 0x80, 0x99, 0x7B, 0x20, 0x01, 0x00, 0x82, 0x00, 0x08}));
    EXPECT_EQ(read.low, 0x99);
    EXPECT_EQ(read.high, 0x00);
}

// The shadow values chosen include all bits clear, all bits set, and a typical value. This shows
// the temperature streams touch only their own bits, whatever else is set.
TEST(StreamsTemperature, SelectReleasedAndClockHighAfterEither) {
    for (int low : {0x00, 0xFF, 0x9A}) {
        for (int high : {0x00, 0xFF, 0x08}) {
            SCOPED_TRACE(testing::Message() << low << "/" << high);
            const Stream setup = TempSetupStream(static_cast<uint8_t>(low), static_cast<uint8_t>(high));
            const Stream read = TempReadStream(static_cast<uint8_t>(low), static_cast<uint8_t>(high));
            EXPECT_EQ(setup.low, low | 0x01);
            EXPECT_EQ(setup.high, high & ~0x08);
            // A read also clears bit 0x02 of low, which setup leaves alone. Both streams clear bit
            // 0x08 of high afterwards, though it is set while the sensor answers.
            EXPECT_EQ(read.low, (low & ~0x02) | 0x01);
            EXPECT_EQ(read.high, high & ~0x08);
            EXPECT_EQ(read.bytes[7], high | 0x08);  // selected while it talks
        }
    }
}

// The high byte gives signed whole degrees, so 0xE7 is -25 and 0x80 is -128. The low byte adds
// 1/256 of a degree per count.
TEST(StreamsTemperature, Decoding) {
    struct Case {
        uint8_t low, high;
        const char* shown;
        const char* raw;
    } cases[] = {
        {0x00, 0x19, "25", "0x1900"},  {0x0F, 0x19, "25", "0x190F"},  // low nibble below the resolution
        {0x00, 0xE7, "-25", "0xE700"}, {0x40, 0x19, "25", "0x1940"},
        {0x00, 0x7F, "127", "0x7F00"}, {0x00, 0x80, "-128", "0x8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // The text shows whole degrees, so 0x1940 (25.25) reads as 25. The raw text keeps both
        // bytes, high first.
        EXPECT_EQ(TempText(TempCelsius(c.low, c.high)), c.shown);
        EXPECT_EQ(TempRawText(c.low, c.high), c.raw);
    }
    // 0x19 + 0x40/256 = 25 + 0.25. The fraction is kept in the value, and only the text drops it.
    EXPECT_DOUBLE_EQ(TempCelsius(0x40, 0x19), 25.25);
}

// A port read is a single byte, chosen by the port argument, and it passes both shadows through
// unchanged.
TEST(StreamsPorts, ReadCommandsLeaveShadows) {
    const Stream p0 = PortReadStream(0x9B, 0x08, 0);
    const Stream p1 = PortReadStream(0x9B, 0x08, 2);
    EXPECT_EQ(p0.bytes, Bytes{0x81});
    EXPECT_EQ(p1.bytes, Bytes{0x83});
    EXPECT_EQ(p1.low, 0x9B);
    EXPECT_EQ(p1.high, 0x08);
}

TEST(StreamsEnables, BothLinesTogether) {
    // Enabling sets both bits of 0x60 together and disabling clears both, for example 0x9B to 0xFB
    // and back. Other bits are kept.
    EXPECT_EQ(HvEnableStream(0x9B, 0, true).bytes, (Bytes{0x80, 0xFB, 0x7B}));
    EXPECT_EQ(HvEnableStream(0xFB, 0, false).bytes, (Bytes{0x80, 0x9B, 0x7B}));
    EXPECT_EQ(HvEnableStream(0xFB, 0, false).low, 0x9B);
}
