// The key of TCP clients on its own: its text, what a key file must hold, the comparison and
// where the file lies by default.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote/access_key.h"

namespace {

// KeyText writes each byte as two lowercase hex digits, in order, so the 16 bytes give the 32
// digits expected. KeyInFile takes back the same text from a file whose first line holds it
// followed by a line feed.
TEST(AccessKey, ItsTextIs32HexDigitsAndAFileHoldsItOnItsFirstLine) {
    const uint8_t bytes[remote::kKeyBytes] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                              0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
    const std::string key = remote::KeyText(bytes);
    EXPECT_EQ(key, "00017f80abcdefff102030405060709a");
    EXPECT_EQ(remote::KeyInFile(key + "\n"), key);

    struct FileCase {
        std::string content;
        bool holdsKey;
    };
    // A file holds a key only when its first line is exactly 32 hex digits. Blanks around them, a
    // CR before the LF, later lines and uppercase digits are allowed. An empty file, a blank first
    // line, 31 or 33 digits, a non-hex digit, quotes and a blank inside the key are all refused.
    const std::vector<FileCase> cases = {
        {key, true},
        {"  " + key + " \r\nsecond line\n", true},
        {"00017F80ABCDEFFF102030405060709A\n", true},
        {"", false},
        {"\n" + key + "\n", false},
        {key.substr(1) + "\n", false},
        {key + "0\n", false},
        {key.substr(1) + "g\n", false},
        {"\"" + key + "\"\n", false},
        {key.substr(0, 16) + " " + key.substr(16) + "\n", false},
    };
    for (const FileCase& c : cases)
        EXPECT_EQ(remote::KeyInFile(c.content).has_value(), c.holdsKey) << c.content;
}

// Unlike KeyInFile, KeysMatch does not fold case, so the uppercase form fails. The NUL at position
// 16 fails as well, so the comparison does not stop at a NUL byte.
TEST(AccessKey, OnlyTheSameBytesMatch) {
    const std::string key = "00017f80abcdefff102030405060709a";
    EXPECT_TRUE(remote::KeysMatch(key, key));
    for (const std::string& given :
         {std::string(), key.substr(0, 31), key + "0", key + key,
          std::string("00017F80ABCDEFFF102030405060709A"), std::string("10017f80abcdefff102030405060709a"),
          std::string("00017f80abcdefff102030405060709b"),
          key.substr(0, 16) + std::string(1, '\0') + key.substr(17)})
        EXPECT_FALSE(remote::KeysMatch(given, key)) << given;
    // No key matches nothing, not even nothing.
    EXPECT_FALSE(remote::KeysMatch("", ""));
    // An empty expected key refuses every given key, including the empty one.
    EXPECT_FALSE(remote::KeysMatch("x", ""));
}

TEST(AccessKey, AWrongFirstDigitTakesAsLongAsAWrongLastOne) {
    // A comparison that stopped at the first difference would answer a wrong first digit
    // sooner, and let a peer find the key digit by digit by timing its answers.
    const std::string key(1 << 16, 'a');
    std::string early = key, late = key;
    early.front() = 'b';
    late.back() = 'b';
    // The fastest of 50 rounds is used, because the minimum is the time least disturbed by the
    // scheduler.
    auto best = [&](const std::string& given) {
        auto fastest = std::chrono::nanoseconds::max();
        for (int round = 0; round < 50; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            const bool match = remote::KeysMatch(given, key);
            const auto taken = std::chrono::steady_clock::now() - t0;
            EXPECT_FALSE(match);
            fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::nanoseconds>(taken));
        }
        return fastest.count();
    };
    const long long wrongFirst = best(early), wrongLast = best(late);
    // The wrong-first time must be over half the wrong-last time. For example, if a wrong last
    // digit takes 1000 ns, a wrong first digit must take more than 500 ns.
    EXPECT_GT(wrongFirst * 2, wrongLast) << wrongFirst << " ns against " << wrongLast << " ns";
}

// The first argument is the configuration folder and the second the home folder. An absolute
// folder gets "RavlenCtrl/remote-key" appended. A null, empty or relative one falls back to home
// plus "/.config". If neither is usable, the result is an empty path.
TEST(AccessKey, ItsFileLiesInTheUsersConfigurationFolder) {
    EXPECT_EQ(remote::DefaultKeyFile("/cfg", "/home/u"), "/cfg/RavlenCtrl/remote-key");
    EXPECT_EQ(remote::DefaultKeyFile(nullptr, "/home/u"), "/home/u/.config/RavlenCtrl/remote-key");
    EXPECT_EQ(remote::DefaultKeyFile("", "/home/u"), "/home/u/.config/RavlenCtrl/remote-key");
    EXPECT_EQ(remote::DefaultKeyFile("relative", "/home/u"), "/home/u/.config/RavlenCtrl/remote-key");
    EXPECT_EQ(remote::DefaultKeyFile(nullptr, nullptr), "");
    EXPECT_EQ(remote::DefaultKeyFile("relative", "also-relative"), "");
}

}  // namespace
