/*
 * Keeps a tube's hour meter, switching count and event journal up to date by watching the dialog.
 * Each tick, activity announcement and query runs Observe, which counts HV-on time, writes journal
 * entries for what changed, and lets the timed exposure and the conditioning runner react. The
 * record is the loaded base plus what this run counted. Loads and saves go through RecordStore and
 * entries through Journal, and their worker threads' news is posted back through m_news, where
 * TakeStoreNews picks it up. Saves are held back until the controller's record has been loaded, so
 * this run's counts never overwrite a file not yet read.
 */
#include "care/tube_care.h"

#include <cstdlib>

#include "app/tube_control_dlg.h"
#include "care/conditioning_runner.h"
#include "care/timed_exposure.h"
#include "platform/clock.h"
#include "platform/file_worker.h"
#include "platform/output_file.h"
#include "platform/system.h"
#include "record/reading.h"

// When m_folder comes out empty, neither store nor journal is made: Note, SaveNow and
// ReadUserProfiles then do nothing.
TubeCare::TubeCare(CTubeControlDlg& dlg)
    : QObject(&dlg),
      m_dlg(dlg),
      m_folder(care::DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))),
      m_news(platform::ReturnLine::To(this)),
      m_profiles(care::BuiltInProfiles()),
      m_profileReader(std::make_unique<platform::FileWorker>(1)) {
    m_conditioning = std::make_unique<ConditioningRunner>(
        dlg, [this](care::Source source, const std::string& text) { Note(source, text); },
        [this](const std::string& profile, const std::string& outcome) {
            // A finished conditioning is counted into the record and saved at once, though SaveNow
            // still waits for a loaded record.
            m_countedConditioning = {profile, record::Iso8601(platform::CurrentLocalStamp()), outcome};
            m_unsaved = true;
            SaveNow();
            emit Changed();
        });
    if (!m_folder.empty()) {
        m_store = std::make_unique<care::RecordStore>(
            m_folder, [news = m_news, this] { news->Post([this] { TakeStoreNews(); }); });
        m_journal = std::make_unique<care::Journal>(
            m_folder, [news = m_news, this] { news->Post([this] { TakeStoreNews(); }); });
        m_journal->LoadEarlier(record::Iso8601(platform::CurrentLocalStamp()));
    }
    Note(care::Source::Program, "program started");
    ReadUserProfiles();
    // Switching shows here at once, not only at the next tick: HV ON and HV OFF start a
    // handler, pause on the board and end, and each of those is announced.
    m_previousObserver = dlg.ActivityObserver();
    // The previous observer still runs first; the destructor puts it back.
    dlg.SetActivityObserver([this] {
        if (m_previousObserver)
            m_previousObserver();
        Observe();
    });
    m_lastLookUs = platform::CurrentClock().NowUs();
    m_exposure = std::make_unique<TimedExposure>(dlg, *this);
    // What a stop voided is said once, by who had asked for it.
    platform::DialogWindow::SetDroppedObserver(
        [this](const std::string& from, int count, const std::string& cause) {
            // Example: from "" with count 2 gives "dropped 2 requests of the program, asked for
            // before " followed by the cause.
            Note(care::Source::Stop,
                 "dropped " + std::to_string(count) + (count == 1 ? " request" : " requests") + " of " +
                     (from.empty() ? std::string("the program") : from) + ", asked for before " + cause);
        });
}

TubeCare::~TubeCare() {
    // Both hooks are removed first, so no callback reaches this object while it is being torn
    // down.
    platform::DialogWindow::SetDroppedObserver({});
    m_dlg.SetActivityObserver(m_previousObserver);
    m_conditioning->Abandon();
    // The shutdown has switched off by now, perhaps without a handler to announce it.
    Observe();
    // Without a loaded record, what this run counted since the last save is dropped rather than
    // written over an unread file.
    if (m_unsaved && m_loaded && m_store)
        m_store->Save(Record());
    Note(care::Source::Program, "program ended");
    m_news->Close();
}

void TubeCare::OnTickShown(const CTubeControlDlg&, const TickShown&) noexcept {
    // The interlock is known once a tick of the connection has polled it.
    Observe(true);
    // Rereads on the tick once kProfilesRereadUs have passed since the last ask, not since the
    // last answer.
    if (platform::CurrentClock().NowUs() - m_profilesAskedUs >= kProfilesRereadUs)
        ReadUserProfiles();
    m_conditioning->OnTick();
    emit Changed();
}

namespace {

// A profiles file is a few lines; anything much larger is not one.
constexpr size_t kLargestProfilesFile = 64 * 1024;

}  // namespace

void TubeCare::ReadUserProfiles() {
    m_profilesAskedUs = platform::CurrentClock().NowUs();
    if (m_folder.empty())
        return;
    const std::string path = m_folder + "/" + care::kUserProfilesFileName;
    // A read still under way answers for this one too (the queue holds one).
    m_profileReader->TryPost([news = m_news, path, this] {
        std::string text, error;
        std::vector<care::ConditioningProfile> profiles;
        std::vector<std::string> errors;
        switch (platform::ReadRegularFile(path, kLargestProfilesFile, text, error)) {
            case platform::ReadOutcome::Missing:
                break;
            case platform::ReadOutcome::Read: {
                care::UserProfiles read = care::ParseUserProfiles(text, path);
                profiles = std::move(read.profiles);
                errors = std::move(read.errors);
                break;
            }
            case platform::ReadOutcome::Failed:
                errors.push_back(path + ": " + error);
                break;
        }
        news->Post([this, profiles = std::move(profiles), errors = std::move(errors)]() mutable {
            // Rebuilt from the built-ins each time, so a profile removed from the file disappears;
            // a missing file leaves only the built-ins. Pointers from Profile point into this
            // vector and do not survive the replacement.
            m_profiles = care::BuiltInProfiles();
            m_profiles.insert(m_profiles.end(), profiles.begin(), profiles.end());
            m_profileProblems = std::move(errors);
            emit ProfilesRead();
        });
    });
}

const care::ConditioningProfile* TubeCare::Profile(const std::string& name) const {
    for (const care::ConditioningProfile& p : m_profiles)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Zero while the high voltage is on; nothing when no HV OFF was ever recorded for this tube.
std::optional<long long> TubeCare::IdleSeconds() const {
    if (m_dlg.m_hvOn)
        return 0;
    const care::TubeRecord record = Record();
    if (record.lastHvOff.empty())
        return std::nullopt;
    return care::SecondsBetween(record.lastHvOff, record::Iso8601(platform::CurrentLocalStamp()));
}

std::string TubeCare::RecommendedProfile() const {
    return care::RecommendedProfile(IdleSeconds());
}

care::TubeRecord TubeCare::Record() const {
    care::TubeRecord r = m_base;
    // Only whole seconds are added on each call, and m_countedUs keeps the rest: 2.7 s counted
    // adds 2 s now, and the remaining 0.7 s is added once it makes up a whole second with later
    // time.
    r.hvOnSeconds += m_countedUs / 1'000'000;
    r.switchings += m_countedSwitchings;
    if (!m_countedLastHvOff.empty())
        r.lastHvOff = m_countedLastHvOff;
    if (!m_countedConditioning.profile.empty()) {
        r.conditioningProfile = m_countedConditioning.profile;
        r.conditioningDate = m_countedConditioning.date;
        r.conditioningOutcome = m_countedConditioning.outcome;
    }
    return r;
}

std::string TubeCare::RecordPath() const {
    return m_store && !m_base.serial.empty() ? m_store->PathOf(m_base.serial) : std::string();
}

// An exception in any step skips the steps after it for this look only.
void TubeCare::Observe(bool tick) noexcept {
    try {
        Count();
        WatchEvents(tick);
        // The activity observer is hooked before m_exposure is made, so the check covers a look
        // during construction.
        if (m_exposure)
            m_exposure->Look();
        // After the journal has seen what changed, so that it still knows who switched off.
        m_conditioning->Watch();
    } catch (...) {
        // Out of memory: the next look counts the time since this one.
    }
}

void TubeCare::Count() {
    const uint64_t nowUs = platform::CurrentClock().NowUs();
    const bool on = m_dlg.m_hvOn;
    // The serial number is read as the connection starts, before the tube can be switched on.
    if (m_dlg.m_monitorRunning || on) {
        const std::string serial = care::SerialText(m_dlg.m_serialNumber);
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
            m_countedConditioning = {};
            m_unsaved = false;
            m_wasOn = false;
            if (m_store)
                m_store->Load(serial, record::Iso8601(platform::CurrentLocalStamp()));
        }
    }
    // With no controller known, nothing is counted, but the look time moves on, so time before the
    // serial arrives is never counted later.
    if (m_base.serial.empty()) {
        m_lastLookUs = nowUs;
        return;
    }
    // Example: on at the look before, 500 000 us ago, adds 500 000 us whether or not it is still
    // on now.
    if (m_wasOn) {
        m_countedUs += nowUs - m_lastLookUs;
        m_unsaved = true;
    }
    // Counts the rising edge only; resetting m_lastSaveUs makes periodic saves count from the
    // switch-on.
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
    // Saves at each switch-off and, while on, once kSaveWhileOnUs have passed since the last save;
    // SaveNow resets that time.
    if (switchedOff || (on && nowUs - m_lastSaveUs >= kSaveWhileOnUs))
        SaveNow();
}

care::Source TubeCare::Actor() const {
    if (m_conditioning && m_conditioning->Acting())
        return care::Source::Conditioning;
    return m_dlg.RemoteActing() ? care::Source::Remote : care::Source::Operator;
}

// The first matching cause wins: an exposure ending at zero during a stop is journaled as Timer,
// not Stop.
care::Source TubeCare::SwitchOffSource() const {
    if (m_exposure && m_exposure->EndingAtZero())
        return care::Source::Timer;
    if (m_conditioning && m_conditioning->SwitchingOff())
        return care::Source::Conditioning;
    // A stop is also taken as the cause when one finished since the last look that had no command
    // and no stop running.
    if (platform::DialogWindow::StopRunning() || platform::DialogWindow::StopsTaken() != m_seen.stops)
        return care::Source::Stop;
    if (m_dlg.m_endedByFailure || m_dlg.m_shutdownStarted)
        return care::Source::Program;
    if (!lastInterlockClosed)
        return care::Source::Interlock;
    return Actor();
}

void TubeCare::Note(care::Source source, const std::string& text) {
    if (!m_journal)
        return;
    m_journal->Write(record::Iso8601(platform::CurrentLocalStamp()), source, text);
    TakeJournalNews();
}

void TubeCare::TakeJournalNews() {
    if (!m_journal)
        return;
    if (m_journal->TakeEarlier())
        emit JournalChanged();
    if (const std::optional<std::string> failure = m_journal->TakeFailure();
        failure && !m_journalFailureTold) {
        m_journalFailureTold = true;
        Tell(
            QStringLiteral("The event journal stopped: %1. The newest entries of this run are still shown in "
                           "\"Event Journal...\".")
                .arg(QString::fromStdString(*failure)));
    }
}

void TubeCare::WatchEvents(bool tick) {
    using care::Source;
    const bool connected = m_dlg.m_monitorRunning;
    // The interlock state is forgotten on each connect and disconnect, so it is learned anew from
    // the next tick.
    if (connected != m_seen.connected) {
        m_seen.connected = connected;
        m_seen.interlockKnown = false;
        if (connected)
            Note(Actor(), "connected: controller " + care::SerialText(m_dlg.m_serialNumber) + ", " +
                              m_dlg.GetDlgItemText(IDC_MODEL_NAME));
        else
            Note(m_dlg.m_shutdownStarted ? Source::Program : Source::Stop, "disconnected");
    }
    if (connected && tick && !m_seen.interlockKnown) {
        m_seen.interlockKnown = true;
        // Seeded with the opposite value so that the check below journals the current state once,
        // e.g. closed gives "interlock closed".
        m_seen.interlockClosed = !lastInterlockClosed;
    }
    if (connected && m_seen.interlockKnown && lastInterlockClosed != m_seen.interlockClosed) {
        m_seen.interlockClosed = lastInterlockClosed;
        Note(Source::Interlock, lastInterlockClosed ? "interlock closed" : "interlock open");
    }

    // A setpoint application: what was typed when its click started, what was applied once
    // the last handler has returned.
    const int command = m_dlg.CommandRunning();
    // The edits are read when the click starts, because the handler may change them before it
    // returns.
    if (!m_applying && (command == IDC_SET_HV_AND_UA || command == IDC_HV_ON)) {
        m_applying = command;
        m_applyingSource = Actor();
        m_requestedKv = m_dlg.GetDlgItemText(IDC_KV_EDIT);
        m_requestedUa = m_dlg.GetDlgItemText(IDC_UA_EDIT);
    }
    const bool on = m_dlg.m_hvOn;
    if (on != m_seen.hvOn) {
        m_seen.hvOn = on;
        if (on)
            Note(m_applying == IDC_HV_ON ? m_applyingSource : Actor(), "HV ON");
        else
            Note(m_lastOffSource = SwitchOffSource(), "HV OFF");
    }
    if (m_applying && command == 0) {
        // Cut short by a stop, or HV ON answered No: nothing was applied.
        if (on && platform::DialogWindow::StopsTaken() == m_seen.stops)
            Note(m_applyingSource, "setpoints applied: requested " + m_requestedKv + " kV " + m_requestedUa +
                                       " uA, applied " + record::Fixed(m_dlg.m_appliedKv, 1) + " kV " +
                                       record::Fixed(m_dlg.m_appliedUa, 1) + " uA");
        m_applying = 0;
    }
    // The stop count is brought up to date only when no command and no stop run, so a stop during
    // a handler stays visible to SwitchOffSource and to the check above.
    if (command == 0 && !platform::DialogWindow::StopRunning())
        m_seen.stops = platform::DialogWindow::StopsTaken();

    const std::optional<ReadingsShown> readings = m_dlg.Readings();
    const bool recording = readings && readings->recording;
    if (recording != m_seen.recording) {
        m_seen.recording = recording;
        if (recording) {
            Note(Actor(), "recording started: " + readings->path);
        } else {
            // Stopped by the recorder itself when it has a new message for the operator.
            const QString message = readings ? readings->lastMessage : QString();
            // A recorder message that changed since the last look means the recorder stopped
            // itself: the entry is the program's and carries that message.
            Note(message != m_readingsMessageSeen ? Source::Program : Actor(),
                 message != m_readingsMessageSeen ? "recording stopped: " + message.toStdString()
                                                  : std::string("recording stopped"));
        }
    }
    if (readings)
        m_readingsMessageSeen = readings->lastMessage;
    if (m_dlg.m_endedByFailure && !m_seen.failed) {
        m_seen.failed = true;
        Note(Source::Program, "device error: " + m_dlg.m_failureCause);
    }
}

std::string TubeCare::TubeAnswer() {
    // Up to this moment, also when no handler has announced a switch-off yet.
    Observe();
    const care::TubeRecord r = Record();
    if (r.serial.empty())
        return {};
    // Example: serial, hours text, switching count and last HV OFF joined with commas; empty while
    // no controller is known.
    return r.serial + "," + care::HoursText(r.hvOnSeconds) + "," + std::to_string(r.switchings) + "," +
           r.lastHvOff;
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
                // A damaged record is marked unsaved so that the new one is written at once.
                m_unsaved = true;
            }
            if (m_unsaved)
                SaveNow();
            emit Changed();
        }
    }
    const uint64_t saves = m_store->SavesDone();
    // A save that has reached the disk since the last failure allows the next failure to be told
    // again.
    if (saves != m_savesSeen) {
        m_savesSeen = saves;
        m_saveFailureTold = false;
    }
    TakeJournalNews();
    // Emitted on every call, whatever the news was.
    emit JournalChanged();
    const std::string failure = m_store->TakeSaveFailure();
    if (!failure.empty() && !m_saveFailureTold) {
        m_saveFailureTold = true;
        // Marked unsaved so that the next save, or the one when the program ends, writes the
        // record again.
        m_unsaved = true;
        Tell(QStringLiteral("The tube record could not be saved to %1 (%2). The hour meter goes on counting "
                            "and saves again with the next change.")
                 .arg(QString::fromStdString(RecordPath()), QString::fromStdString(failure)));
    }
}

void TubeCare::Tell(const QString& text) {
    m_lastMessage = text;
    platform::WriteNoticeLine("RavlenCtrl: " + text.toStdString());
    emit Told(text);
}
