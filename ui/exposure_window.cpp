/*
 * Builds the timed exposure's window: a form for duration, kV and uA, Start and Stop buttons, a
 * large countdown and a message line. Start hands the three texts unchanged to
 * TimedExposure::Start and keeps any refusal it returns. Each Changed signal from the exposure
 * clears that refusal and calls Refresh. Refresh locks the fields while the exposure is starting
 * or running and shows the refusal in place of the exposure's own message. Each time the window is
 * shown, it copies the dialog's current kV and uA setpoints into the form if no exposure is under
 * way.
 */
#include "ui/exposure_window.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/tube_control_dlg.h"
#include "care/exposure_plan.h"
#include "care/timed_exposure.h"
#include "ui/xray_indication.h"

ExposureWindow::ExposureWindow(TimedExposure& exposure, CTubeControlDlg& dlg, QWidget* parent)
    : QWidget(parent, Qt::Window), m_exposure(exposure), m_dlg(dlg) {
    setWindowTitle(QStringLiteral("Timed Exposure"));
    setObjectName(QStringLiteral("timedExposureWindow"));
    auto* column = new QVBoxLayout(this);
    xray::AddLine(column, this);
    auto* form = new QFormLayout;
    m_duration = new QLineEdit(QStringLiteral("10"), this);
    m_duration->setToolTip(QStringLiteral("Seconds (0.1 to 86400) or a time h:mm:ss"));
    m_kv = new QLineEdit(this);
    m_ua = new QLineEdit(this);
    form->addRow(QStringLiteral("Duration (s or h:mm:ss)"), m_duration);
    form->addRow(QStringLiteral("High voltage (kV)"), m_kv);
    form->addRow(QStringLiteral("Current (uA)"), m_ua);
    column->addLayout(form);
    auto* buttons = new QHBoxLayout;
    m_start = new QPushButton(QStringLiteral("Start"), this);
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setToolTip(QStringLiteral("The program's stop: the high voltage off at once (F12)"));
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    column->addLayout(buttons);
    m_countdown = new QLabel(this);
    m_countdown->setObjectName(QStringLiteral("countdown"));
    m_countdown->setAlignment(Qt::AlignCenter);
    QFont big = m_countdown->font();
    big.setPointSize(big.pointSize() * 2);
    big.setBold(true);
    m_countdown->setFont(big);
    column->addWidget(m_countdown);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_message);
    setMinimumWidth(360);
    connect(m_start, &QPushButton::clicked, this, [this] { StartClicked(); });
    // Stop bypasses the window's own state; Refresh is left to the exposure's Changed signal.
    connect(m_stop, &QPushButton::clicked, this, [this] { m_exposure.Stop(); });
    // The stop at every moment, also while a handler of the dialog pauses.
    platform::DialogWindow::AddStopButton(m_stop);
    connect(&m_exposure, &TimedExposure::Changed, this, [this] {
        // News from the exposure replaces what the window said itself, so a stale refusal does not
        // hide the exposure's message.
        m_refusal.clear();
        Refresh();
    });
}

void ExposureWindow::showEvent(QShowEvent* event) {
    // The setpoints the dialog has now, as a start for this exposure's.
    if (!m_exposure.Running() && !m_exposure.Starting()) {
        m_kv->setText(QString::fromStdString(m_dlg.GetDlgItemText(IDC_KV_EDIT)));
        m_ua->setText(QString::fromStdString(m_dlg.GetDlgItemText(IDC_UA_EDIT)));
    }
    QWidget::showEvent(event);
}

void ExposureWindow::StartClicked() {
    const QString refused = m_exposure.Start(m_duration->text().toStdString(), m_kv->text().toStdString(),
                                             m_ua->text().toStdString());
    // Start may have had news of its own already; a refusal is said after it.
    m_refusal = refused;
    // Called here even when Start sent no Changed, so that a refusal appears at once.
    Refresh();
}

void ExposureWindow::Refresh() {
    const bool busy = m_exposure.Running() || m_exposure.Starting();
    m_start->setEnabled(!busy);
    // Read-only rather than disabled, so the values in use stay readable but cannot be edited
    // during a run.
    for (QLineEdit* edit : {m_duration, m_kv, m_ua})
        edit->setReadOnly(busy);
    // The countdown is shown only while running; while starting, the placeholder stays.
    if (m_exposure.Running())
        m_countdown->setText(QString::fromStdString(care::CountdownText(m_exposure.LeftUs())));
    else
        m_countdown->setText(QStringLiteral("-:--:--.-"));
    // The refusal wins until the next Changed clears it.
    m_message->setText(m_refusal.isEmpty() ? m_exposure.Message() : m_refusal);
}

QString ExposureWindow::Countdown() const {
    return m_countdown->text();
}

QString ExposureWindow::Message() const {
    return m_message->text();
}
