// The board's temperature sensor: set up once per connection, read on every monitor tick.
#include "app/tube_control_dlg.h"
#include "board/mpsse_engine.h"

// Builds the setup stream from the current low and high byte shadows and sends it with one error
// message.
void CTubeControlDlg::SetupTempSensor() {
    SendTransaction(*this, streams::TempSetupStream(g_lowByteShadow, g_highByteShadow),
                    "Temperature Sensor setup error.");
}

void CTubeControlDlg::ReadTempSensor() {
    uint8_t answer[streams::kTempAnswerBytes] = {0, 0};
    // On a failed write, a bad read status or too few bytes, it returns and both fields keep their
    // old text.
    if (!ReadTransaction(
            *this, streams::TempReadStream(g_lowByteShadow, g_highByteShadow), true, answer,
            streams::kTempAnswerBytes,
            {"Temperature Sensor write command error.", "Temperature Sensor read data status error.",
             "Temperature Sensor too few data bytes returned."})) {
        return;
    }
    // The first answer byte is the low byte, the second the high byte; both fields show this same
    // pair.
    const uint8_t lowByte = answer[0];
    const uint8_t highByte = answer[1];
    SetDlgItemText(IDC_TEMPERATURE, streams::TempText(streams::TempCelsius(lowByte, highByte)));
    SetDlgItemText(IDC_TEMP_RAW, streams::TempRawText(lowByte, highByte));
}
