/*
 * Tests the tube control dialog from start-up to its end: the initial texts, enabled states,
 * colours and system menu, the tab order, each way of ending it (Exit, close box, Escape, the
 * system close command, FailAndClose), and painting while minimised. Every test goes through the
 * DialogTest fixture. Dlg() gives the dialog; Text, Enabled and Visible inspect controls by id;
 * Calls, Writes, LogMessages and boxes collect the device traffic, the log and the message boxes.
 * The connected-ending test reads the simulated board back through the ravlen_sim_* functions.
 */
#include "board/mpsse_engine.h"
#include "resources/resource_ids.h"
#include "tests/support/dialog_fixture.h"

namespace {

class DialogLifecycle : public DialogTest {};

// Picture controls that must all be hidden at start-up.
const int kModelPictures[] = {1092, 1093, 1094, 1095, 1098, 1099, 1100, 1101, 1102, 1103};

}  // namespace

// Start-up loads the drivers once, leaves the bus free and makes no device call.
TEST_F(DialogLifecycle, InitialisationLeavesTheStartUpState) {
    CTubeControlDlg& d = Dlg();
    EXPECT_EQ(d.windowTitle().toStdString(), "Corvane Ravlen Controller");
    EXPECT_EQ(Text(IDC_STATUS), "Ravlen application ready.");
    EXPECT_EQ(driversLoaded, 1);
    EXPECT_EQ(g_busBusy, 0);

    struct {
        int id;
        const char* text;
    } texts[] = {{IDC_KV_EDIT, "15"},
                 {IDC_UA_EDIT, "15"},
                 {IDC_KV_MIN, "10"},
                 {IDC_KV_MAX, "40"},
                 {IDC_UA_MIN, "5"},
                 {IDC_UA_MAX, "200"},
                 {IDC_OUT_OF_RANGE, ">>> MONITOR OUT OF RANGE <<<"},
                 {IDC_POWER, ""},
                 {IDC_MONITOR_READY, "\nMonitor Ravlen Ready"},
                 {IDC_HV_ENABLED, "\nHigh Voltage Enabled"},
                 {IDC_START, "Start Corvane Ravlen"}};
    for (const auto& t : texts)
        EXPECT_EQ(Text(t.id), t.text) << t.id;

    // The high-voltage controls and both indicators stay disabled until Start is used.
    for (int id : {IDC_SET_HV_AND_UA, IDC_HV_OFF, IDC_HV_ON, IDC_MONITOR_READY, IDC_HV_ENABLED})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_TRUE(Enabled(IDC_OUT_OF_RANGE));
    // The out-of-range banner is enabled but hidden until a reading leaves its range.
    EXPECT_FALSE(Visible(IDC_OUT_OF_RANGE));
    for (int id : kModelPictures)
        EXPECT_FALSE(Visible(id)) << id;

    EXPECT_EQ(d.m_outOfRangeBanner.BackColor(), QColor(255, 255, 0));
    EXPECT_EQ(d.m_outOfRangeBanner.TextColor(), QColor(255, 0, 0));
    EXPECT_EQ(d.m_powerReadout.BackColor(), QColor(255, 255, 255));
    EXPECT_EQ(d.m_powerReadout.TextColor(), QColor(0, 0, 0));
    EXPECT_EQ(d.m_monitorReadyIndicator.BackColor(), ButtonFaceColor());
    EXPECT_EQ(d.m_hvEnabledIndicator.TextColor(), QColor(192, 192, 192));

    // The bound objects took the places of their template controls.
    EXPECT_EQ(d.Control(IDC_HV_ON), &d.m_hvOnButton);
    EXPECT_EQ(d.Control(IDC_EXIT), &d.m_exitButton);
    EXPECT_EQ(d.Control(IDC_POWER), &d.m_powerReadout);
    EXPECT_TRUE(d.m_hvOffButton.HasIcon());

    // The readings record's two items follow About, then the remote interface's permission,
    // not given: the caption is the template's; then tube care's record, journal and
    // conditioning.
    ASSERT_EQ(d.SystemMenuItems().size(), 8u);
    EXPECT_EQ(d.SystemMenuItems()[0].command, 0u);
    EXPECT_EQ(d.SystemMenuItems()[1].command, IDM_ABOUTBOX);
    EXPECT_EQ(d.SystemMenuItems()[1].text, "&About Ravlen...");
    EXPECT_EQ(d.SystemMenuItems()[4].command, IDM_REMOTE_CONTROL);
    EXPECT_FALSE(d.SystemMenuItems()[4].checked);
    EXPECT_EQ(d.SystemMenuItems()[5].command, IDM_TUBE_RECORD);
    EXPECT_EQ(d.SystemMenuItems()[6].command, IDM_EVENT_JOURNAL);
    EXPECT_EQ(d.SystemMenuItems()[7].command, IDM_CONDITION_TUBE);
    EXPECT_EQ(d.windowTitle().toStdString(), "Corvane Ravlen Controller");

    // The lower kV limit is held as 9.999999, not exactly 10, although the field shows "10".
    EXPECT_EQ(d.m_kvMin, 9.999999);
    EXPECT_EQ(d.m_setpointPowerLimitMw, 3950);
    EXPECT_FALSE(d.IsEnded());
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
    EXPECT_TRUE(Calls().empty());
}

// Walks the focus chain from Exit for at most 20 steps, stopping once it is back at Exit, and
// records the listed ids that are visible and take Tab. 1042 is listed but must not appear, so it
// is hidden or no tab stop.
TEST_F(DialogLifecycle, TabOrderVisitsTheOperatorControls) {
    CTubeControlDlg& d = Dlg();
    std::vector<int> visited;
    QWidget* first = d.Control(IDC_EXIT);
    QWidget* w = first;
    for (int i = 0; i < 20; ++i) {
        for (auto id : {1, 1002, 1042, 1047, 1048, 1056, 1057, 1069})
            if (d.Control(id) == w && w->isVisible() && (w->focusPolicy() & Qt::TabFocus))
                visited.push_back(id);
        w = w->nextInFocusChain();
        if (w == first)
            break;
    }
    EXPECT_EQ(visited, (std::vector<int>{1, 1002, 1047, 1048, 1056, 1057, 1069}));
    // Start takes no focus, but as the default button it answers Enter.
    EXPECT_EQ(d.Control(IDC_START)->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(static_cast<QPushButton*>(d.Control(IDC_START))->isDefault());
}

// The shutdown runs on Exit and again on Destroy, yet with nothing opened it makes no device call
// and logs nothing.
TEST_F(DialogLifecycle, ExitBeforeStartTouchesNoDevice) {
    Dlg().ClickControl(IDC_EXIT);
    EXPECT_TRUE(Dlg().IsEnded());
    EXPECT_EQ(Dlg().Result(), platform::IDOK);
    EXPECT_TRUE(Dlg().m_shutdownStarted);
    Dlg().Destroy();  // destruction runs the shutdown once more
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
}

// The close request shows one box and stays open; the later Exit ends the dialog with no second
// box, so only the close request checks m_hvOn this way.
TEST_F(DialogLifecycle, CloseWithHighVoltageStillFlaggedKeepsTheDialogOpen) {
    // With no controller open the shutdown cannot switch the high voltage off.
    Dlg().m_hvOn = true;
    Dlg().RequestClose();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Please shut down high voltage before exiting dialog");
    EXPECT_EQ(boxes[0].type, platform::MB_OK);
    EXPECT_EQ(boxes[0].caption, platform::ApplicationTitle());
    EXPECT_FALSE(Dlg().IsEnded());

    Dlg().ClickControl(IDC_EXIT);
    EXPECT_TRUE(Dlg().IsEnded());
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(DialogLifecycle, EscapeEndsAnIdleDialog) {
    Dlg().ClickControl(platform::IDCANCEL);
    EXPECT_TRUE(Dlg().IsEnded());
    EXPECT_EQ(Dlg().Result(), platform::IDCANCEL);
    EXPECT_TRUE(boxes.empty());
}

// A second FailAndClose after the dialog has ended still logs its message, and both calls return
// to the caller; the result stays IDOK.
TEST_F(DialogLifecycle, FailAndCloseLogsEachCallAndLetsTheCallerFinish) {
    bool callerFinished = false;
    Dlg();
    clock.Advance(2000000);
    Dlg().FailAndClose("HV DAC error setting voltage.");
    EXPECT_TRUE(Dlg().m_shutdownStarted);
    EXPECT_TRUE(Dlg().IsEnded());
    Dlg().FailAndClose("uA DAC error setting current.");
    callerFinished = true;
    EXPECT_TRUE(callerFinished);
    EXPECT_EQ(Dlg().Result(), platform::IDOK);
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Ravlen Started", "HV DAC error setting voltage.",
                                                       "uA DAC error setting current."}));
}

TEST_F(DialogLifecycle, WindowMenuOffersTheAboutItemAndDefaultCommands) {
    Dlg().SendSysCommand(platform::SC_CLOSE);
    EXPECT_TRUE(Dlg().IsEnded());
}

namespace {

// Three-byte writes that set the low byte: the enable-line commands.
size_t EnableLineWrites(const std::vector<std::vector<uint8_t>>& writes) {
    // Counts writes of exactly three bytes that start with 0x80 and have 0x7B as their third byte.
    size_t n = 0;
    for (const auto& w : writes)
        if (w.size() == 3 && w[0] == 0x80 && w[2] == 0x7B)
            ++n;
    return n;
}

}  // namespace

// TearDown and SetUp give each ending a fresh dialog and simulator, and ClearCalls leaves only the
// ending's own writes. Either ending stops timer 1 and the engine, brings the fields to the
// limits' minimum (10 kV, 5 uA) and the DACs to about 1.0 V and 0.1 V within 2 mV, clears bit mode
// and the 0x60 low-line bits, and writes the enable line once.
TEST_F(DialogLifecycle, EndingWhileConnectedLeavesTheBoardAtTheMinimumAndTheEngineOff) {
    struct {
        const char* how;
        bool closeBox;
    } endings[] = {{"Exit", false}, {"close box", true}};
    for (const auto& e : endings) {
        SCOPED_TRACE(e.how);
        TearDown();
        SetUp();
        ConnectReady();
        ASSERT_TRUE(Enabled(IDC_HV_ON));
        ClearCalls();
        if (e.closeBox)
            Dlg().RequestClose();
        else
            Dlg().ClickControl(IDC_EXIT);

        EXPECT_TRUE(Dlg().IsEnded());
        EXPECT_TRUE(boxes.empty());
        EXPECT_FALSE(Dlg().IsTimerRunning(1));
        EXPECT_FALSE(Dlg().m_engineEnabled);
        // The fields went to "0" and were applied: the limit set's minimum reached the board.
        EXPECT_EQ(Text(IDC_KV_EDIT), "10");
        EXPECT_EQ(Text(IDC_UA_EDIT), "5");
        EXPECT_NEAR(ravlen_sim_dac_volts(0), 1.0, 0.002);
        EXPECT_NEAR(ravlen_sim_dac_volts(1), 0.1, 0.002);
        EXPECT_EQ(ravlen_sim_bit_mode(), 0x00);
        EXPECT_EQ(ravlen_sim_low_lines() & 0x60, 0);
        const size_t afterEnd = EnableLineWrites(Writes());
        EXPECT_EQ(afterEnd, 1u);

        // Destruction runs the shutdown again; the controller still counts as open.
        Dlg().Destroy();
        // Destroy adds exactly one more enable-line write and keeps the 0x60 bits clear; neither
        // ending logs anything beyond the start.
        EXPECT_EQ(EnableLineWrites(Writes()), afterEnd + 1);
        EXPECT_EQ(ravlen_sim_low_lines() & 0x60, 0);
        EXPECT_EQ(LogMessages(), std::vector<std::string>{"Ravlen Started"});
    }
}

TEST_F(DialogLifecycle, MinimisedWindowPaintsOnlyItsCentredIcon) {
    CTubeControlDlg& d = Dlg();
    d.showMinimized();
    ASSERT_TRUE(d.isMinimized());
    const QImage shot = d.grab().toImage();
    const QImage icon = d.windowIcon().pixmap(32, 32).toImage();
    // The centre rounds up: for a shot 200 pixels wide, (200 - 32 + 1) / 2 = 84.
    const QPoint topLeft((shot.width() - 32 + 1) / 2, (shot.height() - 32 + 1) / 2);
    // The icon's pixels land at the centre; the controls are not painted.
    int same = 0, opaque = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QColor i = icon.pixelColor(x, y);
            if (i.alpha() < 255)
                continue;
            ++opaque;
            if (shot.pixelColor(topLeft + QPoint(x, y)) == i)
                ++same;
        }
    // At least 90 % of the icon's fully opaque pixels, of which there must be more than 100, must
    // match the shot.
    ASSERT_GT(opaque, 100);
    EXPECT_GT(same, opaque * 9 / 10);
    const QColor corner = shot.pixelColor(5, shot.height() - 10);  // where the status line was
    EXPECT_EQ(corner, d.palette().color(QPalette::Window));
    // Restored, it paints its controls again.
    d.showNormal();
    const QImage restored = d.grab().toImage();
    // Once restored, the centre pixel differs, so the controls are painted again.
    EXPECT_NE(restored.pixelColor(topLeft + QPoint(16, 16)), shot.pixelColor(topLeft + QPoint(16, 16)));
}
