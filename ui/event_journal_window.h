// The event journal's window: the newest entries, newest first, and the folder
// whose monthly files hold them all. Closing it only hides it.
#pragma once

#include <QWidget>
#include <cstdint>

class QLabel;
class QPlainTextEdit;
class TubeCare;

class EventJournalWindow : public QWidget {
    Q_OBJECT
public:
    EventJournalWindow(const TubeCare& care, QWidget* parent);
    void Refresh();
    QString Entries() const;

private:
    const TubeCare& m_care;
    QLabel* m_where;
    QPlainTextEdit* m_entries;
    uint64_t m_shown = 0;
};
