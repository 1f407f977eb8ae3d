/*
 * Feeds each shown monitor tick to two sinks: the recorder, which writes rows to the readings
 * file, and the chart model, whose samples the chart window draws. OnTickShown builds one reading
 * from the dialog, gives it to the recorder, turns it into a chart sample timed from the first
 * tick seen, and refreshes a visible chart when the state changed or two seconds have passed. The
 * recorder's writer thread reports back over a return line that posts TakeRecorderNews onto this
 * object. Every failure reaches the operator through Tell, and UpdateMenu keeps the menu check
 * mark in step with the recorder.
 */
#include "ui/readings_keeper.h"

#include <QDateTime>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/tube_control_dlg.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "record/reading_of.h"
#include "ui/file_chooser.h"
#include "ui/readings_chart.h"
#include "ui/window_placement.h"

namespace {

// Builds the moment from the local wall-clock fields and the stamp's UTC offset; 12:00:00 local at
// offset 3600 is 11:00:00 UTC. Milliseconds are always zero, as only whole seconds are given.
int64_t EpochMs(const platform::LocalStamp& stamp) {
    const platform::LocalDateTime& t = stamp.local;
    const QDateTime at(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), Qt::OffsetFromUTC,
                       stamp.utcOffsetSeconds);
    return at.toMSecsSinceEpoch();
}

}  // namespace

// The recorder's callback only posts onto the return line, capturing its own copy of m_news;
// m_news is declared before m_recorder, so it is already set when the lambda copies it.
ReadingsKeeper::ReadingsKeeper(CTubeControlDlg& dlg)
    : QObject(&dlg),
      m_dlg(dlg),
      m_news(platform::ReturnLine::To(this)),
      m_recorder([news = m_news, this] { news->Post([this] { TakeRecorderNews(); }); }) {
    dlg.AppendSystemMenuItem(IDM_RECORD_READINGS, "Record Readings...");
    dlg.AppendSystemMenuItem(IDM_READINGS_CHART, "Readings Chart...");
    // An empty path means no recording was asked for at start-up.
    const std::string path = record::TakeStartRecordPath();
    if (!path.empty())
        StartRecording(path);
}

ReadingsKeeper::~ReadingsKeeper() {
    // Closing the line first keeps later posts from the writer thread from reaching this object
    // while it is being destroyed.
    m_news->Close();
    m_recorder.Stop();
    // The chart and the box are children of the dialog, not of this object, so they are deleted
    // here; the chart holds a reference to m_model and must not outlive it.
    delete m_chart.data();
    delete m_messageBox.data();
}

ReadingsChart* ReadingsKeeper::Chart() const {
    return m_chart.data();
}

QMessageBox* ReadingsKeeper::MessageBoxShown() const {
    return m_messageBox.data();
}

void ReadingsKeeper::OnTickShown(const CTubeControlDlg& dlg, const TickShown& shown) noexcept {
    try {
        const uint64_t nowUs = platform::CurrentClock().NowUs();
        const platform::LocalStamp stamp = platform::CurrentLocalStamp();
        const record::Reading reading = record::ReadingOf(dlg, shown, stamp);

        // Reports that arrived since the last tick are told, and the check mark set, before this
        // tick's row is tried.
        TakeRecorderNews();
        if (m_recorder.IsRecording()) {
            std::string error;
            if (!m_recorder.Record(reading, nowUs, error)) {
                UpdateMenu();
                Tell(QStringLiteral("Recording stopped: the readings could not be written to %1 (%2).")
                         .arg(QString::fromStdString(m_recorder.Path()), QString::fromStdString(error)));
            }
        }

        // Session seconds count from the first tick; a tick 2,500,000 µs later becomes 2.5 s.
        if (!m_sessionStarted) {
            m_sessionStarted = true;
            m_sessionStartUs = nowUs;
            m_model.sessionStartMs = EpochMs(stamp);
        }
        record::ChartSample sample{};
        sample.seconds = static_cast<double>(nowUs - m_sessionStartUs) / 1e6;
        sample.kvSetpoint = static_cast<float>(reading.kvSetpoint);
        sample.uaSetpoint = static_cast<float>(reading.uaSetpoint);
        sample.kv = static_cast<float>(reading.kv);
        sample.ua = static_cast<float>(reading.ua);
        // A missing temperature becomes NaN in the sample.
        sample.temperatureC = reading.temperatureC ? static_cast<float>(*reading.temperatureC)
                                                   : std::numeric_limits<float>::quiet_NaN();
        sample.powerMw = reading.powerMw;
        sample.hvOn = reading.hvOn;
        sample.interlockClosed = reading.interlockClosed;
        m_model.greenLimitMw = reading.greenLimitMw;
        m_model.redLimitMw = reading.redLimitMw;
        m_model.serialNumber = reading.serialNumber;
        m_model.model = reading.model;
        // The first sample always counts as a change.
        const bool changed =
            m_model.Samples().empty() || record::StateChanged(m_model.Samples().back(), sample);
        m_model.Add(sample);
        // A change of the high voltage, the interlock or a setpoint shows at once; the traces
        // alone move on every other second, which halves what the chart costs next to the
        // ticks (at about a pixel a second, the eye sees no difference).
        if (m_chart && m_chart->isVisible() &&
            (changed || sample.seconds - m_chartShownSeconds >= kChartRefreshSeconds - 1e-6)) {
            // The 1e-6 allowance lets a gap that subtraction leaves just under two seconds still
            // refresh; last shown at 10.0 and now at 12.0 gives 2.0, which refreshes.
            m_chart->Refresh();
            m_chartShownSeconds = sample.seconds;
        }
    } catch (...) {
        // Out of memory, most likely: the record gives up, the tube goes on. Telling the
        // operator needs memory too; should that fail as well, the check mark still goes.
        m_recorder.Stop();
        UpdateMenu();
        try {
            Tell(QStringLiteral("Recording stopped: the program ran short of memory for the readings."));
        } catch (...) {
        }
    }
}

bool ReadingsKeeper::OnSysCommand(unsigned command) {
    if (command == IDM_RECORD_READINGS) {
        if (m_recorder.IsRecording()) {
            StopRecording();
        } else {
            // The file chooser answers later, so the pointer guards against this object being gone
            // by then, and the IsRecording check guards against a recording started in the
            // meantime.
            QPointer<ReadingsKeeper> self(this);
            ChooseFile(&m_dlg, QStringLiteral("Record Readings"),
                       QStringLiteral("CSV files (*.csv);;All files (*)"), QStringLiteral("csv"),
                       [self](const QString& file) {
                           if (self && !file.isEmpty() && !self->IsRecording())
                               self->StartRecording(QFile::encodeName(file).toStdString());
                       });
        }
        return true;
    }
    if (command == IDM_READINGS_CHART) {
        ShowChart();
        return true;
    }
    return false;
}

void ReadingsKeeper::StartRecording(const std::string& path) {
    m_recorder.Start(path, platform::CurrentClock().NowUs());
    UpdateMenu();
}

void ReadingsKeeper::TakeRecorderNews() {
    if (const std::optional<record::Recorder::Notice> notice = m_recorder.TakeNotice())
        Tell(QStringLiteral("Recording into %1: %2 begins with other columns than this program writes, so it "
                            "was left as it is.")
                 .arg(QString::fromStdString(notice->recordingInto),
                      QString::fromStdString(notice->leftAlone)));
    const std::string path = m_recorder.Path();
    const std::optional<record::Recorder::Failure> failure = m_recorder.TakeFailure();
    if (!failure)
        return;
    UpdateMenu();
    // A failure while opening the file and one while writing rows get different wording.
    const QString text =
        failure->opening ? QStringLiteral("Recording could not start: %1 (%2).")
                         : QStringLiteral("Recording stopped: the readings could not be written to %1 (%2).");
    Tell(text.arg(QString::fromStdString(path), QString::fromStdString(failure->reason)));
}

void ReadingsKeeper::StopRecording() {
    m_recorder.Stop();
    UpdateMenu();
}

void ReadingsKeeper::ShowChart() {
    if (!m_chart)
        m_chart = new ReadingsChart(m_model, &m_dlg);
    m_chart->Refresh();
    if (!m_model.Samples().empty())
        m_chartShownSeconds = m_model.Samples().back().seconds;
    ShowClearOfHvOff(*m_chart);
    m_chart->raise();
}

void ReadingsKeeper::Tell(const QString& text) {
    // Each call opens a new box; m_messageBox tracks only the latest, and becomes null once it is
    // closed and deleted.
    m_lastMessage = text;
    // Also for whoever started the program from a terminal or a script (--record), who may
    // not be looking at the window; never waited for.
    platform::WriteNoticeLine("RavlenCtrl: " + text.toStdString());
    // Not modal and not waited for: the ticks go on while the operator reads it.
    // A caption of its own: the interlock poll answers open question boxes by the
    // application title alone.
    auto* box =
        new QMessageBox(QMessageBox::Warning,
                        QString::fromStdString(platform::ApplicationTitle()) + QStringLiteral(": Readings"),
                        text, QMessageBox::Ok, &m_dlg);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setObjectName(QStringLiteral("readingsMessage"));
    ShowClearOfHvOff(*box);
    m_messageBox = box;
}

void ReadingsKeeper::UpdateMenu() {
    // The check mark follows the recorder's own state, so it also goes when the recorder stopped
    // by itself.
    m_dlg.CheckSystemMenuItem(IDM_RECORD_READINGS, m_recorder.IsRecording());
}
