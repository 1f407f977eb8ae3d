#include "care/timed_exposure.h"

#include <algorithm>

#include "app/tube_control_dlg.h"
#include "care/dialog_actions.h"
#include "care/tube_care.h"
#include "platform/clock.h"
#include "platform/dialog_window.h"
#include "record/reading.h"

namespace {

care::ExposureEnd EndOf(care::Source source, bool deviceError) {
    using care::ExposureEnd;
    using care::Source;
    switch (source) {
        case Source::Timer:
            return ExposureEnd::Completed;
        case Source::Interlock:
            return ExposureEnd::InterlockOpened;
        case Source::Operator:
            return ExposureEnd::HvOffByOperator;
        case Source::Remote:
            return ExposureEnd::HvOffByRemote;
        case Source::Program:
            return deviceError ? ExposureEnd::DeviceError : ExposureEnd::ProgramEnded;
        default:
            return ExposureEnd::Stopped;
    }
}

}  // namespace

TimedExposure::TimedExposure(CTubeControlDlg& dlg, TubeCare& care) : m_dlg(dlg), m_care(care) {
    // A precise timer never fires before its time; a coarse one may fire up to 5 % early.
    m_deadline.setTimerType(Qt::PreciseTimer);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { CheckDeadline(); });
    m_countdown.setInterval(kCountdownMs);
    connect(&m_countdown, &QTimer::timeout, this, [this] {
        // Remote clients read the time left from what the dialog publishes.
        if (const auto& observer = m_dlg.ActivityObserver())
            observer();
        emit Changed();
    });
}

TimedExposure::~TimedExposure() = default;

uint64_t TimedExposure::LeftUs() const {
    if (!m_running)
        return 0;
    const uint64_t now = platform::CurrentClock().NowUs();
    return now >= m_deadlineUs ? 0 : m_deadlineUs - now;
}

QString TimedExposure::Start(const std::string& duration, const std::string& kv, const std::string& ua) {
    if (m_running || m_starting)
        return QStringLiteral("An exposure is under way already.");
    const care::DurationRead read = care::ReadDuration(duration);
    if (!read.us)
        return QString::fromStdString(read.error);
    const std::optional<std::string> kvText = care::ReadSetpoint(kv);
    if (!kvText)
        return QStringLiteral("\"%1\" is not a high voltage in kV; type a number such as 30 or 30.5.")
            .arg(QString::fromStdString(kv));
    const std::optional<std::string> uaText = care::ReadSetpoint(ua);
    if (!uaText)
        return QStringLiteral("\"%1\" is not a current in uA; type a number such as 100 or 99.5.")
            .arg(QString::fromStdString(ua));
    // Timed from the application's end, so it must be this exposure's own HV ON.
    if (m_dlg.m_hvOn)
        return QStringLiteral(
            "The high voltage is on already. Switch it off, then start the timed exposure.");
    if (!care::Usable(m_dlg, IDC_HV_ON))
        return QStringLiteral(
            "HV ON cannot be pressed now: connect, close the interlock and wait until the "
            "controller is ready.");
    m_starting = true;
    Tell(QStringLiteral("Waiting for HV ON..."));
    m_dlg.RunWhenIdle(
        {platform::DialogWindow::StopGeneration(), "the timed exposure"},
        [this, us = *read.us, kv = *kvText, ua = *uaText](bool run) { Begin(run, us, kv, ua, false); });
    return {};
}

void TimedExposure::Stop() {
    // Also with the high voltage off, when the stop switches nothing off and so is not counted.
    Disarm();
    m_dlg.RequestStop();
}

void TimedExposure::Arm(uint64_t durationUs) {
    m_armedUs = durationUs;
    m_armedGeneration = platform::DialogWindow::StopGeneration();
}

bool TimedExposure::StartArmed() {
    if (!m_armedUs)
        return false;
    // Armed before a stop: void, whatever asks to start it now.
    if (platform::DialogWindow::Voided(m_armedGeneration)) {
        m_armedUs.reset();
        return false;
    }
    const uint64_t us = *m_armedUs;
    m_armedUs.reset();
    if (m_running || m_starting || m_dlg.m_hvOn) {
        Tell(QStringLiteral("A remote client's timed exposure was refused: the high voltage is on already."));
        return false;
    }
    m_starting = true;
    return Begin(true, us, {}, {}, true);
}

bool TimedExposure::Begin(bool run, uint64_t durationUs, const std::string& kv, const std::string& ua,
                          bool answerYes) {
    m_starting = false;
    if (!run) {
        Tell(QStringLiteral("The exposure did not start: a stop came first."));
        return false;
    }
    if (m_dlg.m_hvOn) {
        Tell(QStringLiteral("The exposure did not start: the high voltage was on already."));
        return false;
    }
    try {
        care::TypeSetpoints(m_dlg, kv, ua);
        if (!care::SwitchOn(m_dlg, answerYes)) {
            Tell(
                QStringLiteral("The exposure did not start: HV ON was answered No, stopped, or could not be "
                               "pressed."));
            return false;
        }
        // The application has finished: the countdown starts now.
        m_startUs = platform::CurrentClock().NowUs();
        m_durationUs = durationUs;
        m_deadlineUs = m_startUs + durationUs;
        m_kv = m_dlg.m_appliedKv;
        m_ua = m_dlg.m_appliedUa;
        m_running = true;
        m_endingAtZero = false;
        ArmDeadline();
        m_countdown.start();
        // The journal has seen the switching before the exposure's own line.
        m_care.Observe();
        m_care.Note(m_care.Actor(), care::ExposureStartLine(durationUs, m_kv, m_ua));
        Tell(QStringLiteral("Exposing: %1 at %2 kV %3 uA.")
                 .arg(QString::fromStdString(care::DurationText(durationUs)),
                      QString::fromStdString(record::Fixed(m_kv, 1)),
                      QString::fromStdString(record::Fixed(m_ua, 1))));
        return true;
    } catch (...) {
        // Out of memory half way: whatever was switched on goes off.
        care::SwitchOffNow(m_dlg);
        return false;
    }
}

void TimedExposure::ArmDeadline() {
    const uint64_t left = LeftUs();
    // Whole milliseconds, rounded up: the timer never ends the exposure early.
    m_deadline.start(static_cast<int>(std::min<uint64_t>((left + 999) / 1000, 24 * 3600 * 1000ull + 1)));
}

void TimedExposure::CheckDeadline() {
    if (!m_running || m_endingAtZero)
        return;
    const uint64_t now = platform::CurrentClock().NowUs();
    if (now < m_deadlineUs) {
        ArmDeadline();
        return;
    }
    m_endingAtZero = true;
    m_zeroUs = now;
    m_countdown.stop();
    // At once, whatever runs: HV OFF's own sequence when the dialog is idle, else the stop,
    // which acts inside a pause or a message box's loop.
    care::SwitchOffNow(m_dlg);
    if (m_dlg.m_hvOn && platform::DialogWindow::Idle())
        m_dlg.RequestStop();
    Look();
}

void TimedExposure::Look() {
    // Armed before a stop: that stop dropped it, also when it had nothing to switch off.
    if (m_armedUs && platform::DialogWindow::Voided(m_armedGeneration))
        m_armedUs.reset();
    if (!m_running || m_dlg.m_hvOn)
        return;
    const care::Source source = m_endingAtZero ? care::Source::Timer : m_care.m_lastOffSource;
    const uint64_t now = platform::CurrentClock().NowUs();
    End(EndOf(source, m_dlg.m_endedByFailure), (m_endingAtZero ? m_zeroUs : now) - m_startUs);
}

void TimedExposure::End(care::ExposureEnd end, uint64_t ranUs) {
    m_running = false;
    m_deadline.stop();
    m_countdown.stop();
    m_care.Note(end == care::ExposureEnd::Completed ? care::Source::Timer : m_care.m_lastOffSource,
                care::ExposureEndLine(end, ranUs, m_durationUs, m_kv, m_ua));
    m_endingAtZero = false;
    const QString ran = QString::fromStdString(record::Fixed(static_cast<double>(ranUs) / 1e6, 1));
    if (end == care::ExposureEnd::Completed)
        Tell(QStringLiteral("Completed: %1 at %2 kV %3 uA.")
                 .arg(QString::fromStdString(care::DurationText(m_durationUs)),
                      QString::fromStdString(record::Fixed(m_kv, 1)),
                      QString::fromStdString(record::Fixed(m_ua, 1))));
    else
        Tell(QStringLiteral("Ended early after %1 s of %2: %3.")
                 .arg(ran, QString::fromStdString(care::DurationText(m_durationUs)),
                      QString::fromLatin1(care::ExposureEndText(end))));
}

void TimedExposure::Tell(const QString& message) {
    m_message = message;
    emit Changed();
}
