// Tube care beside the main dialog: the tube's record with its high-voltage hour meter, and
// the event journal. It watches the dialog's state (at every tick it shows and whenever a
// handler starts, pauses or ends) and says what changed through its signals; its windows and
// their window-menu items (ui/care_windows.h) listen, so that tube care needs none of them to
// build, run or be driven remotely. Nothing here touches the board, a pause or the activity
// log; file work runs on the record store's thread, and a failure here stays here: the
// operator is told in a message that leaves the ticks running, and the tube goes on as before.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tick_observer.h"
#include "care/conditioning_plan.h"
#include "care/journal.h"
#include "care/record_store.h"
#include "care/tube_record.h"
#include "platform/return_line.h"

class CTubeControlDlg;
class TimedExposure;
class ConditioningRunner;
namespace platform {
class FileWorker;
}  // namespace platform

class TubeCare : public QObject, public TickObserver {
    Q_OBJECT
public:
    // While the high voltage is on, the record is saved at least this often, so that a crash
    // or a power cut loses less than a minute of the hour meter.
    static constexpr uint64_t kSaveWhileOnUs = 30'000'000;

    // Starts watching the dialog.
    explicit TubeCare(CTubeControlDlg& dlg);
    ~TubeCare() override;

    void OnTickShown(const CTubeControlDlg& dlg, const TickShown& shown) noexcept override;

    // The record of the controller connected last, with the high-voltage time counted up to
    // the last look; its serial is empty before the first connection.
    care::TubeRecord Record() const;
    // The record's file has been read (or found missing or damaged), so saves may replace it.
    bool RecordRead() const { return m_loaded; }
    // The file of the record; empty without a data folder or before the first connection.
    std::string RecordPath() const;
    const std::string& DataFolder() const { return m_folder; }

    ConditioningRunner& Conditioning() const { return *m_conditioning; }

    // The conditioning profiles: the built-in ones, then the user's from the data folder as
    // they were read last, with a message for each line left out. The file is read off the
    // dialog's thread: at the start, whenever the Condition Tube window opens, and every few
    // seconds of ticks, so that a script finds a profile soon after it was written.
    static constexpr uint64_t kProfilesRereadUs = 5'000'000;
    const std::vector<care::ConditioningProfile>& Profiles() const { return m_profiles; }
    const std::vector<std::string>& ProfileProblems() const { return m_profileProblems; }
    const care::ConditioningProfile* Profile(const std::string& name) const;
    void ReadUserProfiles();
    // How long the tube has stood since its last HV OFF: 0 while the high voltage is on, none
    // when no HV OFF is on record (long idle). The profile that calls for, by name; empty when
    // no conditioning is needed.
    std::optional<long long> IdleSeconds() const;
    std::string RecommendedProfile() const;
    // The journal; none without a data folder.
    const care::Journal* EventJournal() const { return m_journal.get(); }
    // What SYSTem:TUBE? answers: <serial>,<hours>,<switchings>,<last HV OFF>; empty before
    // the first connection.
    std::string TubeAnswer();

    // The timed exposure; it lives as long as tube care.
    TimedExposure* Exposure() const { return m_exposure.get(); }

    // The last message the operator was given (Told says it as it comes).
    const QString& LastMessage() const { return m_lastMessage; }

    // Takes what the store's thread reported.
    void TakeStoreNews();
    // Writes a line to the journal, now; for the features beside tube care that journal too.
    void Note(care::Source source, const std::string& text);

signals:
    // The user's profiles have been read (again).
    void ProfilesRead();
    // The record, the idle time or the last conditioning may read differently now.
    void Changed();
    // The journal may show more: its earlier entries were read, or its thread has reported.
    void JournalChanged();
    // A message for the operator: something here failed, and the tube goes on as before.
    void Told(const QString& text);

private:
    friend class TimedExposure;
    // Counts the high-voltage time up to now and journals what changed; tick says a monitor
    // tick has just polled the board.
    void Observe(bool tick = false) noexcept;
    void Count();
    void SaveNow();
    void Tell(const QString& text);
    void TakeJournalNews();
    void WatchEvents(bool tick);
    care::Source Actor() const;
    care::Source SwitchOffSource() const;

    CTubeControlDlg& m_dlg;
    std::function<void()> m_previousObserver;
    std::string m_folder;
    std::shared_ptr<platform::ReturnLine> m_news;
    std::unique_ptr<care::RecordStore> m_store;  // none without a data folder

    // The record as read, and what was counted since (also before it was read).
    care::TubeRecord m_base;
    bool m_loaded = false;
    uint64_t m_countedUs = 0;
    uint64_t m_countedSwitchings = 0;
    std::string m_countedLastHvOff;
    // The last conditioning run that ended in this run; none while its profile is empty.
    struct Conditioned {
        std::string profile;
        std::string date;
        std::string outcome;
    } m_countedConditioning;
    bool m_unsaved = false;

    bool m_wasOn = false;
    uint64_t m_lastLookUs = 0;
    uint64_t m_lastSaveUs = 0;
    bool m_saveFailureTold = false;
    uint64_t m_savesSeen = 0;

    std::unique_ptr<care::Journal> m_journal;
    bool m_journalFailureTold = false;
    QString m_readingsMessageSeen;
    // What the journal saw last.
    struct Seen {
        bool connected = false;
        bool hvOn = false;
        bool interlockClosed = false;
        bool interlockKnown = false;
        bool recording = false;
        bool failed = false;
        int stops = 0;
    } m_seen;
    // A setpoint application under way: the click that runs it, who clicked, what was typed.
    int m_applying = 0;
    care::Source m_applyingSource = care::Source::Operator;
    std::string m_requestedKv, m_requestedUa;

    // Who switched off last, as the journal wrote it.
    care::Source m_lastOffSource = care::Source::Operator;
    std::unique_ptr<TimedExposure> m_exposure;

    std::unique_ptr<ConditioningRunner> m_conditioning;
    std::vector<care::ConditioningProfile> m_profiles;
    std::vector<std::string> m_profileProblems;
    std::unique_ptr<platform::FileWorker> m_profileReader;
    uint64_t m_profilesAskedUs = 0;
    QString m_lastMessage;
};
