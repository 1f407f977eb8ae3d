// The event journal's window: the newest entries, newest first, each whole (wrapped at the
// window's width), with a filter by source, and the folder whose monthly files hold them all.
// Closing it only hides it.
#pragma once

#include <QWidget>
#include <cstdint>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class TubeCare;

class EventJournalWindow : public QWidget {
    Q_OBJECT
public:
    EventJournalWindow(const TubeCare& care, QWidget* parent);
    void Refresh();
    // The entries shown, newest first, one a line.
    QString Entries() const;
    // Shows only the entries of that source (its name as the journal writes it); empty for all.
    void FilterBySource(const QString& source);
    QPlainTextEdit* EntriesView() const { return m_entries; }

private:
    void Fill();

    const TubeCare& m_care;
    QLabel* m_where;
    QComboBox* m_source;
    QPlainTextEdit* m_entries;
    uint64_t m_shown = 0;
};
