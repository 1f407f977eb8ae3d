// The program's notice line on standard error, which is written on the dialog's thread:
// standard error may be a pipe that is full or has lost its reader, and neither may hold
// up or end the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/system.h"
#include "tests/support/test_common.h"

namespace {

// Standard error goes into a fresh pipe for the life of the object.
class StderrPipe {
public:
    StderrPipe() {
        EXPECT_EQ(pipe(m_fds), 0);
        m_saved = dup(STDERR_FILENO);
        dup2(m_fds[1], STDERR_FILENO);
    }
    ~StderrPipe() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        close(m_fds[1]);
        if (m_fds[0] >= 0)
            close(m_fds[0]);
    }
    void Fill() { FillPipe(m_fds[1]); }
    std::string Drain() { return DrainPipe(m_fds[0]); }
    void CloseReader() {
        close(m_fds[0]);
        m_fds[0] = -1;
    }

private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
};

TEST(NoticeLine, GoesOutWholeWhereThereIsRoom) {
    StderrPipe err;
    platform::WriteNoticeLine("RavlenCtrl: D2XX library /opt/x/libftd2xx.so");
    EXPECT_EQ(err.Drain(), "RavlenCtrl: D2XX library /opt/x/libftd2xx.so\n");
}

TEST(NoticeLine, IsDroppedRatherThanWaitingOnAFullPipe) {
    StderrPipe err;
    err.Fill();
    auto done = std::async(std::launch::async, [] { platform::WriteNoticeLine("RavlenCtrl: a line"); });
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const std::string text = err.Drain();  // frees a writer that waited, so the test can end
    done.wait();
    EXPECT_TRUE(returned) << "the line waited for a reader";
    EXPECT_EQ(text.find("RavlenCtrl"), std::string::npos);
}

TEST(NoticeLine, SurvivesAPipeWithoutReader) {
    EXPECT_EXIT(
        {
            StderrPipe err;
            err.CloseReader();
            platform::WriteNoticeLine("RavlenCtrl: a line");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
