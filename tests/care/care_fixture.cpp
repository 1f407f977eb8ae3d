/*
 * Test fixture for tube care, built on the control fixture and its simulated board, virtual clock
 * and dialog. Each test runs in a fixed daylight-saving time zone. Files are written on the
 * store's own thread, so tests call Settle to wait for that work and deliver its reports before
 * reading results. OnFor and EndFromOutside drive whole sessions: a timed HV run, or an outside
 * end followed by a dialog restart.
 */
#include "tests/care/care_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/file_worker.h"
#include "platform/termination.h"

void CareTest::SetUp() {
    ControlTest::SetUp();
    // A zone with daylight saving: the virtual date lies in its winter time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset rereads TZ at once, so every local time the test computes afterwards uses this zone.
    tzset();
}

void CareTest::TearDown() {
    ControlTest::TearDown();
    // The test fails if the store's thread still holds unwritten work when the test ends.
    EXPECT_TRUE(platform::FinishFileWork(5000));
}

void CareTest::Settle() {
    EXPECT_TRUE(platform::FinishFileWork(5000)) << "the store did not finish";
    QCoreApplication::sendPostedEvents();
    // What the news asked for may have handed over a save of its own.
    EXPECT_TRUE(platform::FinishFileWork(5000)) << "the store did not finish";
    QCoreApplication::sendPostedEvents();
}

care::TubeRecord CareTest::FileRecord() {
    Settle();
    care::TubeRecord r;
    std::string reason;
    EXPECT_TRUE(care::ParseTubeRecord(ReadWholeFile(RecordPath()), Serial(), r, reason))
        << RecordPath() << ": " << reason;
    return r;
}

uint64_t CareTest::OnFor(int ticks) {
    SetEdits("30", "100");
    // Both stamps come from the virtual clock, so the returned span is exact and does not depend
    // on how fast the test runs.
    const uint64_t on = clock.NowUs();
    Dlg().ClickControl(IDC_HV_ON);
    EXPECT_TRUE(Dlg().m_hvOn);
    Tick(ticks);
    const uint64_t off = clock.NowUs();
    Dlg().ClickControl(IDC_HV_OFF);
    EXPECT_FALSE(Dlg().m_hvOn);
    return off - on;
}

std::string CareTest::MessageShown() {
    Settle();
    QMessageBox* box = Windows().MessageBoxShown();
    // An empty string covers both no box and a box that was created but is hidden.
    return box && box->isVisible() ? box->text().toStdString() : std::string();
}

std::string CareTest::EndFromOutside() {
    const std::string journal = Folder() + "/journal-2026-03.txt";
    platform::RequestTermination(SIGTERM);
    QElapsedTimer t;
    t.start();
    // This limit is real time, not virtual: events are processed in 20 ms slices for up to two
    // seconds.
    while (!Dlg().IsEnded() && t.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(Dlg().IsEnded());
    // The dialog must leave bits 0x60 of the low lines clear and the supply off once it has ended.
    EXPECT_EQ(ravlen_sim_low_lines() & 0x60, 0) << "the enables are up";
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    RestartDialog();
    Settle();
    return ReadWholeFile(journal);
}
