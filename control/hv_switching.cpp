// High-voltage switching: the two enable lines of the supply, the confirmation question, the
// zeroed setpoints on the way off, the state of the high-voltage buttons and the window
// flashing while the tube is live.
#include "app/tube_control_dlg.h"
#include "board/mpsse_engine.h"
#include "board/streams.h"
#include "platform/dialog_window.h"
#include "platform/guardian_link.h"
#include "ui/xray_indication.h"

int32_t preWarningSeconds = 0;

void CTubeControlDlg::OnHvOn() {
    m_settleTicks = 0;
    averageRestart = true;
    if (!lastInterlockClosed)
        return;

    const int answer = platform::MessageBox(
        "Turn X-RAY High Voltage ON?", platform::MB_YESNO | platform::MB_ICONQUESTION | platform::MB_TOPMOST);
    // Ticks run while the question is open; the interlock may have opened meanwhile, and the
    // poll then answered No itself. A failure reported meanwhile has already shut the board
    // down and is ending the program: a Yes must not switch it on again.
    if (!lastInterlockClosed || answer != platform::IDYES || m_shutdownStarted)
        return;
    if (!CountDownToHvOn())
        return;

    m_flashInfo = platform::FLASHW_ALL | platform::FLASHW_TIMER;
    FlashWindowEx(m_flashInfo);

    const streams::Stream enable = streams::HvEnableStream(g_lowByteShadow, g_highByteShadow, true);
    g_lowByteShadow = enable.low;
    // From here every write carries the enables up, this one perhaps even when it fails.
    m_hvEnables = HvEnables::MayBeOn;
    platform::guardian::Beat(true);  // before the write, which may be what hangs
    const FT_STATUS status = BusWrite(*this, enable.bytes);

    // The lines may be up even when the driver reports a failure, so the dialog treats the
    // tube as live and the shutdown that follows switches it off.
    m_hvOn = true;
    xray::ShowOn(true);
    EnableControl(IDC_SET_HV_AND_UA, true);
    if (status != FT_OK) {
        FailAndClose("Error setting high voltage enables. [HVON]");
        return;
    }

    EnableControl(IDC_HV_ON, false);
    OnSetHighVoltageAndCurrent();
}

bool CTubeControlDlg::CountDownToHvOn() {
    if (preWarningSeconds <= 0)
        return true;
    // Whatever voids requests meanwhile (a stop, HV OFF, the interlock opening, a remote
    // ABORt counted on its way here) calls this switch-on off too.
    const uint64_t generation = StopGeneration();
    const std::string status = m_statusText;
    // The countdown's lines go also when a stop cuts this handler short in a pause.
    struct Shown {
        ~Shown() { xray::ShowCountdown(0); }
    } shown;
    for (int32_t left = preWarningSeconds; left > 0; --left) {
        SetStatusText("X-rays on in " + std::to_string(left) + " s: HV OFF or F12 calls it off.");
        xray::ShowCountdown(left);
        // A stop taken in this pause switches off and cuts the handler short right here.
        platform::Pause(1000);
        // The monitor goes on as between any two ticks: the readings stay current, and the
        // poll sees the interlock open also in the last second, before anything goes high.
        if (m_monitorRunning)
            OnTimer(m_timerId);
        if (Voided(generation) || !lastInterlockClosed || m_shutdownStarted || !IsControlEnabled(IDC_HV_ON))
            return false;
    }
    SetStatusText(status);
    return true;
}

void CTubeControlDlg::OnHvOff() {
    // The shadow drops the enables first, so the very first line command of the voltage write
    // below already switches the supply off; the closing command repeats the value as it
    // stands now.
    const streams::Stream disable = streams::HvEnableStream(g_lowByteShadow, g_highByteShadow, false);
    g_lowByteShadow = disable.low;
    averageRestart = true;
    m_hvOn = false;
    xray::ShowOn(false);

    EnableControl(IDC_SET_HV_AND_UA, false);
    EnableControl(IDC_HV_OFF, false);
    const bool hvOnWasEnabled = IsControlEnabled(IDC_HV_ON);
    EnableControl(IDC_HV_ON, false);

    ShowControl(IDC_OUT_OF_RANGE, false);
    KillTimer(m_timerId);

    m_kvDacVolts = 0.0;
    m_kvSetpoint = 0;
    WriteHvDac();
    if (m_newGeneration)
        platform::Pause(200);

    m_uaDacVolts = 0.0;
    m_uaSetpoint = 0;
    WriteUaDac();
    if (m_newGeneration)
        platform::Pause(100);

    m_settleTicks = 0;
    if (m_monitorRunning)
        SetTimer(m_timerId, m_timerPeriodMs);

    bool failed;
    if (m_d2xx.FT_Write == nullptr) {
        // The report runs the shutdown, which switches the high voltage off only while the
        // device counts as open; it must not come back here.
        m_deviceOpen = false;
        FailAndClose(NotValidMessage("FT_Write"));
        failed = true;
    } else {
        failed = BusWrite(*this, disable.bytes) != FT_OK;
    }
    if (!failed && m_hvEnables == HvEnables::MayBeOn)
        m_hvEnables = HvEnables::SwitchedOff;
    if (failed) {
        m_deviceOpen = false;
        FailAndClose("Error setting high voltage enables. [HVOFF]");
        return;
    }

    averageRestart = true;
    if (m_newGeneration)
        platform::Pause(500);
    RestoreHvButtons(true, hvOnWasEnabled);

    m_flashInfo = platform::FLASHW_STOP;
    FlashWindowEx(m_flashInfo);
    // Only where the poll has released it: switched off with the interlock open, or in the
    // ticks after it closed again (a stop, HV OFF in a setpoint application whose settle
    // wait saw the trip), HV ON waits for the poll like after any trip.
    EnableControl(IDC_HV_ON, hvOnReleased);
}

bool CTubeControlDlg::OnStop() {
    // The shutdown switches off by itself, and with nothing open there is nothing to switch.
    if (m_shutdownStarted || !m_deviceOpen)
        return false;
    // A sequence cut short in a pause may have left its own state half-way.
    m_trimWrite = 0.0;
    const bool connected = m_monitorRunning;
    if (m_engineEnabled) {
        OnHvOff();
        // A write that failed there has run the failure path, which ends the program.
        if (m_shutdownStarted)
            return true;
    }
    if (!connected) {
        // The connection was cut short: nothing is monitored, so nothing may be switched on
        // until Start connects afresh (it closes what this one opened).
        KillTimer(m_timerId);
        SetHvButtons(false);
        EnableControl(IDC_START, true);
    }
    SetStatusText("High voltage stopped.");
    return true;
}

bool CTubeControlDlg::SwitchOffAtExit() {
    if (!m_deviceOpen || !m_engineEnabled || m_d2xx.FT_Write == nullptr)
        return false;
    // No shutdown ran, and the window may be gone: no report, no pause, no repaint. Whatever
    // fails here cannot be helped any more, so each step goes ahead regardless.
    bool through = true;
    auto write = [this, &through](const std::vector<uint8_t>& bytes) {
        DWORD written = 0;
        through = m_d2xx.FT_Write(m_ftHandle, const_cast<uint8_t*>(bytes.data()),
                                  static_cast<DWORD>(bytes.size()), &written) == FT_OK &&
                  written == bytes.size() && through;
    };
    for (const streams::Stream& s : streams::SwitchOffStreams(g_lowByteShadow, g_highByteShadow)) {
        g_lowByteShadow = s.low;
        g_highByteShadow = s.high;
        write(s.bytes);
    }
    if (m_d2xx.FT_SetBitMode)
        m_d2xx.FT_SetBitMode(m_ftHandle, 0x00, FT_BITMODE_RESET);
    m_hvOn = false;
    m_engineEnabled = false;
    return through;
}

void CTubeControlDlg::SetHvButtons(bool enable) {
    EnableControl(IDC_SET_HV_AND_UA, false);
    EnableControl(IDC_HV_OFF, enable);
    EnableControl(IDC_HV_ON, enable);
}

void CTubeControlDlg::RestoreHvButtons(bool hvOffEnabled, bool hvOnEnabled) {
    EnableControl(IDC_HV_OFF, hvOffEnabled);
    EnableControl(IDC_HV_ON, hvOnEnabled);
}
