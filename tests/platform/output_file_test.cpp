// The files the program writes its records into: only regular files, never through a link
// another user planted in a shared folder, and a write that fails leaves no half row.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/append_file.h"
#include "platform/output_file.h"
#include "tests/support/test_common.h"

namespace {

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens as the recorder and the picture saver do; the reason, or "" when it opened.
std::string Refusal(const std::string& path, platform::OutputOpen how = platform::OutputOpen::Append) {
    std::string error;
    const int fd = platform::OpenOutputFile(path, how, error);
    if (fd >= 0) {
        ::close(fd);
        return "";
    }
    return error;
}

TEST(OutputFile, TakesOnlyRegularFilesAndNeverWaitsOnAPipe) {
    ScratchDirectory dir;
    ASSERT_EQ(mkfifo("pipe.csv", 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "socket.csv");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::filesystem::create_directory("folder");
    ASSERT_EQ(symlink("pipe.csv", "link-to-pipe.csv"), 0);

    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        // Nobody reads this pipe: opening it for writing would wait for ever.
        {"pipe.csv", "it is a named pipe, not a regular file"},
        {"link-to-pipe.csv", "it is a named pipe, not a regular file"},
        {"socket.csv", "it is a socket, not a regular file"},
        {"/dev/full", "it is a device, not a regular file"},
        {"/dev/null", "it is a device, not a regular file"},
        {"folder", "Is a directory"},
        {"no/such/folder/r.csv", "No such file or directory"},
        {"new.csv", ""},
    };
    for (const auto& c : cases)
        for (auto how : {platform::OutputOpen::Append, platform::OutputOpen::Replace})
            EXPECT_EQ(Refusal(c.path, how), c.reason) << c.path;
    close(sock);
}

// As root, links "made by nobody": what protected_symlinks lets through and what it stops,
// whether or not the machine has it on.
TEST(OutputFile, FollowsALinkInASharedFolderOnlyWhenItsOwnerCouldNotHavePlantedIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody on this machine";
    ScratchDirectory dir;
    // Root's own folder, which only root may enter, and the target inside it.
    std::filesystem::create_directory("private");
    chmod("private", 0700);
    const std::string target = dir.Path() + "/private/target.csv";

    const struct {
        const char* name;
        mode_t folderMode;
        bool folderOfNobody;
        bool linkOfNobody;
        bool followed;
    } cases[] = {
        {"another user's link in a sticky shared folder", 01777, false, true, false},
        {"one's own link in a sticky shared folder", 01777, false, false, true},
        {"the folder owner's link in a sticky shared folder", 01777, true, true, true},
        {"another user's link in a shared folder without the sticky bit", 0777, false, true, true},
        {"another user's link in a sticky folder only its owner writes to", 01755, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("shared");
        std::filesystem::remove(target);
        std::filesystem::create_directory("shared");
        chmod("shared", c.folderMode);
        if (c.folderOfNobody) {
            ASSERT_EQ(chown("shared", nobody->pw_uid, nobody->pw_gid), 0);
        }
        ASSERT_EQ(symlink(target.c_str(), "shared/readings.csv"), 0);
        if (c.linkOfNobody) {
            ASSERT_EQ(lchown("shared/readings.csv", nobody->pw_uid, nobody->pw_gid), 0);
        }

        platform::AppendFile file;
        std::string error;
        const bool opened = file.Open("shared/readings.csv", error);
        EXPECT_EQ(opened, c.followed) << error;
        if (c.followed) {
            // The kernel may refuse on its own where protected_symlinks is on; where it lets the
            // link through, the row lands in the target.
            ASSERT_TRUE(file.Append("row\r\n", error)) << error;
            EXPECT_EQ(Contents(target), "row\r\n");
        } else {
            EXPECT_EQ(error, "it is a symbolic link of another user in a shared folder");
            EXPECT_FALSE(std::filesystem::exists(target)) << "created through the link";
        }
        std::string replaceError;
        EXPECT_EQ(platform::ReplaceFileContents("shared/readings.csv", "picture", replaceError), c.followed)
            << replaceError;
    }
}

TEST(AppendFile, AFullFileTakesNoHalfRowAndTheNextRowStartsWhereTheLastWholeOneEnded) {
    ScratchDirectory dir;
    // The largest file this process may write stands in for a full disk: the same partial
    // write, then the same refusal.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    platform::AppendFile file;
    std::string error;
    ASSERT_TRUE(file.Open("r.csv", error)) << error;
    ASSERT_TRUE(file.Append("first row\r\n", error));
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool taken = file.Append("second row\r\n", error);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(taken);
    EXPECT_EQ(error, "File too large");
    EXPECT_EQ(Contents("r.csv"), "first row\r\n");
    ASSERT_TRUE(file.Append("third row\r\n", error)) << error;
    EXPECT_EQ(Contents("r.csv"), "first row\r\nthird row\r\n");
}

}  // namespace
