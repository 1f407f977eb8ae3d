// Big-endian fields, as every Channel Access header and value carries them, written and read
// without regard to the host's own byte order or alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ca::bytes {

inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v));
}

inline void PutDouble(std::vector<uint8_t>& out, double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    Put32(out, static_cast<uint32_t>(bits >> 32));
    Put32(out, static_cast<uint32_t>(bits));
}

inline void PutZeros(std::vector<uint8_t>& out, size_t count) {
    out.insert(out.end(), count, 0);
}

// A text in a field of fixed width: cut to leave room for its NUL, the rest zeros.
inline void PutText(std::vector<uint8_t>& out, std::string_view text, size_t width) {
    const size_t length = text.size() < width ? text.size() : width - 1;
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    PutZeros(out, width - length);
}

// Readers take the field at an offset the caller has checked to lie inside the span.
inline uint16_t Get16(std::span<const uint8_t> in, size_t at) {
    return static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
}

inline uint32_t Get32(std::span<const uint8_t> in, size_t at) {
    return static_cast<uint32_t>(Get16(in, at)) << 16 | Get16(in, at + 2);
}

inline double GetDouble(std::span<const uint8_t> in, size_t at) {
    return std::bit_cast<double>(static_cast<uint64_t>(Get32(in, at)) << 32 | Get32(in, at + 4));
}

inline float GetFloat(std::span<const uint8_t> in, size_t at) {
    return std::bit_cast<float>(Get32(in, at));
}

// The text of a field up to its first NUL, or the whole field when it has none.
inline std::string_view GetText(std::span<const uint8_t> in) {
    size_t length = 0;
    while (length < in.size() && in[length] != 0)
        ++length;
    return {reinterpret_cast<const char*>(in.data()), length};
}

}  // namespace ca::bytes
