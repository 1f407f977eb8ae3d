/*
 * Builds the event journal's window and fills its read-only view from the tube care's journal,
 * newest entry at the top. Refresh updates the label on where entries are kept on every call, but
 * calls Fill only when the journal's change count differs from the one last shown. Fill rebuilds
 * the whole text from Recent(), keeping only entries whose source matches the combo box's choice.
 * Picking another source, by hand or through FilterBySource, calls Fill at once.
 */
#include "ui/event_journal_window.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "care/journal.h"
#include "care/journal_line.h"
#include "care/tube_care.h"
#include "ui/xray_indication.h"

EventJournalWindow::EventJournalWindow(const TubeCare& care, QWidget* parent)
    : QWidget(parent, Qt::Window), m_care(care) {
    setWindowTitle(QStringLiteral("Event Journal"));
    setObjectName(QStringLiteral("eventJournalWindow"));
    auto* layout = new QVBoxLayout(this);
    xray::AddLine(layout, this);
    m_where = new QLabel(this);
    m_where->setWordWrap(true);
    m_where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_source = new QComboBox(this);
    m_source->addItem(QStringLiteral("All sources"), QString());
    // Each item's data is the source name as the journal writes it. The first item's data is
    // empty, and Fill reads empty as no filter.
    for (care::Source s :
         {care::Source::Operator, care::Source::Remote, care::Source::Interlock, care::Source::Stop,
          care::Source::Timer, care::Source::Conditioning, care::Source::Guardian, care::Source::Program})
        m_source->addItem(QString::fromLatin1(care::SourceName(s)), QString::fromLatin1(care::SourceName(s)));
    // Fill is called here directly because Refresh would skip it: a new filter leaves the
    // journal's change count as it was.
    connect(m_source, &QComboBox::currentIndexChanged, this, [this] { Fill(); });
    auto* filter = new QHBoxLayout;
    auto* filterLabel = new QLabel(QStringLiteral("&Source:"), this);
    filterLabel->setBuddy(m_source);
    filter->addWidget(filterLabel);
    filter->addWidget(m_source);
    filter->addStretch(1);
    m_entries = new QPlainTextEdit(this);
    m_entries->setReadOnly(true);
    // Whole entries: a long one (a driver's message, the applied values) wraps rather than
    // hiding its end behind a scroll bar.
    m_entries->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_entries->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_entries->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(m_where);
    layout->addLayout(filter);
    layout->addWidget(m_entries);
    // Narrower, a wrapped entry takes more lines than it has words: where room is short the
    // window had better stand over another than be squeezed into a column.
    m_entries->setMinimumWidth(m_entries->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 48);
    resize(760, 420);
}

void EventJournalWindow::Refresh() {
    const care::Journal* journal = m_care.EventJournal();
    // Without a journal only the label changes; the entries already shown stay, and Fill returns
    // early too.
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
    // Nothing new, nothing to redo: the window refreshes with every tick.
    if (journal->Changes() == m_shown)
        return;
    // m_shown starts at 0, so a journal whose count is still 0 shows no entries until it changes
    // or a source is picked.
    m_shown = journal->Changes();
    Fill();
}

void EventJournalWindow::Fill() {
    const care::Journal* journal = m_care.EventJournal();
    if (!journal)
        return;
    // An entry reads "<time> <source>: <text>"; the time holds no space.
    const std::string only = m_source->currentData().toString().toStdString();
    QString text;
    const auto& recent = journal->Recent();
    // The walk goes from the back of Recent() to its front, so the last entry kept comes out
    // first.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        if (!only.empty()) {
            const size_t space = it->find(' ');
            // For "12:00:01 Timer: started" with Timer chosen, the space is at 8, and the 6
            // characters from 9 must equal "Timer:". The colon stops a shorter name from matching
            // a longer source. While a filter is on, an entry without a space is left out.
            if (space == std::string::npos || it->compare(space + 1, only.size() + 1, only + ":") != 0)
                continue;
        }
        text += QString::fromStdString(*it);
        text += QLatin1Char('\n');
    }
    m_entries->setPlainText(text);
}

void EventJournalWindow::FilterBySource(const QString& source) {
    // An unknown name gives -1, which falls back to index 0, all sources. A new index fires
    // currentIndexChanged, which refills the view.
    const int index = m_source->findData(source);
    m_source->setCurrentIndex(index < 0 ? 0 : index);
}

QString EventJournalWindow::Entries() const {
    return m_entries->toPlainText();
}
