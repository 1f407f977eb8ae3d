// The program's end of the pipe to ravlen-usb's guardian: it takes only a pipe's write end,
// never waits on the pipe nor dies of it, and its heartbeat comes from the thread that owns
// it whenever that thread runs its events (pauses and message boxes included), and only then.
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/dialog_window.h"
#include "platform/guardian_link.h"
#include "tests/support/test_common.h"

namespace guardian = platform::guardian;

namespace {

// A pipe whose write end is offered to the program through the variable.
class GuardianPipe {
public:
    GuardianPipe() {
        EXPECT_EQ(pipe(m_fds), 0);
        setenv(guardian::kPipeVariable, std::to_string(m_fds[1]).c_str(), 1);
    }
    ~GuardianPipe() {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    std::string Drain() { return DrainPipe(m_fds[0]); }
    void Fill() { FillPipe(m_fds[1]); }
    void CloseReader() {
        close(m_fds[0]);
        m_fds[0] = -1;
    }
    int Writer() const { return m_fds[1]; }

private:
    int m_fds[2] = {-1, -1};
};

size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
        ++n;
    return n;
}

TEST(GuardianLink, TakesOnlyAPipesWriteEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const int file = open("/dev/null", O_WRONLY);
    const int closed = dup(fds[0]);
    close(closed);
    const std::string cases[] = {"",
                                 "pipe",
                                 "-1",
                                 "2",  // standard error, whatever it is
                                 std::to_string(fds[1]) + "x",
                                 std::to_string(closed),
                                 std::to_string(fds[0]),
                                 std::to_string(file),
                                 std::to_string(sockets[0])};
    for (const std::string& value : cases) {
        // Each value in a process of its own: the link is taken once per process.
        EXPECT_EXIT(
            {
                setenv(guardian::kPipeVariable, value.c_str(), 1);
                guardian::Connect();
                guardian::Beat(true);
                std::_Exit(guardian::Connected() ? 1 : std::getenv(guardian::kPipeVariable) ? 2 : 0);
            },
            testing::ExitedWithCode(0), "")
            << "'" << value << "'";
    }
    EXPECT_EXIT(
        {
            setenv(guardian::kPipeVariable, std::to_string(fds[1]).c_str(), 1);
            guardian::Connect();
            std::_Exit(guardian::Connected() && !std::getenv(guardian::kPipeVariable) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GuardianLink, SaysEachThingInALineOfItsOwn) {
    GuardianPipe link;
    guardian::Connect();
    ASSERT_TRUE(guardian::Connected());
    EXPECT_EQ(fcntl(link.Writer(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
        << "a program started later would hold it";
    // A description comes from the chip: any byte but a null.
    const std::string description = "Ravlen\nController \xE9 A";
    guardian::DeviceOpened(description);
    guardian::Beat(true);
    guardian::Beat(false);
    guardian::ShutDown();
    const std::string text = link.Drain();
    const std::string open = guardian::kOpenLine;
    ASSERT_EQ(text.compare(0, open.size(), open), 0) << text;
    const size_t end = text.find('\n');
    std::string decoded;
    ASSERT_TRUE(guardian::FromHex(text.substr(open.size(), end - open.size()), decoded));
    EXPECT_EQ(decoded, description);
    EXPECT_EQ(text.substr(end + 1), "beat 1\nbeat 0\nshut down\n");
}

TEST(GuardianLink, NeverWaitsOnAFullPipeNorDiesOfOneWithoutReader) {
    GuardianPipe link;
    guardian::Connect();
    link.Fill();
    auto done = std::async(std::launch::async, [] {
        guardian::Beat(true);
        guardian::ShutDown();
    });
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    link.Drain();  // frees a writer that waited, so that the test can end
    done.wait();
    EXPECT_TRUE(returned) << "a line waited for the guardian";
    EXPECT_EXIT(
        {
            link.CloseReader();
            guardian::Beat(true);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GuardianLink, BeatsInPausesAndMessageBoxesButNotWhileTheThreadIsHeld) {
    EnsureApplication();
    GuardianPipe link;
    guardian::Connect();
    bool hvOn = false;
    QObject owner;
    guardian::StartHeartbeat(&owner, [&hvOn] { return hvOn; });
    EXPECT_EQ(link.Drain(), "beat 0\n");

    hvOn = true;
    platform::Pause(1100);
    EXPECT_GE(Count(link.Drain(), "beat 1"), 3u) << "no heartbeat during a pause";

    QTimer::singleShot(1100, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w))
                box->done(QMessageBox::Ok);
    });
    platform::MessageBox("Please shut down high voltage before exiting dialog", platform::MB_OK);
    EXPECT_GE(Count(link.Drain(), "beat 1"), 3u) << "no heartbeat while a message box was open";

    // A handler that holds the thread: the silence is what the guardian counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(link.Drain(), "");
}

}  // namespace
