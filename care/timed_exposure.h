// The timed exposure beside the dialog: the setpoints and HV ON as the operator's own clicks,
// then a countdown from the moment the application has finished, and at zero the high
// voltage off. The end at zero is a precise timer of its own on the dialog's thread, which the
// toolkit delivers also inside a handler's pause and inside a message box's loop, so that the
// deadline holds whatever the dialog is doing; the monitor tick plays no part in it. A stop,
// the interlock, HV OFF or a device error end the exposure early, and the journal says which.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <string>

#include "care/exposure_plan.h"
#include "care/journal.h"
#include "platform/dialog_window.h"

class CTubeControlDlg;
class TubeCare;

class TimedExposure : public QObject {
    Q_OBJECT
public:
    // The countdown in the window and what remote clients read of it are refreshed this often.
    static constexpr int kCountdownMs = 100;

    TimedExposure(CTubeControlDlg& dlg, TubeCare& care);
    ~TimedExposure() override;

    // The window's Start: checks what was typed (an empty kV or uA keeps the dialog's edit as
    // it stands) and queues HV ON with the dialog's own question. The operator's message when
    // nothing was queued, else empty.
    QString Start(const std::string& duration, const std::string& kv, const std::string& ua);
    // The window's Stop: the program's stop.
    void Stop();

    // A remote client's OUTPut:TIMer: the next HV ON that the client asks for is timed.
    void Arm(uint64_t durationUs);
    void Disarm() { m_armedUs.reset(); }
    // Nothing once a stop has come after the arming: the stop dropped it.
    std::optional<uint64_t> Armed() const {
        return platform::DialogWindow::Voided(m_armedGeneration) ? std::nullopt : m_armedUs;
    }
    // OUTPut ON with a timer armed, run as the client's handler: the armed timer is used up,
    // HV ON counts as answered Yes, the countdown starts. False when nothing started.
    bool StartArmed();

    bool Starting() const { return m_starting; }
    bool Running() const { return m_running; }
    uint64_t DurationUs() const { return m_durationUs; }
    // The countdown's end on the clock in force; 0 while none runs.
    uint64_t DeadlineUs() const { return m_running ? m_deadlineUs : 0; }
    uint64_t LeftUs() const;
    // The high voltage is going off because the countdown reached zero.
    bool EndingAtZero() const { return m_endingAtZero; }
    // What the window says under the countdown: how the last exposure went, or why it did not start.
    const QString& Message() const { return m_message; }

    // The deadline timer's own work: at or past the deadline, the high voltage off now. Tests on
    // a virtual clock call it after moving the clock, as the timer would fire.
    void CheckDeadline();
    // Tube care's look at the dialog: an exposure whose high voltage went off has ended.
    void Look();

signals:
    void Changed();

private:
    // The start as a handler of its own: setpoints, HV ON, countdown.
    bool Begin(bool run, uint64_t durationUs, const std::string& kv, const std::string& ua, bool answerYes);
    void ArmDeadline();
    void End(care::ExposureEnd end, uint64_t ranUs);
    void Tell(const QString& message);

    CTubeControlDlg& m_dlg;
    TubeCare& m_care;
    QTimer m_deadline;
    QTimer m_countdown;
    bool m_starting = false;
    bool m_running = false;
    bool m_endingAtZero = false;
    uint64_t m_durationUs = 0;
    uint64_t m_startUs = 0;
    uint64_t m_deadlineUs = 0;
    uint64_t m_zeroUs = 0;
    double m_kv = 0, m_ua = 0;
    std::optional<uint64_t> m_armedUs;
    uint64_t m_armedGeneration = 0;
    QString m_message;
};
