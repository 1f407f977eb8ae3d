/*
 * Carries every board transfer and the engine's start and stop. BusWrite and BusRead each hold the
 * global busy flag for exactly one library call and return its status. SendTransaction and
 * ReadTransaction add the shadow updates and the failure reports on top of them, and every
 * converter, sensor and port operation goes through these two. EnableSerialEngine sets latency,
 * time-outs and MPSSE mode, then sends the line-init stream, and only then marks the engine
 * enabled. DisableSerialEngine stops the timer, resets the mode and clears that mark.
 */
#include "board/mpsse_engine.h"

#include "app/tube_control_dlg.h"

// Last values sent to the low and high line bytes. Each stream builder derives its new line values
// from these, so a stream that changes one line keeps the others; both stay 0 until the line-init
// stream stores its values.
uint8_t g_lowByteShadow = 0;
uint8_t g_highByteShadow = 0;
int32_t g_busBusy = 0;

FT_STATUS BusWrite(CTubeControlDlg& dlg, const std::vector<uint8_t>& bytes) {
    if (dlg.m_d2xx.FT_Write == nullptr) {
        dlg.FailAndClose(NotValidMessage("FT_Write"));
        return 1;
    }
    if (g_busBusy != 0)
        return kBusTakenStatus;
    std::vector<uint8_t> buffer(bytes);
    DWORD written = 0;
    // The flag is set only around the call and cleared whatever the status, so a failed write does
    // not leave the bus taken.
    g_busBusy = 1;
    const FT_STATUS status = dlg.D2xxWrite(buffer.data(), static_cast<DWORD>(buffer.size()), &written);
    g_busBusy = 0;
    return status;
}

FT_STATUS BusRead(CTubeControlDlg& dlg, uint8_t* buffer, DWORD wanted, DWORD& returned) {
    // Zeroed first so that every early return leaves a defined count.
    returned = 0;
    if (dlg.m_d2xx.FT_Read == nullptr) {
        dlg.FailAndClose(NotValidMessage("FT_Read"));
        return 1;
    }
    if (g_busBusy != 0)
        return kBusTakenStatus;
    g_busBusy = 1;
    const FT_STATUS status = dlg.m_d2xx.FT_Read(dlg.m_ftHandle, buffer, wanted, &returned);
    g_busBusy = 0;
    return status;
}

void SetTransferTimeouts(CTubeControlDlg& dlg) {
    if (dlg.m_d2xx.FT_SetTimeouts == nullptr) {
        dlg.FailAndClose(NotValidMessage("FT_SetTimeouts"));
        return;
    }
    dlg.m_d2xx.FT_SetTimeouts(dlg.m_ftHandle, kTransferTimeoutMs, kTransferTimeoutMs);
}

bool SendTransaction(CTubeControlDlg& dlg, const streams::Stream& stream, const char* writeError) {
    // The shadows are stored before the write is tried, so after a failed write they still hold
    // the stream's values.
    g_lowByteShadow = stream.low;
    g_highByteShadow = stream.high;
    if (BusWrite(dlg, stream.bytes) != FT_OK) {
        dlg.FailAndClose(writeError);
        return false;
    }
    return true;
}

bool ReadTransaction(CTubeControlDlg& dlg, const streams::Stream& stream, bool setTimeouts, uint8_t* answer,
                     DWORD wanted, const ReadMessages& messages) {
    if (!SendTransaction(dlg, stream, messages.writeError))
        return false;
    // Port reads pass false and rely on the time-outs set with the engine; converter and sensor
    // reads set them again here.
    if (setTimeouts)
        SetTransferTimeouts(dlg);
    DWORD returned = 0;
    if (BusRead(dlg, answer, wanted, returned) != FT_OK) {
        dlg.FailAndClose(messages.readStatusError);
        return false;
    }
    // A read whose status is OK can still come back short, for example one of the two converter
    // bytes when the time-out ends it; that case gets its own message.
    if (returned < wanted) {
        dlg.FailAndClose(messages.tooFewBytes);
        return false;
    }
    return true;
}

void CTubeControlDlg::EnableSerialEngine() {
    if (driversLoaded == 0) {
        FailAndClose("No drivers loaded!");
        return;
    }
    // Latency and time-outs only shape the timing of reads, so their status is not examined.
    if (m_d2xx.FT_SetLatencyTimer == nullptr) {
        FailAndClose(NotValidMessage("FT_SetLatencyTimer"));
    } else {
        m_d2xx.FT_SetLatencyTimer(m_ftHandle, kLatencyMs);
    }
    SetTransferTimeouts(*this);

    // Starts as a non-OK status, so an unresolved FT_SetBitMode also reaches the enabling error
    // below and is reported twice.
    FT_STATUS status = 1;
    if (m_d2xx.FT_SetBitMode == nullptr) {
        FailAndClose(NotValidMessage("FT_SetBitMode"));
    } else {
        status = m_d2xx.FT_SetBitMode(m_ftHandle, 0x00, FT_BITMODE_MPSSE);
    }
    if (status != FT_OK) {
        FailAndClose("Error enabling serial engine (MPSSE). Check controller connection.");
        return;
    }
    RepaintNow();

    // m_engineEnabled is set only after the lines are initialised; a failed init leaves it false.
    if (!SendTransaction(*this, streams::LineInitStream(), "Error initializing I/O lines."))
        return;
    m_engineEnabled = true;
}

void CTubeControlDlg::SetClockDivisor() {
    // The divisor stream passes the shadows through unchanged, so storing them has no effect on
    // the lines.
    SendTransaction(*this, streams::ClockDivisorStream(g_lowByteShadow, g_highByteShadow),
                    "Error setting clock divisor.");
}

void CTubeControlDlg::DisableSerialEngine() {
    // Runs only inside the shutdown, where a failure report starts no second shutdown, so
    // the bus is held across the report. A bus found taken is not waited for (see
    // kBusTakenStatus): the mode reset is reported as failed and the holder keeps the flag.
    const bool tookBus = g_busBusy == 0;
    if (tookBus)
        g_busBusy = 1;
    // The timer is stopped before the device is touched.
    KillTimer(m_timerId);

    // Starts at kBusTakenStatus, so that when the bus was already held the status stays non-OK and
    // the disable error below is reported.
    FT_STATUS status = kBusTakenStatus;
    if (m_d2xx.FT_SetBitMode == nullptr) {
        FailAndClose(NotValidMessage("FT_SetBitMode"));
        status = 1;
    } else if (tookBus) {
        status = m_d2xx.FT_SetBitMode(m_ftHandle, 0x00, FT_BITMODE_RESET);
    }
    if (status != FT_OK)
        FailAndClose("Error disabling serial engine (MPSSE).");
    RepaintNow();

    // Cleared whatever the outcome. The flag is released only when this call took it.
    m_engineEnabled = false;
    if (tookBus)
        g_busBusy = 0;
}
