#include "remote/access_key.h"

namespace remote {

std::string KeyText(const uint8_t (&bytes)[kKeyBytes]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kKeyDigits);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::optional<std::string> KeyInFile(std::string_view content) {
    content = content.substr(0, content.find('\n'));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!content.empty() && blank(content.front()))
        content.remove_prefix(1);
    while (!content.empty() && blank(content.back()))
        content.remove_suffix(1);
    if (content.size() != kKeyDigits)
        return std::nullopt;
    for (char c : content) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return std::nullopt;
    }
    return std::string(content);
}

bool KeysMatch(std::string_view given, std::string_view key) {
    if (key.empty())
        return false;
    // Every byte of the given key is looked at, against the key's byte at the same place
    // (wrapping round a shorter key), and differences are only gathered, never acted on
    // until the end.
    size_t difference = given.size() ^ key.size();
    for (size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(key[i % key.size()]);
    // Read back through a volatile, so that no optimisation turns the loop into one that ends
    // at the first difference.
    volatile size_t result = difference;
    return result == 0;
}

std::string DefaultKeyFile(const char* xdgConfigHome, const char* home) {
    if (xdgConfigHome && xdgConfigHome[0] == '/')
        return std::string(xdgConfigHome) + "/RavlenCtrl/remote-key";
    if (home && home[0] == '/')
        return std::string(home) + "/.config/RavlenCtrl/remote-key";
    return {};
}

}  // namespace remote
