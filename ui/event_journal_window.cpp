#include "ui/event_journal_window.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "care/journal.h"
#include "care/tube_care.h"

EventJournalWindow::EventJournalWindow(const TubeCare& care, QWidget* parent)
    : QWidget(parent, Qt::Window), m_care(care) {
    setWindowTitle(QStringLiteral("Event Journal"));
    setObjectName(QStringLiteral("eventJournalWindow"));
    auto* layout = new QVBoxLayout(this);
    m_where = new QLabel(this);
    m_where->setWordWrap(true);
    m_where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_entries = new QPlainTextEdit(this);
    m_entries->setReadOnly(true);
    m_entries->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_entries->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(m_where);
    layout->addWidget(m_entries);
    resize(760, 420);
}

void EventJournalWindow::Refresh() {
    const care::Journal* journal = m_care.EventJournal();
    if (!journal) {
        m_where->setText(QStringLiteral("No journal: neither XDG_DATA_HOME nor HOME names a folder."));
        return;
    }
    m_where->setText(
        journal->IsWriting()
            ? QStringLiteral(
                  "Newest entries first, of this run and the ones before it; every entry is kept in the "
                  "monthly files of %1.")
                  .arg(QString::fromStdString(m_care.DataFolder()))
            : QStringLiteral("Newest entries first. The journal's file stopped taking entries: this run's "
                             "are kept in memory only."));
    const auto& recent = journal->Recent();
    // Nothing new, nothing to redo: the window refreshes with every tick.
    if (journal->Changes() == m_shown)
        return;
    m_shown = journal->Changes();
    QString text;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        text += QString::fromStdString(*it);
        text += QLatin1Char('\n');
    }
    m_entries->setPlainText(text);
}

QString EventJournalWindow::Entries() const {
    return m_entries->toPlainText();
}
