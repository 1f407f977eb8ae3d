#include "care/tube_care.h"

#include <QMessageBox>
#include <cstdlib>

#include "app/tube_control_dlg.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "record/reading.h"
#include "ui/tube_record_window.h"
#include "ui/window_placement.h"

TubeCare::TubeCare(CTubeControlDlg& dlg)
    : QObject(&dlg),
      m_dlg(dlg),
      m_folder(care::DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))),
      m_news(platform::ReturnLine::To(this)) {
    dlg.AppendSystemMenuItem(IDM_TUBE_RECORD, "Tube Record...");
    if (!m_folder.empty())
        m_store = std::make_unique<care::RecordStore>(
            m_folder, [news = m_news, this] { news->Post([this] { TakeStoreNews(); }); });
    // Switching shows here at once, not only at the next tick: HV ON and HV OFF start a
    // handler, pause on the board and end, and each of those is announced.
    m_previousObserver = dlg.ActivityObserver();
    dlg.SetActivityObserver([this] {
        if (m_previousObserver)
            m_previousObserver();
        Observe();
    });
    m_lastLookUs = platform::CurrentClock().NowUs();
}

TubeCare::~TubeCare() {
    m_dlg.SetActivityObserver(m_previousObserver);
    // The shutdown has switched off by now, perhaps without a handler to announce it.
    Observe();
    if (m_unsaved && m_loaded && m_store)
        m_store->Save(Record());
    m_news->Close();
    delete m_recordWindow.data();
    delete m_messageBox.data();
}

TubeRecordWindow* TubeCare::RecordWindow() const {
    return m_recordWindow.data();
}

QMessageBox* TubeCare::MessageBoxShown() const {
    return m_messageBox.data();
}

void TubeCare::OnTickShown(const CTubeControlDlg&, const TickShown&) noexcept {
    Observe();
    RefreshWindows();
}

bool TubeCare::OnSysCommand(unsigned command) {
    if (command == IDM_TUBE_RECORD) {
        ShowRecordWindow();
        return true;
    }
    return false;
}

care::TubeRecord TubeCare::Record() const {
    care::TubeRecord r = m_base;
    r.hvOnSeconds += m_countedUs / 1'000'000;
    r.switchings += m_countedSwitchings;
    if (!m_countedLastHvOff.empty())
        r.lastHvOff = m_countedLastHvOff;
    return r;
}

std::string TubeCare::RecordPath() const {
    return m_store && !m_base.serial.empty() ? m_store->PathOf(m_base.serial) : std::string();
}

void TubeCare::Observe() noexcept {
    try {
        const uint64_t nowUs = platform::CurrentClock().NowUs();
        const bool on = m_dlg.m_hvOn;
        // The serial number is read as the connection starts, before the tube can be switched on.
        if (m_dlg.m_monitorRunning || on) {
            const std::string serial = std::to_string(m_dlg.m_serialNumber);
            if (serial != m_base.serial) {
                // Another controller: what was counted belongs to the one before.
                if (m_wasOn)
                    m_countedUs += nowUs - m_lastLookUs;
                if (m_unsaved && m_loaded && m_store)
                    m_store->Save(Record());
                m_base = care::TubeRecord{};
                m_base.serial = serial;
                m_loaded = false;
                m_countedUs = 0;
                m_countedSwitchings = 0;
                m_countedLastHvOff.clear();
                m_unsaved = false;
                m_wasOn = false;
                if (m_store)
                    m_store->Load(serial, record::Iso8601(platform::CurrentLocalStamp()));
            }
        }
        if (m_base.serial.empty()) {
            m_lastLookUs = nowUs;
            return;
        }
        if (m_wasOn) {
            m_countedUs += nowUs - m_lastLookUs;
            m_unsaved = true;
        }
        if (on && !m_wasOn) {
            ++m_countedSwitchings;
            m_unsaved = true;
            m_lastSaveUs = nowUs;
        }
        const bool switchedOff = m_wasOn && !on;
        if (switchedOff)
            m_countedLastHvOff = record::Iso8601(platform::CurrentLocalStamp());
        m_wasOn = on;
        m_lastLookUs = nowUs;
        if (switchedOff || (on && nowUs - m_lastSaveUs >= kSaveWhileOnUs))
            SaveNow();
    } catch (...) {
        // Out of memory: the next look counts the time since this one.
    }
}

void TubeCare::SaveNow() {
    m_lastSaveUs = platform::CurrentClock().NowUs();
    // Until the file has been read, a save would replace the record with what this run counted.
    if (!m_loaded || !m_store)
        return;
    m_store->Save(Record());
    m_unsaved = false;
}

void TubeCare::TakeStoreNews() {
    if (!m_store)
        return;
    if (std::optional<care::RecordStore::Loaded> loaded = m_store->TakeLoaded()) {
        // A load for a controller connected before is of no use any more.
        if (loaded->record.serial == m_base.serial && !m_loaded) {
            m_base = loaded->record;
            m_loaded = true;
            if (!loaded->damage.empty()) {
                const QString path = QString::fromStdString(m_store->PathOf(m_base.serial));
                Tell(loaded->setAsideAs.empty()
                         ? QStringLiteral("The tube record %1 could not be read (%2); a new record was "
                                          "started in its place.")
                               .arg(path, QString::fromStdString(loaded->damage))
                         : QStringLiteral("The tube record %1 could not be read (%2); it was kept as %3 and "
                                          "a new record was started.")
                               .arg(path, QString::fromStdString(loaded->damage),
                                    QString::fromStdString(loaded->setAsideAs)));
                m_unsaved = true;
            }
            if (m_unsaved)
                SaveNow();
            RefreshWindows();
        }
    }
    const uint64_t saves = m_store->SavesDone();
    if (saves != m_savesSeen) {
        m_savesSeen = saves;
        m_saveFailureTold = false;
    }
    const std::string failure = m_store->TakeSaveFailure();
    if (!failure.empty() && !m_saveFailureTold) {
        m_saveFailureTold = true;
        m_unsaved = true;
        Tell(QStringLiteral("The tube record could not be saved to %1 (%2). The hour meter goes on counting "
                            "and saves again with the next change.")
                 .arg(QString::fromStdString(RecordPath()), QString::fromStdString(failure)));
    }
}

void TubeCare::ShowRecordWindow() {
    if (!m_recordWindow)
        m_recordWindow = new TubeRecordWindow(*this, &m_dlg);
    m_recordWindow->Refresh();
    ShowClearOfHvOff(*m_recordWindow);
    m_recordWindow->raise();
}

void TubeCare::RefreshWindows() {
    if (m_recordWindow && m_recordWindow->isVisible())
        m_recordWindow->Refresh();
}

void TubeCare::Tell(const QString& text) {
    m_lastMessage = text;
    platform::WriteNoticeLine("RavlenCtrl: " + text.toStdString());
    // Not modal and not waited for; a caption of its own, as the interlock poll answers open
    // question boxes by the application title alone.
    delete m_messageBox.data();
    auto* box =
        new QMessageBox(QMessageBox::Warning,
                        QString::fromStdString(platform::ApplicationTitle()) + QStringLiteral(": Tube Care"),
                        text, QMessageBox::Ok, &m_dlg);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setObjectName(QStringLiteral("tubeCareMessage"));
    ShowClearOfHvOff(*box);
    m_messageBox = box;
}
