#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <cstdlib>

#include "tests/record/record_fixture.h"
#include "ui/readings_chart.h"

namespace {

// A screen with room for several windows beside the main one, before the application is
// made: on the default small screen every window falls back to the same place however many
// are open, and a window pushed aside could not show.
const bool kLargeScreen = setenv("QT_QPA_PLATFORM", "offscreen:configfile=" RAVLEN_LARGE_SCREEN, 1) == 0;

using SettlingWindowTest = RecordTest;

QWidget* OpenWindow(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title)
            return w;
    return nullptr;
}

// A window placed beside one that is still settling on the screen leaves that one where and
// as large as it was put: the settling one does not make way for the newcomer, which has
// already made way for it.
TEST_F(SettlingWindowTest, AWindowOpenedWhileAnotherSettlesLeavesItWhereItStands) {
    ASSERT_TRUE(kLargeScreen);
    ConnectReady();
    Dlg().SendSysCommand(IDM_READINGS_CHART);
    ReadingsChart* chart = Keeper().Chart();
    ASSERT_NE(chart, nullptr);
    QApplication::processEvents();
    const QRect placed = chart->frameGeometry();
    Dlg().SendSysCommand(IDM_EVENT_JOURNAL);
    QWidget* journal = OpenWindow(QStringLiteral("Event Journal"));
    ASSERT_NE(journal, nullptr);
    EXPECT_FALSE(journal->frameGeometry().intersects(placed));
    // Past the second in which a window is placed again once it is on the screen.
    const QDeadlineTimer settled(1600);
    while (!settled.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(chart->frameGeometry(), placed);
    EXPECT_FALSE(journal->frameGeometry().intersects(chart->frameGeometry()));
    journal->close();
    chart->close();
}

}  // namespace
