// The main dialog's lifecycle: construction, initialisation, the three endings, the safe
// shutdown and the single failure path.
#include "app/tube_control_dlg.h"

#include <QPainter>
#include <QStyle>

#include "board/mpsse_engine.h"
#include "care/conditioning_runner.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "platform/clock.h"
#include "platform/guardian_link.h"
#include "platform/termination.h"
#include "remote/remote_control.h"
#include "resources/resource_ids.h"
#include "ui/about_dlg.h"
#include "ui/care_windows.h"
#include "ui/readings_keeper.h"

namespace {

// The dialog whose board the exit hook switches off.
CTubeControlDlg* g_boardOwner = nullptr;

void SwitchOffBoardAtExit() {
    // Told only when the board took the switch-off; else the guardian tries again.
    if (g_boardOwner && g_boardOwner->SwitchOffAtExit())
        platform::guardian::ShutDown();
}

}  // namespace

CTubeControlDlg::CTubeControlDlg() : platform::DialogWindow(MainDialogTemplate()) {
    m_hIcon = platform::LoadIconResource(IDR_MAINFRAME);
    // HV OFF pressed while a sequence runs is the stop, which cuts the sequence short.
    SetStopControl(IDC_HV_OFF);
    // Every member starts at the value its declaration gives.
}

CTubeControlDlg::~CTubeControlDlg() {
    // Tube care goes before the remote interface: its journal is no longer there to write to.
    if (m_remote)
        m_remote->SetJournal({});
    if (g_boardOwner == this) {
        g_boardOwner = nullptr;
        platform::SetExitHook(nullptr);
    }
}

bool CTubeControlDlg::RemoteActing() const {
    return m_remote && m_remote->Acting();
}

std::optional<ReadingsShown> CTubeControlDlg::Readings() const {
    if (!m_readings)
        return std::nullopt;
    return ReadingsShown{m_readings->IsRecording(), m_readings->RecordPath(), m_readings->LastMessage()};
}

void CTubeControlDlg::DoDataExchange(platform::DataExchange& dx) {
    dx.Text(IDC_STATUS, m_statusText);
    dx.Text(IDC_PORT_TEXT, m_portText);
    dx.Control(IDC_MONITOR_READY, m_monitorReadyIndicator);
    dx.Control(IDC_HV_ENABLED, m_hvEnabledIndicator);
    dx.Control(IDC_HV_ON, m_hvOnButton);
    dx.Control(IDC_HV_OFF, m_hvOffButton);
    dx.Control(IDC_EXIT, m_exitButton);
    dx.Control(IDC_OUT_OF_RANGE, m_outOfRangeBanner);
    dx.Control(IDC_POWER, m_powerReadout);
}

bool CTubeControlDlg::OnInitDialog() {
    platform::DialogWindow::OnInitDialog();

    m_hvOffButton.LoadButtonIcon(IDI_STOP, 32, 32);
    m_hvOnButton.LoadButtonIcon(IDI_XRAY, 32, 32);
    m_exitButton.LoadButtonIcon(IDI_EXIT, 32, 32);

    for (int i = 0; i < 7; ++i) {
        kvHistory[i] = 0.0;
        uaHistory[i] = 0.0;
    }
    averageRestart = true;
    m_trimWrite = 0;

    const std::string about = platform::LoadStringResource(IDS_ABOUTBOX);
    if (HasSystemMenu() && !about.empty()) {
        AppendSystemMenuSeparator();
        AppendSystemMenuItem(IDM_ABOUTBOX, about);
    }
    m_readings = std::make_unique<ReadingsKeeper>(*this);
    m_remote = std::make_unique<RemoteControl>(*this);
    m_care = std::make_unique<TubeCare>(*this);
    m_careWindows = std::make_unique<CareWindows>(*this, *m_care);
    // Who gave the remote interface's key, who gave a wrong one, a port open to the network
    // go to tube care's journal. And what its clients ask about a run or an exposure follows
    // it as it begins and ends.
    if (RemoteControl* remote = m_remote.get()) {
        TubeCare* tubeCare = m_care.get();
        remote->SetJournal(
            [tubeCare](care::Source source, const std::string& text) { tubeCare->Note(source, text); });
        connect(&tubeCare->Conditioning(), &ConditioningRunner::Changed, remote,
                [remote] { remote->Republish(); });
        connect(tubeCare->Exposure(), &TimedExposure::Changed, remote, [remote] { remote->Republish(); });
        connect(tubeCare, &TubeCare::ProfilesRead, remote, [remote] { remote->Republish(); });
    }
    m_tickObservers = {m_readings.get(), m_remote.get(), m_care.get()};

    m_hvOn = false;
    m_newGeneration = false;
    SetLargeAndSmallIcon(m_hIcon);

    lastHvOnShown = false;
    lastMonitorReadyBit = false;
    lastInterlockClosed = false;
    restoredCountdown = kRestoredCountdownTicks;
    hvOnReleased = false;
    activeTileBack = QColor(RGB(255, 0, 0));
    idleTileBack = ButtonFaceColor();
    activeTileText = QColor(RGB(0, 0, 127));
    idleTileText = QColor(RGB(192, 192, 192));

    StartActivityLog();

    SetDlgItemText(IDC_MONITOR_READY, "\nMonitor Ravlen Ready");
    m_monitorReadyIndicator.SetBackColor(idleTileBack);
    m_monitorReadyIndicator.SetTextColor(idleTileText);
    EnableControl(IDC_MONITOR_READY, false);

    SetDlgItemText(IDC_HV_ENABLED, "\nHigh Voltage Enabled");
    m_hvEnabledIndicator.SetBackColor(idleTileBack);
    m_hvEnabledIndicator.SetTextColor(idleTileText);
    EnableControl(IDC_HV_ENABLED, false);

    SetDlgItemText(IDC_OUT_OF_RANGE, ">>> MONITOR OUT OF RANGE <<<");
    m_outOfRangeBanner.SetBackColor(QColor(RGB(255, 255, 0)));
    m_outOfRangeBanner.SetTextColor(QColor(RGB(255, 0, 0)));
    EnableControl(IDC_OUT_OF_RANGE, true);
    ShowControl(IDC_OUT_OF_RANGE, false);

    SetDlgItemText(IDC_POWER, "");
    m_powerReadout.SetTextColor(QColor(RGB(0, 0, 0)));
    m_powerReadout.SetBackColor(QColor(RGB(255, 255, 255)));

    driversLoaded = 1;
    if (LoadD2xxBinding() != 0) {
        driversLoaded = 0;
        m_statusText = "Drivers not loaded, please install Ravlen drivers.";
        UpdateData(false);
        return true;
    }
    // Registered once the library is loaded, so that the hook runs at exit before the
    // library's own clean-up does.
    g_boardOwner = this;
    platform::SetExitHook(SwitchOffBoardAtExit);
    // From the dialog's thread, so that the guardian sees this thread hang.
    platform::guardian::StartHeartbeat(this, [this] { return m_hvEnables == HvEnables::MayBeOn; });
    m_statusText = "Ravlen application ready.";
    SetDlgItemText(IDC_KV_EDIT, "0");
    SetDlgItemText(IDC_UA_EDIT, "0");
    EnableControl(IDC_SET_HV_AND_UA, false);
    EnableControl(IDC_HV_OFF, false);
    EnableControl(IDC_HV_ON, false);
    ApplyLimitSet(LimitSet::Kv40W4);
    HideModelPictures();
    UpdateData(false);
    RepaintNow();
    g_busBusy = 0;
    return true;
}

void CTubeControlDlg::OnOK() {
    if (!m_shutdownStarted)
        SafeShutdown();
    BaseOnOK();
}

void CTubeControlDlg::OnCancel() {
    if (!m_shutdownStarted)
        SafeShutdown();
    if (m_hvOn) {
        platform::MessageBox("Please shut down high voltage before exiting dialog", platform::MB_OK);
        return;
    }
    DestroyWindow();
}

void CTubeControlDlg::OnClose() {
    OnCancel();
}

void CTubeControlDlg::OnTerminate() {
    // Asked to end from outside (a signal, the desktop session ending): the shutdown of Exit.
    // Unlike the close box, it does not stay open for an operator who is not there.
    OnOK();
}

void CTubeControlDlg::OnDestroy() {
    platform::DialogWindow::OnDestroy();
    SafeShutdown();
}

void CTubeControlDlg::OnCommand(int id) {
    switch (id) {
        case IDC_START:
            StartConnection();
            break;
        case IDC_SET_HV:
            OnSetHighVoltage();
            break;
        case IDC_SET_UA:
            OnSetCurrent();
            break;
        case IDC_SET_HV_AND_UA:
            OnSetHighVoltageAndCurrent();
            break;
        case IDC_HV_ON:
            OnHvOn();
            break;
        case IDC_HV_OFF:
            OnHvOff();
            break;
        case IDC_START_MONITOR:
            OnStartMonitor();
            break;
        case IDC_STOP_MONITOR:
            OnStopMonitor();
            break;
        default:
            break;
    }
}

void CTubeControlDlg::OnSysCommand(unsigned command) {
    // The low four bits are the platform's own.
    if ((command & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
        return;
    }
    if (m_readings && m_readings->OnSysCommand(command & 0xFFF0))
        return;
    if (m_remote && m_remote->OnSysCommand(command & 0xFFF0))
        return;
    if (m_careWindows && m_careWindows->OnSysCommand(command & 0xFFF0))
        return;
    DefaultSysCommand(command);
}

bool CTubeControlDlg::OnPaintMinimized(QPainter& painter) {
    painter.fillRect(rect(), palette().window());
    const int iconWidth = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const int iconHeight = iconWidth;
    const int x = (width() - iconWidth + 1) / 2;
    const int y = (height() - iconHeight + 1) / 2;
    painter.drawPixmap(x, y, m_hIcon.pixmap(iconWidth, iconHeight));
    return true;
}

QIcon CTubeControlDlg::OnQueryDragIcon() {
    return m_hIcon;
}

// The one failure path. It may be entered again from inside itself (the shutdown it starts
// writes to the board, and those writes can fail too), so four guards keep it from running
// twice or looping:
// - m_shutdownStarted: SafeShutdown runs once; a failure inside it only adds its log line.
// - m_hvDacFailed / m_uaDacFailed: set by a converter write that failed, before its report,
//   so the shutdown writes no setpoint to a converter that just failed (nor resets the
//   engine behind it).
// - m_deviceOpen cleared before the report of a failed enable write (control/hv_switching.cpp),
//   so the shutdown does not call HV OFF, whose write failed, again.
// - g_busBusy (board/mpsse_engine.cpp): a transfer started from inside a transfer's report is
//   refused without touching the library, and reports its own message.
void CTubeControlDlg::FailAndClose(const std::string& message) {
    if (!m_endedByFailure)
        m_failureCause = message;
    m_endedByFailure = true;
    if (!m_shutdownStarted)
        SafeShutdown();
    AppendLogLine(message);
    BaseOnOK();
}

std::string CTubeControlDlg::FailureReport() const {
    if (!m_endedByFailure)
        return {};
    // The high voltage is called off only where a switch-off reached the board.
    const char* hv = "The high voltage had not been switched on.";
    if (m_hvEnables == HvEnables::SwitchedOff)
        hv = "The high voltage was switched off.";
    else if (m_hvEnables == HvEnables::MayBeOn)
        hv = "The switch-off of the high voltage failed: the board may keep its last outputs.";
    return "RavlenCtrl: ended by a device or driver error: \"" + m_failureCause + "\" " + hv;
}

void CTubeControlDlg::SafeShutdown() {
    m_shutdownStarted = true;
    if (m_deviceOpen)
        OnHvOff();
    if (!m_engineEnabled)
        return;
    KillTimer(m_timerId);
    m_monitorRunning = false;
    SetDlgItemText(IDC_KV_EDIT, "0");
    SetDlgItemText(IDC_UA_EDIT, "0");
    if (m_hvDacFailed || m_uaDacFailed)
        return;
    OnSetHighVoltage();
    if (m_newGeneration)
        platform::Pause(500);
    OnSetCurrent();
    DisableSerialEngine();
}
