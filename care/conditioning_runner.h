// Runs a conditioning profile on the tube from beside the dialog: each step typed into the
// dialog's edits and applied as "Set High Voltage and Current" applies it, the first behind
// HV ON's own question, then held on the monitor ticks while the readings are watched.
//
// It lives on the dialog's thread and acts only through care/dialog_actions, queued with
// RunWhenIdle like a click. Whatever ends a run other than its own last step (the stop, the
// interlock, a device error, the high voltage going off by itself, work the dialog dropped, a
// second instability at one step) ends it with the high voltage off.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "care/conditioning_plan.h"
#include "care/journal.h"

class CTubeControlDlg;

class ConditioningRunner : public QObject {
    Q_OBJECT
public:
    // Ticks after a step's application before its readings count: the dialog has waited for
    // them to come near during the application already, and the display average needs a few
    // more ticks to leave the previous step behind.
    static constexpr int kSettleTicks = 3;
    // Readings out of band on this many ticks running make a step unstable.
    static constexpr int kUnstableTicks = 3;
    static constexpr double kCurrentBand = 0.20;  // either way from the setpoint
    static constexpr double kVoltageDrop = 0.10;  // below the setpoint
    // The hold one step back after an instability.
    static constexpr int kStepBackHoldS = 5 * 60;

    using Note = std::function<void(care::Source, const std::string&)>;
    // The run's profile and its outcome, for the tube's record.
    using Outcome = std::function<void(const std::string& profile, const std::string& outcome)>;
    ConditioningRunner(CTubeControlDlg& dlg, Note note, Outcome outcome);
    ~ConditioningRunner() override;

    // The steps the profile makes of the connected model's limits.
    std::vector<care::ConditioningStep> Plan(const care::ConditioningProfile& profile) const;
    // Why a run could not start.
    enum class Refusal { None, Running, NotConnected, HighVoltageOn, NotUsable, NoSteps };
    // Starts a run: false with the reason when the tube cannot be switched on now. With
    // answerYes the first step's HV ON question counts as answered Yes by whoever started the
    // run (an allowed remote client), as OUTPut ON's does.
    bool Start(const care::ConditioningProfile& profile, bool stayAtLastStep, std::string& why,
               bool answerYes = false, Refusal* refusal = nullptr);
    // The operator's stop (the window's Stop, or the window closed): the stop's own path.
    void Stop(const std::string& reason);
    // The window's Stop: the program's stop at every moment, ending the run if one goes on.
    void PressStop(const std::string& reason);
    // The program ends: the dialog switches off by itself; only the outcome is kept.
    void Abandon();

    // At each tick the window shows, and whenever the dialog's activity may have changed.
    void OnTick();
    void Watch();

    bool Running() const { return m_state != State::Idle; }
    const CTubeControlDlg& Dialog() const { return m_dlg; }
    // The runner's own clicks are running: what they do is the routine's.
    bool Acting() const { return m_acting; }
    // A switch-off that the routine asked for has not been seen yet.
    bool SwitchingOff() const { return m_switchingOff; }

    const std::string& ProfileName() const { return m_profile.name; }
    const std::vector<care::ConditioningStep>& Steps() const { return m_steps; }
    // The step applied or being applied, -1 before the first.
    int StepIndex() const { return m_index; }
    // When the step now held was applied (its hold counts from there); 0 while none is held.
    uint64_t HoldingSinceUs() const { return m_state == State::Holding ? m_appliedAtUs : 0; }
    // Seconds of the run still to go, as planned from now; the whole plan before it is on.
    int SecondsLeft() const;
    // What the last run came to ("completed", "stopped by the operator", ...); empty before.
    const std::string& LastOutcome() const { return m_lastOutcome; }
    // The same in one word's kind; meaningful once LastOutcome() is not empty.
    care::ConditioningEnd LastEnd() const { return m_lastEnd; }

signals:
    void Changed();

private:
    enum class State { Idle, Queued, Applying, Holding };
    enum class Off { Now, WhenIdle, Keep };

    void Queue(int index, int holdS);
    void Apply(int index, int holdS);
    void Unstable();
    void Next();
    struct Why {
        std::string text;
        care::ConditioningEnd end;
    };
    void End(const Why& outcome, Off off);
    void SwitchOffWhenIdle();
    // Why the high voltage is off when the routine did not switch it off.
    Why OffReason() const;
    // "interrupted: " and why the high voltage went off.
    Why Interrupted() const;
    std::string StepText(int index) const;

    CTubeControlDlg& m_dlg;
    Note m_note;
    Outcome m_outcome;

    State m_state = State::Idle;
    care::ConditioningProfile m_profile;
    std::vector<care::ConditioningStep> m_steps;
    std::vector<int> m_instabilities;  // per step
    bool m_stay = false;
    bool m_answerYes = false;
    bool m_switchedOn = false;  // HV ON of this run went through
    int m_index = -1;
    int m_holdS = 0;
    int m_appliedKv = 0, m_appliedUa = 0;
    uint64_t m_appliedAtUs = 0;
    int m_ticksHeld = 0;
    int m_badTicks = 0;
    int m_stopsAtStart = 0;
    // Work queued before a run ended finds a newer generation and does nothing.
    uint64_t m_generation = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    bool m_acting = false;
    bool m_switchingOff = false;
    std::string m_lastOutcome;
    care::ConditioningEnd m_lastEnd = care::ConditioningEnd::Done;
};
