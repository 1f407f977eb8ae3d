/*
 * Checks that four windows each open clear of the main window's HV OFF button: the recording
 * chooser, the message box for a failed recording, the chart, and the chart's PNG chooser. The
 * main window is moved in turn to the centre, the top-right corner and the bottom-left corner of
 * the screen. Each window's frame is checked once when it is shown and again after several event
 * passes, when the window system may have moved it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <string>

#include "tests/record/record_fixture.h"
#include "ui/file_chooser.h"
#include "ui/readings_chart.h"
#include "ui/window_placement.h"

namespace {

using WindowsClearTest = RecordTest;

// The first visible file dialog among the top-level windows, or null when none is open.
QFileDialog* OpenFileDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// Each of the record's windows, as the desktop opens them, wherever the main window stands on
// the (small) screen: first where the program puts it, then after the window system has had
// its say.
TEST_F(WindowsClearTest, TheRecordsWindowsOpenClearOfHvOffWhereverTheMainWindowStands) {
    SetFileChooser(nullptr);
    ConnectReady();
    const QRect room = Dlg().screen()->availableGeometry();
    const QSize main = Dlg().frameGeometry().size();
    // QRect::right() is left + width - 1, hence the + 1: in a room from 0 to 1023, a 528-wide
    // frame goes to x 496.
    const QPoint places[] = {{(room.width() - main.width()) / 2, (room.height() - main.height()) / 2},
                             {room.right() + 1 - main.width(), 0},
                             {0, room.bottom() + 1 - main.height()}};
    for (const QPoint& at : places) {
        Dlg().move(at);
        QApplication::processEvents();
        // Taken anew at each place, since the button moves with the main window.
        const QRect button = SceneOf(Dlg()).keepClear;
        SCOPED_TRACE("main window at " + std::to_string(at.x()) + "," + std::to_string(at.y()));
        auto expectClear = [&](QWidget* window, const char* what) {
            ASSERT_NE(window, nullptr) << what;
            EXPECT_TRUE(window->isVisible()) << what;
            EXPECT_FALSE(window->frameGeometry().intersects(button)) << what << " when shown";
            for (int i = 0; i < 5; ++i)
                QApplication::processEvents();
            EXPECT_FALSE(window->frameGeometry().intersects(button)) << what << " once settled";
        };

        Dlg().SendSysCommand(IDM_RECORD_READINGS);
        QFileDialog* chooser = OpenFileDialog();
        expectClear(chooser, "record chooser");
        chooser->close();

        // A target in a missing folder makes the writer fail and show a message box.
        Keeper().StartRecording("no/such/folder/r.csv");
        Settle();  // the writer finds the folder missing and says so
        expectClear(Keeper().MessageBoxShown(), "message");
        Keeper().MessageBoxShown()->close();

        Dlg().SendSysCommand(IDM_READINGS_CHART);
        ReadingsChart* chart = Keeper().Chart();
        expectClear(chart, "chart");
        for (QPushButton* b : chart->findChildren<QPushButton*>())
            if (b->text() == "Save as PNG...")
                b->click();
        chooser = OpenFileDialog();
        expectClear(chooser, "PNG chooser");
        chooser->close();
        chart->close();
    }
}

}  // namespace
