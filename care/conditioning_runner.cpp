#include "care/conditioning_runner.h"

#include <algorithm>
#include <cmath>

#include "app/process_state.h"
#include "app/tube_control_dlg.h"
#include "care/dialog_actions.h"
#include "platform/c_numbers.h"
#include "platform/clock.h"
#include "platform/dialog_window.h"

namespace {

// The dialog's applied values carry the power cap's tiny nudge; a setpoint typed by hand
// differs by a whole unit at least.
constexpr double kSameSetpoint = 0.5;

// Whoever watches the dialog sees what the routine's clicks did while they still count as
// the routine's: a switching without a pause is otherwise only announced once it has returned.
class OwnClicks {
public:
    OwnClicks(bool& flag, CTubeControlDlg& dlg) : m_flag(flag), m_dlg(dlg) { m_flag = true; }
    ~OwnClicks() {
        if (const auto& observer = m_dlg.ActivityObserver())
            observer();
        m_flag = false;
    }
    OwnClicks(const OwnClicks&) = delete;
    OwnClicks& operator=(const OwnClicks&) = delete;

private:
    bool& m_flag;
    CTubeControlDlg& m_dlg;
};

}  // namespace

ConditioningRunner::ConditioningRunner(CTubeControlDlg& dlg, Note note, Outcome outcome)
    : m_dlg(dlg), m_note(std::move(note)), m_outcome(std::move(outcome)) {}

ConditioningRunner::~ConditioningRunner() = default;

std::vector<care::ConditioningStep> ConditioningRunner::Plan(const care::ConditioningProfile& profile) const {
    if (!m_dlg.m_monitorRunning && !m_dlg.m_hvOn)
        return {};
    return care::PlanConditioning(
        {m_dlg.m_kvMin, m_dlg.m_kvMax, m_dlg.m_uaMin, m_dlg.m_uaMax, m_dlg.m_setpointPowerLimitMw}, profile);
}

bool ConditioningRunner::Start(const care::ConditioningProfile& profile, bool stayAtLastStep,
                               std::string& why, bool answerYes, Refusal* refusal) {
    const auto refuse = [&](Refusal r, std::string text) {
        why = std::move(text);
        if (refusal != nullptr)
            *refusal = r;
        return false;
    };
    if (Running())
        return refuse(Refusal::Running, "A conditioning run is under way.");
    if (!m_dlg.m_monitorRunning)
        return refuse(Refusal::NotConnected, "Connect to the controller first (Start).");
    if (m_dlg.m_hvOn)
        return refuse(Refusal::HighVoltageOn,
                      "Switch the high voltage off first: a conditioning run starts with HV ON.");
    if (!care::Usable(m_dlg, IDC_HV_ON))
        return refuse(Refusal::NotUsable,
                      "HV ON cannot be pressed now: the interlock is open or the controller is not ready.");
    std::vector<care::ConditioningStep> steps = Plan(profile);
    if (steps.empty())
        return refuse(Refusal::NoSteps, "The profile \"" + profile.name + "\" has no steps on this tube.");
    if (refusal != nullptr)
        *refusal = Refusal::None;
    m_answerYes = answerYes;
    m_profile = profile;
    m_steps = std::move(steps);
    m_instabilities.assign(m_steps.size(), 0);
    m_stay = stayAtLastStep;
    m_switchedOn = false;
    m_appliedKv = m_appliedUa = 0;
    m_stopsAtStart = platform::DialogWindow::StopsTaken();
    m_lastOutcome.clear();
    m_note(care::Source::Conditioning,
           "start: profile " + m_profile.name + ", " + std::to_string(m_steps.size()) + " steps, planned " +
               care::HoldText(care::PlannedSeconds(m_steps)) + (m_stay ? ", staying at the last step" : ""));
    Queue(0, m_steps[0].holdS);
    return true;
}

void ConditioningRunner::Queue(int index, int holdS) {
    m_state = State::Queued;
    m_index = index;
    m_holdS = holdS;
    const uint64_t generation = m_generation;
    m_dlg.RunWhenIdle({platform::DialogWindow::StopGeneration(), "conditioning"},
                      [this, alive = std::weak_ptr<int>(m_alive), generation](bool run) {
                          // The dialog drops what still waits as it ends, perhaps after tube care has gone.
                          if (alive.expired() || generation != m_generation || m_state != State::Queued)
                              return;
                          if (!run) {
                              // A stop dropped it, or the dialog ends: either switches off by itself.
                              End(Interrupted(), Off::WhenIdle);
                              return;
                          }
                          Apply(m_index, m_holdS);
                      });
    emit Changed();
}

void ConditioningRunner::Apply(int index, int holdS) {
    m_state = State::Applying;
    const uint64_t generation = m_generation;
    const care::ConditioningStep s = m_steps[static_cast<size_t>(index)];
    const std::string kv = std::to_string(s.kv);
    const std::string ua = std::to_string(s.ua);
    m_note(care::Source::Conditioning, StepText(index) + ": " + kv + " kV " + ua + " uA, hold " +
                                           care::HoldText(holdS) + " (" + s.label + ")");
    {
        OwnClicks own(m_acting, m_dlg);
        if (!m_switchedOn) {
            if (m_dlg.m_hvOn) {
                // Someone else switched on meanwhile: the run is not started on their tube.
                End({"not started: the high voltage was switched on meanwhile",
                     care::ConditioningEnd::Failed},
                    Off::Keep);
                return;
            }
            // The edits hold the first step's values when the operator is asked.
            care::TypeSetpoints(m_dlg, kv, ua);
            if (!care::SwitchOn(m_dlg, m_answerYes)) {
                End(platform::DialogWindow::StopsTaken() != m_stopsAtStart
                        ? Why{"not started: stopped by the stop", care::ConditioningEnd::Stopped}
                        // The operator's No is a stop; with the question answered for the
                        // caller, HV ON itself did not go through.
                        : Why{"not started: HV ON was not confirmed",
                              m_answerYes ? care::ConditioningEnd::Failed : care::ConditioningEnd::Stopped},
                    Off::WhenIdle);
                return;
            }
            m_switchedOn = true;
        } else if (s.kv != m_appliedKv || s.ua != m_appliedUa) {
            if (!m_dlg.m_hvOn) {
                End(Interrupted(), Off::WhenIdle);
                return;
            }
            if (!care::TypeSetpoints(m_dlg, kv, ua)) {
                End({"ended: \"Set High Voltage and Current\" could not be pressed",
                     care::ConditioningEnd::Failed},
                    Off::WhenIdle);
                return;
            }
        }
    }
    // Ended while HV ON's question was open (the window closed under it): whatever the
    // answer was, the run is over, and the high voltage goes off with it.
    if (generation != m_generation) {
        if (m_dlg.m_hvOn)
            SwitchOffWhenIdle();
        return;
    }
    // A stop during the application has cut it short and switched off.
    if (!m_dlg.m_hvOn || platform::DialogWindow::StopsTaken() != m_stopsAtStart) {
        End(Interrupted(), Off::WhenIdle);
        return;
    }
    m_appliedKv = s.kv;
    m_appliedUa = s.ua;
    m_holdS = holdS;
    m_appliedAtUs = platform::CurrentClock().NowUs();
    m_ticksHeld = 0;
    m_badTicks = 0;
    m_state = State::Holding;
    emit Changed();
}

void ConditioningRunner::OnTick() {
    Watch();
    if (m_state != State::Holding)
        return;
    if (std::abs(m_dlg.m_appliedKv - m_appliedKv) > kSameSetpoint ||
        std::abs(m_dlg.m_appliedUa - m_appliedUa) > kSameSetpoint) {
        End({"ended: the setpoints were changed outside the run", care::ConditioningEnd::Failed},
            Off::WhenIdle);
        return;
    }
    ++m_ticksHeld;
    if (m_ticksHeld > kSettleTicks) {
        const bool bad = std::abs(m_dlg.m_measuredUa - m_appliedUa) > kCurrentBand * m_appliedUa ||
                         m_dlg.m_measuredKv < (1 - kVoltageDrop) * m_appliedKv;
        m_badTicks = bad ? m_badTicks + 1 : 0;
        if (m_badTicks >= kUnstableTicks) {
            Unstable();
            return;
        }
    }
    // A step that ends says so itself; the tick's own refresh of the window is tube care's,
    // right after this.
    if (platform::CurrentClock().NowUs() - m_appliedAtUs >= static_cast<uint64_t>(m_holdS) * 1'000'000)
        Next();
}

void ConditioningRunner::Watch() {
    if (m_switchingOff && !m_dlg.m_hvOn)
        m_switchingOff = false;
    // While its own clicks run, the high voltage may be off on purpose (before HV ON).
    const bool shouldBeOn = m_state == State::Holding || (m_state == State::Queued && m_switchedOn);
    if (shouldBeOn && !m_dlg.m_hvOn)
        End(Interrupted(), Off::WhenIdle);
}

void ConditioningRunner::Unstable() {
    const int index = m_index;
    const std::string what = StepText(index) + " unstable: measured " +
                             Format("%.1f kV %.1f uA", m_dlg.m_measuredKv, m_dlg.m_measuredUa) + " on " +
                             std::to_string(kUnstableTicks) + " ticks running, set " +
                             std::to_string(m_appliedKv) + " kV " + std::to_string(m_appliedUa) + " uA";
    if (++m_instabilities[static_cast<size_t>(index)] >= 2) {
        End({"failed: unstable twice at " + StepText(index) + " (" + what + ")",
             care::ConditioningEnd::Failed},
            Off::WhenIdle);
        return;
    }
    const int back = std::max(0, index - 1);
    m_note(care::Source::Conditioning,
           "step back: " + what + "; back to " + StepText(back) + " for " + care::HoldText(kStepBackHoldS));
    Queue(back, kStepBackHoldS);
}

void ConditioningRunner::Next() {
    const int next = m_index + 1;
    if (next < static_cast<int>(m_steps.size())) {
        Queue(next, m_steps[static_cast<size_t>(next)].holdS);
        return;
    }
    if (m_stay)
        End({"completed, left at the last step", care::ConditioningEnd::Done}, Off::Keep);
    else
        End({"completed", care::ConditioningEnd::Done}, Off::WhenIdle);
}

void ConditioningRunner::Stop(const std::string& reason) {
    if (!Running())
        return;
    End({reason, care::ConditioningEnd::Stopped}, Off::Now);
}

void ConditioningRunner::PressStop(const std::string& reason) {
    if (Running())
        End({reason, care::ConditioningEnd::Stopped}, Off::Now);
    else
        m_dlg.RequestStop();
}

void ConditioningRunner::Abandon() {
    if (!Running())
        return;
    // The dialog's shutdown switches off; nothing here may act on the dialog any more.
    m_state = State::Idle;
    ++m_generation;
    m_lastOutcome = "interrupted: the program ended";
    m_lastEnd = care::ConditioningEnd::Failed;
    m_note(care::Source::Conditioning, "end: " + m_lastOutcome + ", at " + StepText(m_index));
    if (m_switchedOn)
        m_outcome(m_profile.name, m_lastOutcome);
}

void ConditioningRunner::End(const Why& outcome, Off off) {
    if (m_state == State::Idle)
        return;
    m_state = State::Idle;
    // Work queued for this run finds it over.
    ++m_generation;
    m_lastOutcome = outcome.text;
    m_lastEnd = outcome.end;
    m_note(care::Source::Conditioning, "end: " + outcome.text + ", at " + StepText(m_index));
    if (m_switchedOn)
        m_outcome(m_profile.name, outcome.text);
    if (off == Off::Now) {
        // The stop also while HV ON's own sequence runs and the high voltage is not on yet:
        // it cuts that sequence short before it switches on.
        m_switchingOff = m_dlg.m_hvOn;
        OwnClicks own(m_acting, m_dlg);
        m_dlg.RequestStop();
    } else if (m_dlg.m_hvOn && off != Off::Keep) {
        SwitchOffWhenIdle();
    }
    emit Changed();
}

void ConditioningRunner::SwitchOffWhenIdle() {
    m_switchingOff = true;
    // HV OFF's own sequence once no handler runs; dropped only by a stop or the dialog's end,
    // which switch off by themselves, and then it makes sure.
    CTubeControlDlg& dlg = m_dlg;
    m_dlg.RunWhenIdle([&dlg](bool) {
        if (dlg.m_hvOn)
            care::SwitchOffNow(dlg);
    });
}

ConditioningRunner::Why ConditioningRunner::OffReason() const {
    using care::ConditioningEnd;
    if (m_dlg.m_endedByFailure)
        return {"device error: " + m_dlg.m_failureCause, ConditioningEnd::Failed};
    if (platform::DialogWindow::StopRunning() || platform::DialogWindow::StopsTaken() != m_stopsAtStart)
        return {"stopped by the stop", ConditioningEnd::Stopped};
    if (m_dlg.m_shutdownStarted)
        return {"the program ends", ConditioningEnd::Failed};
    if (!lastInterlockClosed)
        return {"the interlock opened", ConditioningEnd::Failed};
    if (!m_dlg.m_monitorRunning)
        return {"the connection ended", ConditioningEnd::Failed};
    // Nothing went wrong: someone switched off (HV OFF in the window, OUTPut OFF).
    return {"the high voltage went off", ConditioningEnd::Stopped};
}

ConditioningRunner::Why ConditioningRunner::Interrupted() const {
    Why why = OffReason();
    why.text = "interrupted: " + why.text;
    return why;
}

std::string ConditioningRunner::StepText(int index) const {
    return "step " + std::to_string(index + 1) + "/" + std::to_string(m_steps.size());
}

int ConditioningRunner::SecondsLeft() const {
    if (!Running())
        return 0;
    int left = m_holdS;
    if (m_state == State::Holding) {
        const uint64_t heldS = (platform::CurrentClock().NowUs() - m_appliedAtUs) / 1'000'000;
        left = heldS >= static_cast<uint64_t>(m_holdS) ? 0 : m_holdS - static_cast<int>(heldS);
    }
    for (size_t j = static_cast<size_t>(m_index) + 1; j < m_steps.size(); ++j)
        left += m_steps[j].holdS;
    return left;
}
