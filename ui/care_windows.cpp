/*
 * Keeps tube care's windows and their window-menu items. Each Show method makes its window on
 * first use, as a child of the tube control dialog. It then refreshes the window, shows it through
 * ShowClearOfHvOff and raises it. Tube care's Changed, JournalChanged and Told signals drive
 * refreshes of the visible windows and a non-modal warning box. Every window is held by a
 * QPointer, so one that has been deleted, such as the message box closed by the operator, reads as
 * null and is made anew on the next Show.
 */
#include "ui/care_windows.h"

#include <QMessageBox>

#include "app/tube_control_dlg.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "platform/system.h"
#include "ui/conditioning_window.h"
#include "ui/event_journal_window.h"
#include "ui/exposure_window.h"
#include "ui/tube_record_window.h"
#include "ui/window_placement.h"

// Each connection has this object as its context, so it ends when this object is destroyed and no
// slot runs on a deleted CareWindows.
CareWindows::CareWindows(CTubeControlDlg& dlg, TubeCare& care) : m_dlg(dlg), m_care(care) {
    dlg.AppendSystemMenuItem(IDM_TUBE_RECORD, "Tube Record...");
    dlg.AppendSystemMenuItem(IDM_EVENT_JOURNAL, "Event Journal...");
    dlg.AppendSystemMenuItem(IDM_TIMED_EXPOSURE, "Timed Exposure...");
    dlg.AppendSystemMenuItem(IDM_CONDITION_TUBE, "Condition Tube...");
    connect(&care, &TubeCare::Changed, this, [this] { Refresh(); });
    connect(&care, &TubeCare::JournalChanged, this, [this] { RefreshJournal(); });
    connect(&care, &TubeCare::Told, this, [this](const QString& text) { Tell(text); });
    // Told before these windows were there (tube care starts first): the operator still sees it.
    if (!care.LastMessage().isEmpty())
        Tell(care.LastMessage());
}

// The windows are children of the dialog and would otherwise live on until the dialog goes. data()
// is null for any window already deleted, and deleting a null pointer does nothing.
CareWindows::~CareWindows() {
    delete m_recordWindow.data();
    delete m_journalWindow.data();
    delete m_messageBox.data();
    delete m_conditioningWindow.data();
    delete m_exposureWindow.data();
}

TubeRecordWindow* CareWindows::RecordWindow() const {
    return m_recordWindow.data();
}

EventJournalWindow* CareWindows::JournalWindow() const {
    return m_journalWindow.data();
}

ConditioningWindow* CareWindows::ConditioningWin() const {
    return m_conditioningWindow.data();
}

ExposureWindow* CareWindows::ExposureWin() const {
    return m_exposureWindow.data();
}

QMessageBox* CareWindows::MessageBoxShown() const {
    return m_messageBox.data();
}

// Returns false for any command it does not handle, so the caller can pass the command on.
bool CareWindows::OnSysCommand(unsigned command) {
    if (command == IDM_TUBE_RECORD) {
        ShowRecordWindow();
        return true;
    }
    if (command == IDM_EVENT_JOURNAL) {
        ShowJournalWindow();
        return true;
    }
    // With no timed exposure in tube care this command falls through and returns false, as an
    // unknown command does.
    if (command == IDM_TIMED_EXPOSURE && m_care.Exposure()) {
        ShowExposureWindow();
        return true;
    }
    if (command == IDM_CONDITION_TUBE) {
        ShowConditioningWindow();
        return true;
    }
    return false;
}

// Refreshing comes before showing, so the first paint already has current data. raise brings an
// already open window to the front.
void CareWindows::ShowRecordWindow() {
    if (!m_recordWindow)
        m_recordWindow = new TubeRecordWindow(m_care, &m_dlg);
    m_recordWindow->Refresh();
    ShowClearOfHvOff(*m_recordWindow);
    m_recordWindow->raise();
}

void CareWindows::ShowJournalWindow() {
    if (!m_journalWindow)
        m_journalWindow = new EventJournalWindow(m_care, &m_dlg);
    m_journalWindow->Refresh();
    ShowClearOfHvOff(*m_journalWindow);
    m_journalWindow->raise();
}

void CareWindows::ShowConditioningWindow() {
    if (!m_conditioningWindow)
        m_conditioningWindow = new ConditioningWindow(m_care, &m_dlg);
    m_conditioningWindow->Refresh();
    ShowClearOfHvOff(*m_conditioningWindow);
    m_conditioningWindow->raise();
}

void CareWindows::ShowExposureWindow() {
    if (!m_exposureWindow)
        m_exposureWindow = new ExposureWindow(*m_care.Exposure(), m_dlg, &m_dlg);
    m_exposureWindow->Refresh();
    ShowClearOfHvOff(*m_exposureWindow);
    m_exposureWindow->raise();
}

// Only visible windows are refreshed; a hidden one is brought up to date by its Show method. The
// exposure window is not refreshed from here.
void CareWindows::Refresh() {
    if (m_recordWindow && m_recordWindow->isVisible())
        m_recordWindow->Refresh();
    RefreshJournal();
    if (m_conditioningWindow && m_conditioningWindow->isVisible())
        m_conditioningWindow->Refresh();
}

void CareWindows::RefreshJournal() {
    if (m_journalWindow && m_journalWindow->isVisible())
        m_journalWindow->Refresh();
}

// Only one message box is kept: the previous one is deleted first. If the operator already closed
// it, WA_DeleteOnClose has deleted it, the QPointer reads null, and the delete does nothing.
void CareWindows::Tell(const QString& text) {
    // Not modal and not waited for; a caption of its own, as the interlock poll answers open
    // question boxes by the application title alone.
    delete m_messageBox.data();
    auto* box =
        new QMessageBox(QMessageBox::Warning,
                        QString::fromStdString(platform::ApplicationTitle()) + QStringLiteral(": Tube Care"),
                        text, QMessageBox::Ok, &m_dlg);
    // Deleting itself on close lets m_messageBox turn null, so MessageBoxShown reports a box only
    // while one is open.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setObjectName(QStringLiteral("tubeCareMessage"));
    ShowClearOfHvOff(*box);
    m_messageBox = box;
}
