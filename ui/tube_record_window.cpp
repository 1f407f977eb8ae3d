/*
 * Builds a top-level window of selectable read-only labels in a form layout, one row per
 * tube-record field, under the line xray::AddLine adds first. The labels start empty until Refresh
 * reads the current record from the TubeCare and writes each row, or placeholders when no serial
 * is known yet. m_care is a reference, so the TubeCare must outlive the window. Value finds a row
 * by its caption text and returns what its label shows.
 */
#include "ui/tube_record_window.h"

#include <QFormLayout>
#include <QLabel>

#include "care/tube_care.h"
#include "ui/xray_indication.h"

TubeRecordWindow::TubeRecordWindow(const TubeCare& care, QWidget* parent)
    : QWidget(parent, Qt::Window), m_care(care) {
    setWindowTitle(QStringLiteral("Tube Record"));
    setObjectName(QStringLiteral("tubeRecordWindow"));
    auto* form = new QFormLayout(this);
    xray::AddLine(form, this);
    // Each call makes the field label, adds it under the caption and returns it, so the members
    // below keep pointers to labels the window owns.
    auto row = [&](const char* caption) {
        auto* value = new QLabel(this);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QString::fromLatin1(caption), value);
        return value;
    };
    m_serial = row("Controller serial number");
    m_hours = row("High-voltage time");
    m_switchings = row("HV ON switchings");
    m_lastHvOff = row("Last HV OFF");
    m_conditioning = row("Last conditioning");
    m_file = row("Record file");
    m_file->setWordWrap(true);
    setMinimumWidth(420);
}

void TubeRecordWindow::Refresh() {
    const care::TubeRecord r = m_care.Record();
    const QString none = QStringLiteral("-");
    // An empty serial means no record yet; the other record rows are reset to "-" so no values
    // from an earlier Refresh stay shown.
    if (r.serial.empty()) {
        m_serial->setText(QStringLiteral("not connected yet"));
        for (QLabel* label : {m_hours, m_switchings, m_lastHvOff, m_conditioning})
            label->setText(none);
    } else {
        m_serial->setText(QString::fromStdString(r.serial));
        // The same hvOnSeconds is shown twice: as hours text, then as clock text in brackets.
        m_hours->setText(QStringLiteral("%1 h (%2)")
                             .arg(QString::fromStdString(care::HoursText(r.hvOnSeconds)),
                                  QString::fromStdString(care::ClockText(r.hvOnSeconds))));
        m_switchings->setText(QString::number(r.switchings));
        m_lastHvOff->setText(r.lastHvOff.empty() ? QStringLiteral("never")
                                                 : QString::fromStdString(r.lastHvOff));
        m_conditioning->setText(r.conditioningProfile.empty()
                                    ? QStringLiteral("none recorded")
                                    : QStringLiteral("%1, %2, %3")
                                          .arg(QString::fromStdString(r.conditioningProfile),
                                               QString::fromStdString(r.conditioningDate),
                                               QString::fromStdString(r.conditioningOutcome)));
    }
    // Three cases: no data folder, a folder but no record path yet, or the path, marked "(being
    // read)" until RecordRead is true.
    QString file;
    if (m_care.DataFolder().empty())
        file = QStringLiteral("none: neither XDG_DATA_HOME nor HOME names a folder");
    else if (m_care.RecordPath().empty())
        file = QString::fromStdString(m_care.DataFolder());
    else
        file = QString::fromStdString(m_care.RecordPath()) +
               (m_care.RecordRead() ? QString() : QStringLiteral(" (being read)"));
    m_file->setText(file);
}

QString TubeRecordWindow::Value(const QString& caption) const {
    auto* form = static_cast<QFormLayout*>(layout());
    for (int i = 0; i < form->rowCount(); ++i) {
        // The X-RAYS ON line spans its row: it has no caption.
        QLayoutItem* labelItem = form->itemAt(i, QFormLayout::LabelRole);
        auto* label = labelItem ? qobject_cast<QLabel*>(labelItem->widget()) : nullptr;
        // The first row whose caption matches exactly wins; no match returns an empty string.
        if (label && label->text() == caption)
            return qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::FieldRole)->widget())->text();
    }
    return {};
}
