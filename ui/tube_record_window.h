// The tube record's window: the controller's high-voltage hours, switchings, last HV OFF and
// last conditioning, as the hour meter counts them now. Closing it only hides it.
#pragma once

#include <QWidget>

class QLabel;
class TubeCare;

class TubeRecordWindow : public QWidget {
    Q_OBJECT
public:
    TubeRecordWindow(const TubeCare& care, QWidget* parent);
    void Refresh();
    // The value shown in a row, by its caption ("High-voltage time"), for tests.
    QString Value(const QString& caption) const;

private:
    const TubeCare& m_care;
    QLabel* m_serial;
    QLabel* m_hours;
    QLabel* m_switchings;
    QLabel* m_lastHvOff;
    QLabel* m_conditioning;
    QLabel* m_file;
};
