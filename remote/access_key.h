// The key that TCP clients of the remote interface give before they may do more than ask who
// answers: its text, how it is found in its file, and how a given key is compared with it.
// Pure; the file itself (where it lies, who may read it) is the platform layer's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace remote {

// 128 bits, written as 32 hexadecimal digits.
constexpr size_t kKeyBytes = 16;
constexpr size_t kKeyDigits = 2 * kKeyBytes;

// The key's text for random bytes: lower-case hexadecimal digits.
std::string KeyText(const uint8_t (&bytes)[kKeyBytes]);

// The key a key file holds: its first line, without blanks around it, which must be 32
// hexadecimal digits; nothing for anything else (an empty file, a line of another length).
std::optional<std::string> KeyInFile(std::string_view content);

// Whether the given key is the key. The time taken depends on the lengths only, never on
// where the first difference lies, so that a peer cannot find the key digit by digit.
bool KeysMatch(std::string_view given, std::string_view key);

// Where the key lies unless another file is named: $XDG_CONFIG_HOME/RavlenCtrl/remote-key, or
// ~/.config/RavlenCtrl/remote-key without that variable (a relative one counts as none); empty
// without either. The program and the clients we ship find it the same way.
std::string DefaultKeyFile(const char* xdgConfigHome, const char* home);

}  // namespace remote
