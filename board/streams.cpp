/*
 * Builds each board transaction as one complete MPSSE command vector and decodes the answers. Line
 * changes go through SetLow and SetHigh, each appending opcode, value and fixed direction, so
 * every change also sends the directions again. Each Stream returns the line values it leaves
 * behind, and the caller stores those as the new shadows. Converter and sensor streams drive a
 * chip's select line, clock a command out (and, for reads, bytes in), and release the select as
 * their last command. The decoders turn answer bytes into codes, volts, degrees and display texts.
 */
#include "board/streams.h"

#include <cmath>

#include "platform/c_numbers.h"

namespace streams {

namespace {

void SetLow(std::vector<uint8_t>& out, uint8_t value) {
    out.insert(out.end(), {kSetLowByte, value, kLowDirection});
}

void SetHigh(std::vector<uint8_t>& out, uint8_t value) {
    out.insert(out.end(), {kSetHighByte, value, kHighDirection});
}

// Divisor 3: 12 MHz / ((1 + 3) x 2) = 1.5 MHz.
void Divisor(std::vector<uint8_t>& out) {
    // Opcode, then the divisor's low byte and its high byte.
    out.insert(out.end(), {kSetDivisor, 0x03, 0x00});
}

// Truncation toward zero, kept inside the converter's range so that nothing out of range
// is cut down to its low 12 bits (4096 would otherwise go out as 0).
int ClampCode(double product) {
    // Zero, negative and NaN products all give 0; for example -0.3 gives 0.
    if (std::isnan(product) || product <= 0.0)
        return 0;
    // For example 4095.7 and 5000 both give 4095.
    if (product >= kMaxDacCode)
        return kMaxDacCode;
    // For example 1234.9 gives 1234.
    return static_cast<int>(product);
}

}  // namespace

Stream LineInitStream() {
    Stream s;
    SetHigh(s.bytes, kHighAtEnable);
    SetLow(s.bytes, kLowAtEnable);
    s.low = kLowAtEnable;
    s.high = kHighAtEnable;
    return s;
}

Stream ClockDivisorStream(uint8_t low, uint8_t high) {
    Stream s;
    Divisor(s.bytes);
    s.low = low;
    s.high = high;
    return s;
}

int HvDacCode(double volts, double vref, double counts) {
    // For example counts 4096, vref 2.5, volts 1.25: 1638.4 × 1.25 = 2048.
    return ClampCode((counts / vref) * volts);
}

int UaDacCode(double volts, double vref, double counts) {
    return ClampCode((volts / vref) * counts);
}

Stream DacStream(uint8_t low, uint8_t high, DacChannel channel, int code) {
    // The active-low select is cleared and the clock is raised. From low 0x9B, selected is 0x8B
    // and released is 0x9B again.
    const uint8_t selected = static_cast<uint8_t>((low & ~kSetpointSelect) | kClock);
    const uint8_t released = static_cast<uint8_t>(selected | kSetpointSelect);
    // A code above 4095 passed straight in here would keep only its low 12 bits.
    const uint16_t c = static_cast<uint16_t>(code & 0x0FFF);
    Stream s;
    SetLow(s.bytes, selected);
    // Length field 2 means three bytes follow: the channel byte and the two code bytes.
    s.bytes.insert(s.bytes.end(), {kBytesOutRising, 0x02, 0x00});
    s.bytes.push_back(channel == DacChannel::HighVoltage ? 0x18 : 0x19);
    // The 12-bit code is left-aligned over two bytes; for example 0xABC goes out as 0xAB and 0xC0.
    s.bytes.push_back(static_cast<uint8_t>(c >> 4));
    s.bytes.push_back(static_cast<uint8_t>((c & 0x0F) << 4));
    SetLow(s.bytes, released);
    s.low = released;
    s.high = high;
    return s;
}

Band HvDacBand(double kvPerVolt, double kvMin, double kvMax, bool trimWrite) {
    // The setpoint limits divided by the scale; for example kvPerVolt 10, kvMin 5, kvMax 40 gives
    // 0.5 to 4.0 V.
    Band b{(1.0 / kvPerVolt) * kvMin, (1.0 / kvPerVolt) * kvMax};
    if (trimWrite) {
        // Trimming widens the band by 2.5% at each end; for example 0.5 to 4.0 becomes 0.4875 to
        // 4.1.
        b.high *= 1.025;
        b.low *= 0.975;
    }
    return b;
}

Band UaDacBand(double uaPerVolt, double uaMin, double uaMax) {
    return Band{(1.0 / uaPerVolt) * uaMin, (1.0 / uaPerVolt) * uaMax};
}

Stream AdcStream(uint8_t low, uint8_t high, AdcChannel channel) {
    // Clock idle low: the command bits change on the falling edge and the answer is sampled
    // on the rising one.
    const uint8_t selected = static_cast<uint8_t>(low & ~(kClock | kMonitorSelect));
    const uint8_t released = static_cast<uint8_t>(selected | kMonitorSelect);
    // start 1, single-ended 1, channel, MSB first 1
    const uint8_t command = channel == AdcChannel::HighVoltage ? 0xD0 : 0xF0;
    Stream s;
    Divisor(s.bytes);
    SetLow(s.bytes, selected);
    // Length field 3 means four bits, taken from the top of the command byte.
    s.bytes.insert(s.bytes.end(), {kBitsOutFalling, 0x03, command});
    SetLow(s.bytes, selected);
    // Length field 1 means two bytes in, matching kAdcAnswerBytes.
    s.bytes.insert(s.bytes.end(), {kBytesInRising, 0x01, 0x00});
    SetLow(s.bytes, released);
    s.low = released;
    s.high = high;
    return s;
}

int AdcCode(uint8_t first, uint8_t second) {
    // For example 0x12, 0x38 gives 0x1238 >> 3 = 0x247, which is 583.
    return ((first << 8) | second) >> 3;
}

double AdcVolts(int code, double vref, double counts) {
    // For example vref 4.096, counts 4096, code 583 gives 0.583 V.
    return (vref / counts) * code;
}

std::string AdcVoltsText(double volts) {
    return Format("%.4fV", volts);
}

std::string CodeText(int code) {
    // At least four hex digits; for example 583 gives "0x0247".
    return Format("0x%.4X", static_cast<unsigned>(code));
}

namespace {

// Both sensor streams open the same way: clock low, select, the clock held low for two more
// commands, then clock high before the first data bit.
void TempPreamble(std::vector<uint8_t>& out, uint8_t clockLow, uint8_t clockHigh, uint8_t selected) {
    Divisor(out);
    SetLow(out, clockLow);
    SetHigh(out, selected);
    SetLow(out, clockLow);
    SetLow(out, clockLow);
    SetLow(out, clockHigh);
}

}  // namespace

Stream TempSetupStream(uint8_t low, uint8_t high) {
    const uint8_t a = static_cast<uint8_t>(low & ~kClock);
    const uint8_t c = static_cast<uint8_t>(a | kClock);
    // The sensor select is active high: it is set to select and cleared to release. Both streams
    // end with the clock high (low shadow c).
    const uint8_t selected = static_cast<uint8_t>(high | kTempSelect);
    const uint8_t released = static_cast<uint8_t>(high & ~kTempSelect);
    Stream s;
    TempPreamble(s.bytes, a, c, selected);
    // configuration register 0x80, value 0xE8
    s.bytes.insert(s.bytes.end(), {kBytesOutRising, 0x01, 0x00, 0x80, 0xE8});
    SetHigh(s.bytes, released);
    s.low = c;
    s.high = released;
    return s;
}

Stream TempReadStream(uint8_t low, uint8_t high) {
    // The data-out line is also cleared here, unlike in the setup stream.
    const uint8_t a = static_cast<uint8_t>(low & ~(kClock | kDataOut));
    const uint8_t c = static_cast<uint8_t>(a | kClock);
    const uint8_t selected = static_cast<uint8_t>(high | kTempSelect);
    const uint8_t released = static_cast<uint8_t>(high & ~kTempSelect);
    Stream s;
    TempPreamble(s.bytes, a, c, selected);
    // temperature register 0x01, then two bytes in
    s.bytes.insert(s.bytes.end(), {kBitsOutRising, 0x07, 0x01});
    SetLow(s.bytes, c);
    // Two bytes in, matching kTempAnswerBytes.
    s.bytes.insert(s.bytes.end(), {kBytesInRising, 0x01, 0x00});
    SetHigh(s.bytes, released);
    s.low = c;
    s.high = released;
    return s;
}

double TempCelsius(uint8_t lowByte, uint8_t highByte) {
    // The high byte is read as signed. For example high 0x19, low 0x40 gives 25 × 16 + 4 = 404,
    // which is 25.25 °C; high 0xFF, low 0x00 gives -16, which is -1.0 °C.
    const int upper = highByte < 0x80 ? highByte : highByte - 256;
    const int raw = upper * 16 + (lowByte >> 4);
    return raw * 0.0625;
}

std::string TempText(double celsius) {
    // Rounded to whole degrees; for example 25.25 gives "25".
    return Format("%.0f", celsius);
}

std::string TempRawText(uint8_t lowByte, uint8_t highByte) {
    // For example high 0x19, low 0x40 gives "0x1940".
    return Format("0x%.2X%.2X", static_cast<unsigned>(highByte), static_cast<unsigned>(lowByte));
}

Stream PortReadStream(uint8_t low, uint8_t high, int portSelector) {
    Stream s;
    // Selector 0 gives 0x81 and selector 2 gives 0x83, the two read opcodes.
    s.bytes.push_back(static_cast<uint8_t>(kReadLowByte + portSelector));
    s.low = low;
    s.high = high;
    return s;
}

Stream HvEnableStream(uint8_t low, uint8_t high, bool on) {
    // Both enable bits together; from 0x9B, on gives 0xFB and off gives 0x9B.
    const uint8_t value = static_cast<uint8_t>(on ? (low | kHvEnables) : (low & ~kHvEnables));
    Stream s;
    SetLow(s.bytes, value);
    s.low = value;
    s.high = high;
    return s;
}

std::vector<Stream> SwitchOffStreams(uint8_t low, uint8_t high) {
    std::vector<Stream> out{HvEnableStream(low, high, false)};
    for (DacChannel channel : {DacChannel::HighVoltage, DacChannel::Current})
        out.push_back(DacStream(out.back().low, out.back().high, channel, 0));
    return out;
}

}  // namespace streams
