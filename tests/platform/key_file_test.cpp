// Files that hold a secret: read only when they are the user's alone, made so that nobody else
// can ever have read them, and never waited on when a pipe stands in their place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/key_file.h"
#include "tests/support/test_common.h"

namespace {

// "read: <content>", "absent", or "refused: <reason>".
std::string Read(const std::string& path) {
    // Folds the three outcomes into one string so that each case below compares a single prefix;
    // the limit of 64 bytes given here is the one the "large" case exceeds by one byte.
    std::string content, error;
    switch (platform::ReadPrivateFile(path, 64, content, error)) {
        case platform::PrivateRead::Read:
            return "read: " + content;
        case platform::PrivateRead::Absent:
            return "absent";
        case platform::PrivateRead::Refused:
            return "refused: " + error;
    }
    // Reached only if ReadPrivateFile returns a value outside the three handled above.
    return "?";
}

// The mode is set by chmod after writing, so the file gets exactly this mode whatever the umask; a
// failing ASSERT here ends only this helper, not the calling test.
void Make(const std::string& path, const std::string& content, mode_t mode) {
    WriteWholeFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(PrivateFile, OnlyARegularFileOfTheUsersOwnThatNobodyElseMayReadIsRead) {
    ScratchDirectory scratch;
    Make("key", "secret\n", 0600);
    Make("read-only", "secret\n", 0400);
    Make("group", "secret\n", 0640);
    Make("others", "secret\n", 0604);
    Make("group-writable", "secret\n", 0620);
    // 65 bytes, one more than the 64 that Read allows.
    Make("large", std::string(65, 'x'), 0600);
    // A relative link to a file that would itself be read, so its refusal comes from being a link.
    ASSERT_EQ(symlink("key", "link"), 0);
    ASSERT_EQ(mkdir("folder", 0700), 0);
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    struct Case {
        const char* path;
        // Only this much of the result is compared, so a case may leave out the tail of the
        // message, such as the chmod advice.
        std::string outcome;  // its beginning
    };
    const std::vector<Case> cases = {
        {"key", "read: secret\n"},
        {"read-only", "read: secret\n"},
        {"missing", "absent"},
        {"group", "refused: group is open to group or others (mode 0640; chmod 600 it)"},
        {"others", "refused: others is open to group or others (mode 0604"},
        {"group-writable", "refused: group-writable is open to group or others (mode 0620"},
        {"link", "refused: link is a symbolic link"},
        {"folder", "refused: folder is not a regular file"},
        {"pipe", "refused: pipe is not a regular file"},
        {"large", "refused: large is larger than 64 bytes"},
        {"folder/missing/key", "absent"},
    };
    for (const Case& c : cases) {
        const std::string outcome = Read(c.path);
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.path;
    }
    // Every case above has already been checked when the test is skipped here.
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to be made";
    Make("theirs", "secret\n", 0600);
    ASSERT_EQ(chown("theirs", 65534, 65534), 0);
    // The refusal names the uid that owns the file.
    EXPECT_EQ(Read("theirs"), "refused: theirs belongs to another user (uid 65534)");
}

TEST(PrivateFile, IsMadeWholeWith0600WhateverTheUmaskAndNeverReplacesAFile) {
    ScratchDirectory scratch;
    // With no umask, any mode bit beyond 0600 or 0700 that the call asked for would show in the
    // checks below; the old umask is put back straight after.
    const mode_t previous = umask(0);
    std::string error;
    // The true argument lets it make the missing folders a and a/b.
    EXPECT_EQ(platform::MakePrivateFile(scratch.Path() + "/a/b/key", "k\n", true, error),
              platform::PrivateMake::Made)
        << error;
    umask(previous);
    struct stat st {};
    ASSERT_EQ(stat("a/b/key", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    for (const char* folder : {"a", "a/b"}) {
        ASSERT_EQ(stat(folder, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(Read("a/b/key"), "read: k\n");

    // There already: left as it is, a link among them.
    EXPECT_EQ(platform::MakePrivateFile("a/b/key", "other\n", true, error), platform::PrivateMake::Exists);
    // The link points at nothing, yet it still counts as an existing file and is not written
    // through.
    ASSERT_EQ(symlink("/nonexistent", "dangling"), 0);
    EXPECT_EQ(platform::MakePrivateFile("dangling", "other\n", false, error), platform::PrivateMake::Exists);
    EXPECT_EQ(Read("a/b/key"), "read: k\n");
    // Without its folder, and not told to make it.
    EXPECT_EQ(platform::MakePrivateFile("c/key", "k\n", false, error), platform::PrivateMake::Failed);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // Nothing of the making is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("a/b"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"key"});
}

// Two 16-byte draws; a sound source makes them equal with a chance of one in 2^128.
TEST(PrivateFile, RandomBytesDiffer) {
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::RandomBytes(a, sizeof a));
    ASSERT_TRUE(platform::RandomBytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// Unlike ReadPrivateFile, this reader takes a file that others may read (0644) and follows a link
// to it.
TEST(SecretFile, AClientReadsAFileOrALinkToOneAndNeverWaitsOnAPipe) {
    ScratchDirectory scratch;
    Make("key", "secret\n", 0644);
    ASSERT_EQ(symlink("key", "link"), 0);
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::string content, error;
    EXPECT_TRUE(platform::ReadSecretFile("link", content, error)) << error;
    EXPECT_EQ(content, "secret\n");
    // Under a second shows that the unread fifo is refused without waiting for a writer.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::ReadSecretFile("pipe", content, error));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(platform::ReadSecretFile("missing", content, error));
    EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
