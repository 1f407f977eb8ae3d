// Where the remote interface's local socket goes and how it is made: a private folder of the
// user's own when there is no runtime folder, the socket file owner-only, a stale one
// replaced, and nothing else ever taken over or removed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/stream_socket.h"
#include "tests/support/test_common.h"

namespace {

// Tests here change XDG_RUNTIME_DIR; the fixture records it and TearDown puts it back, set or
// unset as before, and removes the fallback folder under /tmp.
class StreamSocket : public ::testing::Test {
protected:
    void SetUp() override {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime)
            m_runtime = runtime;
        // Kept apart from m_runtime so that an unset variable is unset again afterwards rather
        // than set.
        m_hadRuntime = runtime != nullptr;
    }
    void TearDown() override {
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        // The error_code form does not throw when the folder was never made.
        std::filesystem::remove_all(Folder(), ec);
    }
    // A folder name of this test's own in the shared temporary folder.
    std::string Name() const { return "ravlen-socket-test-" + std::to_string(getpid()); }
    // The fallback folder the code under test is expected to choose, e.g.
    // /tmp/ravlen-socket-test-1234-1000 for pid 1234 and euid 1000; the pid keeps concurrent runs
    // apart.
    std::string Folder() const { return "/tmp/" + Name() + "-" + std::to_string(geteuid()); }

    ScratchDirectory m_dir;
    std::string m_runtime;
    bool m_hadRuntime = false;
};

TEST_F(StreamSocket, TheRuntimeFolderOrElseAPrivateFolderOfTheUsersOwn) {
    std::string error;
    // With the variable set, the result is the variable's folder joined with the file name.
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(platform::UserRuntimePath(Name(), "x.sock", error), "/run/user/4242/x.sock");

    // Unset, the path falls back to a folder under /tmp, which the call makes.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::UserRuntimePath(Name(), "x.sock", error), Folder() + "/x.sock") << error;
    struct stat st {};
    // lstat, so that a link standing in the folder's place would not pass as a directory.
    ASSERT_EQ(lstat(Folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Found again as it is.
    EXPECT_EQ(platform::UserRuntimePath(Name(), "x.sock", error), Folder() + "/x.sock");

    // A folder someone else could enter, or a link in its place, is not used.
    ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
    // Once the folder is 0755, the call gives an empty path and says why.
    EXPECT_EQ(platform::UserRuntimePath(Name(), "x.sock", error), "");
    EXPECT_NE(error.find("not a private folder"), std::string::npos) << error;
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directory(m_dir.Path() + "/elsewhere");
    // The link's target is made 0700 below, so the refusal that follows is due to the link itself,
    // not its target.
    std::filesystem::create_directory_symlink(m_dir.Path() + "/elsewhere", Folder());
    chmod((m_dir.Path() + "/elsewhere").c_str(), 0700);
    EXPECT_EQ(platform::UserRuntimePath(Name(), "x.sock", error), "");
    std::filesystem::remove(Folder());
    // Giving the folder to another uid needs root.
    if (geteuid() == 0) {
        // Another user's folder, however private.
        std::filesystem::create_directory(Folder());
        ASSERT_EQ(chmod(Folder().c_str(), 0700), 0);
        ASSERT_EQ(chown(Folder().c_str(), 65534, 65534), 0);
        EXPECT_EQ(platform::UserRuntimePath(Name(), "x.sock", error), "");
    }
}

TEST_F(StreamSocket, AStaleSocketIsReplacedAndNothingElseIsTakenOver) {
    const std::string path = m_dir.Path() + "/ctl.sock";
    std::string error;
    // Filled by ListenLocal with the socket file it made; RemoveLocal is later given it so that it
    // removes only that file.
    platform::FileIdentity first;
    const int live = platform::ListenLocal(path, error, first);
    ASSERT_GE(live, 0) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The socket file is made owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A program answers there: left alone.
    platform::FileIdentity second;
    // The first socket still listens, so a connection is answered and the path is not taken.
    EXPECT_EQ(platform::ListenLocal(path, error, second), -1);
    EXPECT_NE(error.find("another program answers"), std::string::npos) << error;
    // Its program gone, the file is stale and replaced.
    platform::CloseSocket(live);
    const int again = platform::ListenLocal(path, error, second);
    ASSERT_GE(again, 0) << error;
    // The first socket's removal leaves the file that took its place.
    platform::RemoveLocal(path, first);
    EXPECT_TRUE(std::filesystem::exists(path));
    platform::CloseSocket(again);
    platform::RemoveLocal(path, second);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A regular file in the socket's place is refused and left where it is.
    std::ofstream(path) << "a file of someone's";
    EXPECT_EQ(platform::ListenLocal(path, error, second), -1);
    EXPECT_NE(error.find("is not a socket of this user's"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    // A path of 200 characters is longer than the path field of a Unix socket address (108 bytes
    // on Linux).
    EXPECT_EQ(platform::ListenLocal(std::string(200, 'x'), error, second), -1);
}

TEST(TcpAddress, OnlyLoopbackAddressesStayOnThisMachine) {
    struct Case {
        const char* address;
        bool loopback;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                           {"127.1.2.3", true},
                                           {"::1", true},
                                           {"::ffff:127.0.0.1", true},
                                           {"0.0.0.0", false},
                                           {"::", false},
                                           {"192.168.1.10", false},
                                           {"128.0.0.1", false},
                                           {"126.255.255.255", false},
                                           {"::ffff:10.0.0.1", false},
                                           {"fe80::1", false},
                                           {"localhost", false},
                                           {"", false}})
        EXPECT_EQ(platform::IsLoopbackAddress(c.address), c.loopback) << c.address;
}

TEST(TcpAddress, APeerIsNamedByItsAddressAndPort) {
    for (const std::string address : {"127.0.0.1", "::1"}) {
        std::string error;
        // Port 0 lets the system pick a free port, which BoundPort reads back.
        const int listener = platform::ListenTcp(address, 0, error);
        // Failing to listen on ::1 is taken to mean the machine has no IPv6, and that address is
        // skipped.
        if (listener < 0 && address == "::1")
            continue;  // a machine without IPv6
        ASSERT_GE(listener, 0) << error;
        const uint16_t port = platform::BoundPort(listener);
        const int client = socket(address == "::1" ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        socklen_t length = 0;
        if (address == "::1") {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, "::1", &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
            length = sizeof *a;
        }
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), length), 0);
        sockaddr_storage mine{};
        socklen_t mineLength = sizeof mine;
        // The client's own port, as the kernel gave it, is the port the server must report for its
        // peer.
        ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mineLength), 0);
        const uint16_t clientPort = ntohs(address == "::1" ? reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
        int accepted = -1;
        // Polls up to 100 times, 10 ms apart, about a second in all, since AcceptConnection may
        // return a negative value while no connection is ready.
        for (int i = 0; i < 100 && accepted < 0; ++i, usleep(10000))
            accepted = platform::AcceptConnection(listener);
        ASSERT_GE(accepted, 0);
        const std::string expected =
            (address == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(clientPort);
        EXPECT_EQ(platform::PeerName(accepted), expected);
        platform::CloseSocket(accepted);
        close(client);
        platform::CloseSocket(listener);
    }
}

}  // namespace
