// Byte strings written out by hand in the tests, as hex with blanks between fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ca_test {

inline std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int nibble = -1;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        if (nibble < 0)
            continue;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

// A text in a field of fixed width, zeros after it, as hex.
inline std::string Text(std::string_view text, size_t width) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < width; ++i) {
        const uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + " ";
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace ca_test
