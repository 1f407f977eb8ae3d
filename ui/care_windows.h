// Tube care's windows: the tube record, the event journal, the timed exposure and the
// conditioning, with the window-menu items that open them and the box of tube care's
// messages. Tube care says what changed through its signals and knows no window; this keeps
// each open window showing it. It is made with tube care and goes before it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class CTubeControlDlg;
class ConditioningWindow;
class EventJournalWindow;
class ExposureWindow;
class QMessageBox;
class TubeCare;
class TubeRecordWindow;

class CareWindows : public QObject {
    Q_OBJECT
public:
    // Adds the window-menu items and starts listening to tube care.
    CareWindows(CTubeControlDlg& dlg, TubeCare& care);
    ~CareWindows() override;

    // True when the command was one of tube care's windows.
    bool OnSysCommand(unsigned command);

    void ShowRecordWindow();
    TubeRecordWindow* RecordWindow() const;
    void ShowJournalWindow();
    EventJournalWindow* JournalWindow() const;
    void ShowConditioningWindow();
    ConditioningWindow* ConditioningWin() const;
    void ShowExposureWindow();
    ExposureWindow* ExposureWin() const;
    // Tube care's last message while its box is open.
    QMessageBox* MessageBoxShown() const;

private:
    void Refresh();
    void RefreshJournal();
    void Tell(const QString& text);

    CTubeControlDlg& m_dlg;
    TubeCare& m_care;
    QPointer<TubeRecordWindow> m_recordWindow;
    QPointer<EventJournalWindow> m_journalWindow;
    QPointer<ConditioningWindow> m_conditioningWindow;
    QPointer<ExposureWindow> m_exposureWindow;
    QPointer<QMessageBox> m_messageBox;
};
