// The record's file when it is not what it should be: damaged, a named pipe, on a disk that is
// full or stops answering. The tube and the ticks go on as if there were no record at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <QElapsedTimer>

#include <filesystem>

#include "platform/output_file.h"
#include "tests/care/care_fixture.h"

namespace {

namespace fs = std::filesystem;

// The files in the data folder besides the record itself.
std::vector<std::string> SetAside(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos)
            names.push_back(entry.path().string());
    return names;
}

// A record that an older version kept under the number without its leading zeros is the
// same tube's: its hours go on counting, and from the next save on under the eight digits
// that the window, the journal and the remote interface show. A file under the long name
// wins over one under the short.
TEST_F(CareTest, ARecordUnderTheShortSerialIsFoundAndSavedUnderTheLongOne) {
    ConnectReady();
    Settle();
    const std::string serial = Serial();
    ASSERT_EQ(serial, "00012345");
    RestartDialog();
    fs::remove(RecordPath());
    care::TubeRecord old;
    old.serial = "12345";
    old.hvOnSeconds = 7200;
    old.switchings = 40;
    old.lastHvOff = "2026-03-01T10:00:00+01:00";
    fs::create_directories(Folder());
    const std::string shortPath = Folder() + "/" + care::TubeRecordFileName("12345");
    WriteWholeFile(shortPath, care::FormatTubeRecord(old));

    ConnectReady();
    Settle();
    EXPECT_EQ(Care().Record().serial, "00012345");
    EXPECT_EQ(Care().Record().switchings, 40u) << "the short-named record was not read";
    EXPECT_TRUE(MessageShown().empty()) << MessageShown();
    OnFor(2);
    Settle();
    const care::TubeRecord saved = FileRecord();
    EXPECT_EQ(saved.serial, "00012345");
    EXPECT_EQ(saved.switchings, 41u);
    EXPECT_GE(saved.hvOnSeconds, 7202u);
    EXPECT_TRUE(SetAside(Folder()).empty());

    // Both there: the long one is this program's own.
    RestartDialog();
    ConnectReady();
    Settle();
    EXPECT_EQ(Care().Record().switchings, 41u);
}

TEST_F(CareTest, ADamagedRecordIsKeptAsideReportedOnceAndANewOneStarted) {
    const struct {
        const char* what;
        std::string text;  // empty: a named pipe
        const char* reason;
    } cases[] = {
        {"garbage", "\x01\x02 not a record\n", "it does not begin as a tube record of this program"},
        {"cut short", "RavlenCtrl tube record 1\nserial=", "its last line is cut short"},
        {"named pipe", "", "it is a named pipe, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RestartDialog();
        // The serial number is known once connected; the file goes in before the record is read.
        ConnectReady();
        const std::string serial = Serial();
        // The run before has read and saved its record by now.
        RestartDialog();
        Settle();
        const std::string path = Folder() + "/" + care::TubeRecordFileName(serial);
        fs::create_directories(Folder());
        fs::remove(path);
        for (const std::string& old : SetAside(Folder()))
            fs::remove(old);
        if (c.text.empty())
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else
            WriteWholeFile(path, c.text);

        ConnectReady();
        ASSERT_EQ(Serial(), serial);
        Settle();
        const std::vector<std::string> aside = SetAside(Folder());
        ASSERT_EQ(aside.size(), 1u);
        const std::string expected = "The tube record " + RecordPath() + " could not be read (" + c.reason +
                                     "); it was kept as " + aside[0] + " and a new record was started.";
        EXPECT_EQ(MessageShown(), expected);
        if (c.text.empty())
            EXPECT_TRUE(fs::is_fifo(aside[0]));
        else
            EXPECT_EQ(ReadWholeFile(aside[0]), c.text);

        // The new record counts from nothing, and the message is not repeated.
        OnFor(20);
        Tick(5);
        const care::TubeRecord file = FileRecord();
        EXPECT_EQ(file.switchings, 1u);
        EXPECT_NEAR(static_cast<double>(file.hvOnSeconds), 21, 2.0);
        EXPECT_EQ(Care().LastMessage().toStdString(), expected);
        EXPECT_EQ(SetAside(Folder()).size(), 1u);
    }
}

// The data folder on a file system that stops answering.
class StuckDisk : public CareTest {
protected:
    void Hold() { m_held.Hold(); }
    void Release() { m_held.Release(); }
    void TearDown() override {
        Release();
        CareTest::TearDown();
    }

private:
    HeldFileSystem m_held;
};

TEST_F(StuckDisk, HoldsUpNoTickAndTheRecordCatchesUpAfterwards) {
    ConnectReady();
    uint64_t onUs = OnFor(10);
    const care::TubeRecord before = FileRecord();
    Hold();
    QElapsedTimer elapsed;
    elapsed.start();
    // Ten minutes of ticks and two switchings, none of them waiting for the disk.
    onUs += OnFor(290);
    Tick(10);
    onUs += OnFor(300);
    EXPECT_LT(elapsed.elapsed(), 20000) << "the dialog's thread waited for the disk";
    EXPECT_FALSE(Dlg().m_hvOn);
    care::TubeRecord held;
    std::string reason;
    EXPECT_TRUE(care::ParseTubeRecord(ReadWholeFile(RecordPath()), Serial(), held, reason)) << reason;
    EXPECT_EQ(held, before) << "written while the disk was held";
    EXPECT_EQ(Care().Record().switchings, 3u);

    Release();
    const care::TubeRecord after = FileRecord();
    EXPECT_EQ(after.switchings, 3u);
    EXPECT_NEAR(static_cast<double>(after.hvOnSeconds), onUs / 1e6, 3.0);
}

TEST_F(StuckDisk, ARecordNotYetReadIsReadOnceTheDiskAnswersAndNothingCountedIsLost) {
    ConnectReady();
    const uint64_t first = OnFor(30);
    Settle();
    RestartDialog();
    Hold();
    ConnectReady();
    const uint64_t second = OnFor(40);
    EXPECT_FALSE(Care().RecordRead());
    Release();
    const care::TubeRecord after = FileRecord();
    EXPECT_TRUE(Care().RecordRead());
    EXPECT_EQ(after.switchings, 2u);
    EXPECT_NEAR(static_cast<double>(after.hvOnSeconds), (first + second) / 1e6, 3.0);
}

TEST_F(CareTest, AFullDiskIsReportedOnceAndTheMeterSavesOnceThereIsRoomAgain) {
    ConnectReady();
    uint64_t onUs = OnFor(10);
    FileRecord();
    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    // The largest file the process may write stands in for a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit full = unlimited;
    full.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &full);
    onUs += OnFor(100);
    onUs += OnFor(5);
    const std::string message = MessageShown();
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(message, "The tube record could not be saved to " + RecordPath() +
                           " (File too large). The hour meter goes on counting and saves again with the next "
                           "change.");
    // Nothing half-written was left in the record's place.
    EXPECT_EQ(FileRecord().switchings, 1u);
    EXPECT_TRUE(Enabled(IDC_HV_ON));

    onUs += OnFor(7);
    const care::TubeRecord after = FileRecord();
    EXPECT_EQ(after.switchings, 4u);
    EXPECT_NEAR(static_cast<double>(after.hvOnSeconds), onUs / 1e6, 4.0);
}

}  // namespace
