// Conditioning runs on the simulated board in virtual time: a whole profile step by step on
// every model, the step back and the end after a second instability, whatever ends a run at
// once, and the window with the operator's own profiles.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QProgressBar>
#include <QScrollBar>
#include <QTableWidget>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "care/conditioning_runner.h"
#include "device/d2xx_api.h"
#include "platform/c_numbers.h"
#include "tests/care/care_fixture.h"
#include "ui/conditioning_window.h"

namespace {

class ConditioningTest : public CareTest {
protected:
    ConditioningRunner& Runner() { return Care().Conditioning(); }

    static const care::ConditioningProfile& BuiltIn(const std::string& name) {
        for (const care::ConditioningProfile& p : care::BuiltInProfiles())
            if (p.name == name)
                return p;
        throw std::runtime_error("no profile " + name);
    }

    // What RunWhenIdle queued runs as the event loop turns, as it would between two ticks.
    void Turn() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void TickAndTurn(int n = 1) {
        for (int i = 0; i < n; ++i) {
            Tick();
            Turn();
        }
    }

    void StartRun(const std::string& profile, bool stay = false) {
        std::string why;
        ASSERT_TRUE(Runner().Start(BuiltIn(profile), stay, why)) << why;
        Turn();
        ASSERT_TRUE(Dlg().m_hvOn);
    }

    // Ticks until the run holds the step of that index (at most a step's hold and a half).
    void HoldStep(int index) {
        for (int i = 0; i < 2000 && !(Runner().StepIndex() == index && Runner().HoldingSinceUs()); ++i)
            TickAndTurn();
        ASSERT_EQ(Runner().StepIndex(), index);
        ASSERT_TRUE(Runner().HoldingSinceUs());
    }

    // Connected, with the profiles read, and the window opened from the window menu.
    ConditioningWindow* ConnectAndOpenWindow() {
        ConnectReady();
        Settle();
        Dlg().SendSysCommand(IDM_CONDITION_TUBE);
        Settle();
        return Windows().ConditioningWin();
    }

    // The journal's entries of this run as "source: text".
    std::vector<std::string> Journal() {
        std::vector<std::string> out;
        for (const std::string& line : Care().EventJournal()->ThisRun())
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    // The run's own entries, without the switchings and applications it made.
    std::vector<std::string> ConditioningEntries() {
        std::vector<std::string> out;
        for (const std::string& e : Journal())
            if (e.rfind("conditioning: start: ", 0) == 0 || e.rfind("conditioning: step", 0) == 0 ||
                e.rfind("conditioning: end: ", 0) == 0)
                out.push_back(e);
        return out;
    }
};

TEST_F(ConditioningTest, EachModelRunsTheProfileStepByStepAsPlanned) {
    for (int model = 0; model < 4; ++model) {
        for (const char* profile : {"Quick", "Standard", "Full"}) {
            SCOPED_TRACE(std::string(profile) + " on model code " + std::to_string(model));
            RestartDialog();
            ravlen_sim_set_model_code(0, model);
            ConnectReady();
            const std::vector<care::ConditioningStep> plan = Runner().Plan(BuiltIn(profile));
            ASSERT_FALSE(plan.empty());
            StartRun(profile);
            const uint64_t periodUs = Dlg().m_timerPeriodMs * 1000ull;

            // Each step: what the dialog applied, and how long it was held from the end of
            // its application until the run moved on.
            struct Held {
                int index;
                double kv, ua;
                uint64_t sinceUs, untilUs = 0;
            };
            std::vector<Held> held;
            for (int tick = 0; tick < 5000 && Runner().Running(); ++tick) {
                const uint64_t since = Runner().HoldingSinceUs();
                if (since && (held.empty() || held.back().sinceUs != since))
                    held.push_back({Runner().StepIndex(), Dlg().m_appliedKv, Dlg().m_appliedUa, since});
                Tick();
                // The tick that ended the hold; the next step is applied once the loop turns.
                if (!held.empty() && !held.back().untilUs && Runner().HoldingSinceUs() != held.back().sinceUs)
                    held.back().untilUs = clock.NowUs();
                Turn();
            }
            ASSERT_FALSE(Runner().Running());
            EXPECT_EQ(Runner().LastOutcome(), "completed");
            EXPECT_EQ(Runner().LastEnd(), care::ConditioningEnd::Done);
            EXPECT_FALSE(Dlg().m_hvOn);

            ASSERT_EQ(held.size(), plan.size());
            for (size_t i = 0; i < plan.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i + 1));
                EXPECT_EQ(held[i].index, static_cast<int>(i));
                EXPECT_NEAR(held[i].kv, plan[i].kv, 1e-6);
                EXPECT_NEAR(held[i].ua, plan[i].ua, 1e-6);
                const uint64_t heldUs = held[i].untilUs - held[i].sinceUs;
                EXPECT_GE(heldUs, plan[i].holdS * 1'000'000ull);
                EXPECT_LT(heldUs, plan[i].holdS * 1'000'000ull + periodUs);
            }
            // One entry per step with its values, between the start and the end.
            const std::vector<std::string> entries = ConditioningEntries();
            ASSERT_EQ(entries.size(), plan.size() + 2);
            EXPECT_EQ(entries.front(), "conditioning: start: profile " + std::string(profile) + ", " +
                                           std::to_string(plan.size()) + " steps, planned " +
                                           care::HoldText(care::PlannedSeconds(plan)));
            const std::string first = "conditioning: step 1/" + std::to_string(plan.size()) + ": " +
                                      std::to_string(plan[0].kv) + " kV " + std::to_string(plan[0].ua) +
                                      " uA, hold " + care::HoldText(plan[0].holdS);
            EXPECT_EQ(entries[1].substr(0, first.size()), first);
            EXPECT_EQ(entries.back(), "conditioning: end: completed, at step " + std::to_string(plan.size()) +
                                          "/" + std::to_string(plan.size()));
            // Its switch-off is the routine's, and so is the record's last conditioning.
            const std::vector<std::string> all = Journal();
            EXPECT_EQ(all.back(), "conditioning: HV OFF");
            const auto start = std::find(all.begin(), all.end(), entries.front());
            EXPECT_EQ(std::count_if(start, all.end(),
                                    [](const std::string& e) { return e.rfind("conditioning: ", 0) != 0; }),
                      0);
            EXPECT_NE(std::find(start, all.end(), "conditioning: HV ON"), all.end());
            const care::TubeRecord record = FileRecord();
            EXPECT_EQ(record.conditioningProfile, profile);
            EXPECT_EQ(record.conditioningOutcome, "completed");
            EXPECT_FALSE(record.conditioningDate.empty());
        }
    }
}

TEST_F(ConditioningTest, TheLastStepStaysOnWhenTheOperatorChoseSo) {
    ConnectReady();
    StartRun("Quick", true);
    const std::vector<care::ConditioningStep> plan = Runner().Steps();
    for (int i = 0; i < 2000 && Runner().Running(); ++i)
        TickAndTurn();
    EXPECT_EQ(Runner().LastOutcome(), "completed, left at the last step");
    TickAndTurn(3);
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_NEAR(Dlg().m_appliedKv, plan.back().kv, 1e-6);
    EXPECT_NEAR(Dlg().m_appliedUa, plan.back().ua, 1e-6);
}

TEST_F(ConditioningTest, WhatARunTypesIsTheDialogsOwnUnderADecimalComma) {
    if (!UseDecimalCommaLocale())
        GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef)";
    ConnectReady();
    StartRun("Quick");
    const std::vector<care::ConditioningStep> plan = Runner().Steps();
    HoldStep(1);
    const std::string kv = Text(IDC_KV_EDIT), ua = Text(IDC_UA_EDIT);
    const double appliedKv = Dlg().m_appliedKv, appliedUa = Dlg().m_appliedUa;
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(kv, std::to_string(plan[1].kv));
    EXPECT_EQ(ua, std::to_string(plan[1].ua));
    EXPECT_EQ(appliedKv, plan[1].kv);
    EXPECT_EQ(appliedUa, plan[1].ua);
}

TEST_F(ConditioningTest, AnUnstableStepStepsBackOnceAndEndsTheRunTheSecondTime) {
    ConnectReady();
    StartRun("Quick");
    HoldStep(2);
    const std::vector<care::ConditioningStep> plan = Runner().Steps();
    const care::ConditioningStep s = plan[2];
    // Settled readings out of band are not yet instability, nor are two ticks of them.
    TickAndTurn(ConditioningRunner::kSettleTicks);
    Force(s.kv * 0.85, s.ua);
    TickAndTurn(2);
    Force(NAN, NAN);
    TickAndTurn(1);
    EXPECT_EQ(Runner().StepIndex(), 2);
    // The current 25 % off for three ticks running: one step back, held five minutes.
    Force(s.kv, s.ua * 1.25);
    TickAndTurn(3);
    Force(NAN, NAN);
    HoldStep(1);
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_NEAR(Dlg().m_appliedKv, plan[1].kv, 1e-6);
    const uint64_t backSince = Runner().HoldingSinceUs();
    HoldStep(2);
    EXPECT_GE(Runner().HoldingSinceUs() - backSince, 300'000'000ull);
    EXPECT_LT(Runner().HoldingSinceUs() - backSince, 330'000'000ull);

    // The same step again: the voltage more than 10 % low this time ends the run.
    TickAndTurn(ConditioningRunner::kSettleTicks);
    Force(s.kv * 0.85, s.ua);
    TickAndTurn(3);
    EXPECT_FALSE(Runner().Running());
    TickAndTurn(1);
    EXPECT_FALSE(Dlg().m_hvOn);
    Force(NAN, NAN);
    const std::string n = std::to_string(plan.size());
    EXPECT_EQ(Runner().LastOutcome().rfind(
                  "failed: unstable twice at step 3/" + n + " (step 3/" + n + " unstable: measured ", 0),
              0u)
        << Runner().LastOutcome();
    const std::vector<std::string> entries = ConditioningEntries();
    const std::string back = "conditioning: step back: step 3/" + n + " unstable: measured " +
                             Format("%.1f kV %.1f uA", double(s.kv), s.ua * 1.25) +
                             " on 3 ticks running, set " + std::to_string(s.kv) + " kV " +
                             std::to_string(s.ua) + " uA; back to step 2/" + n + " for 5 min";
    EXPECT_NE(std::find(entries.begin(), entries.end(), back), entries.end()) << back;
    EXPECT_EQ(Journal().back(), "conditioning: HV OFF");
    EXPECT_EQ(FileRecord().conditioningOutcome, Runner().LastOutcome());
}

TEST_F(ConditioningTest, TheStopTheInterlockADeviceErrorAndTheWindowEndARunAtOnce) {
    enum What { TheStop, Interlock, DeviceError, WindowStop, WindowClosed, HvOff };
    using End = care::ConditioningEnd;
    const struct {
        What what;
        const char* outcome;
        const char* offBy;  // who the journal says switched off
        End end;            // the word a script reads
    } cases[] = {
        {TheStop, "interrupted: stopped by the stop", "stop", End::Stopped},
        {Interlock, "interrupted: the interlock opened", "interlock poll", End::Failed},
        {DeviceError, "interrupted: device error: ", nullptr, End::Failed},
        {WindowStop, "stopped by the operator", "conditioning", End::Stopped},
        {WindowClosed, "stopped: the window was closed", "conditioning", End::Stopped},
        // Someone's HV OFF is a decision, not a fault.
        {HvOff, "interrupted: the high voltage went off", "operator", End::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        RestartDialog();
        ConnectReady();
        StartRun("Standard");
        HoldStep(1);
        TickAndTurn(5);
        switch (c.what) {
            case TheStop:
                Dlg().RequestStop();
                break;
            case Interlock:
                ravlen_sim_set_interlock(0, 0);
                Tick();
                break;
            case DeviceError:
                ravlen_sim_fail_call("FT_Write", 1, FT_IO_ERROR);
                Tick();
                break;
            case WindowStop:
                Windows().ShowConditioningWindow();
                Windows().ConditioningWin()->PressStop();
                break;
            case WindowClosed:
                Windows().ShowConditioningWindow();
                Windows().ConditioningWin()->close();
                break;
            case HvOff:
                Dlg().ClickControl(IDC_HV_OFF);
                break;
        }
        // At once: no further tick needed for the run to end and the tube to be off.
        EXPECT_FALSE(Runner().Running());
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_FALSE(ravlen_sim_supply_enabled());
        EXPECT_EQ(Runner().LastOutcome().rfind(c.outcome, 0), 0u) << Runner().LastOutcome();
        EXPECT_EQ(Runner().LastEnd(), c.end);
        const std::vector<std::string> entries = ConditioningEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), "conditioning: end: " + Runner().LastOutcome() + ", at step 2/" +
                                      std::to_string(Runner().Steps().size()));
        if (c.offBy) {
            const std::vector<std::string> all = Journal();
            EXPECT_NE(std::find(all.begin(), all.end(), std::string(c.offBy) + ": HV OFF"), all.end());
        }
        Settle();
        EXPECT_EQ(Care().Record().conditioningOutcome, Runner().LastOutcome());
        // Nothing queued before the end acts afterwards.
        if (!Dlg().IsEnded()) {
            TickAndTurn(200);
            EXPECT_FALSE(Dlg().m_hvOn);
        }
    }
}

TEST_F(ConditioningTest, HvOnAnsweredNoRunsNothing) {
    ConnectReady();
    answers.push_back(platform::IDNO);
    std::string why;
    ASSERT_TRUE(Runner().Start(BuiltIn("Full"), false, why));
    Turn();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Turn X-RAY High Voltage ON?");
    EXPECT_FALSE(Runner().Running());
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Runner().LastOutcome(), "not started: HV ON was not confirmed");
    TickAndTurn(5);
    EXPECT_FALSE(Dlg().m_hvOn);
    Settle();
    EXPECT_EQ(Care().Record().conditioningProfile, "");
    // And a run cannot start with the interlock open.
    ravlen_sim_set_interlock(0, 0);
    TickAndTurn(2);
    EXPECT_FALSE(Runner().Start(BuiltIn("Full"), false, why));
    EXPECT_EQ(why, "HV ON cannot be pressed now: the interlock is open or the controller is not ready.");
}

TEST_F(ConditioningTest, ClosingTheWindowWhileHvOnAsksEndsTheRunWhateverTheAnswer) {
    ConnectReady();
    Windows().ShowConditioningWindow();
    // Closing it is the stop: the question it opened counts as answered No, and nothing
    // comes on, whatever the operator clicks in it afterwards.
    whileBoxOpen = [this](const platform::MessageBoxRequest&) { Windows().ConditioningWin()->close(); };
    std::string why;
    ASSERT_TRUE(Runner().Start(BuiltIn("Quick"), false, why));
    Turn();
    whileBoxOpen = nullptr;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(Runner().Running());
    EXPECT_EQ(Runner().LastOutcome(), "stopped: the window was closed");
    TickAndTurn();
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_EQ(Journal().back(), "conditioning: end: stopped: the window was closed, at step 1/7");
    for (const std::string& line : Journal())
        EXPECT_EQ(line.find("HV ON"), std::string::npos) << line;
}

TEST_F(ConditioningTest, TheWindowRecommendsByIdleTimeAndOffersTheOperatorsProfiles) {
    std::filesystem::create_directories(Folder());
    {
        std::ofstream f(Folder() + "/conditioning-profiles.txt");
        f << "# mine\nGentle: start=3 step=2 current=10\nBroken: step=1,5\n";
    }
    ConditioningWindow* w = ConnectAndOpenWindow();
    ASSERT_TRUE(w && w->isVisible());
    EXPECT_EQ(w->ProfileNames(), (QStringList{"Full", "Standard", "Quick", "Gentle"}));
    EXPECT_EQ(w->ProfileProblems().toStdString(),
              Folder() +
                  "/conditioning-profiles.txt, line 3: step=1,5: write the decimal point as '.', not ','\n"
                  "Those lines are left out; the other profiles can be run.");
    // A new tube: no HV OFF on record.
    EXPECT_EQ(w->Recommendation().toStdString(),
              "No HV OFF is on record for this tube: it counts as long idle. Full is recommended.");
    w->ChooseProfile("Gentle");
    const auto plan = Runner().Plan(care::ParseUserProfiles("G: start=3 step=2 current=10", "x").profiles[0]);
    ASSERT_EQ(w->StepTable().rowCount(), static_cast<int>(plan.size()));
    EXPECT_EQ(w->StepTable().item(0, 1)->text().toInt(), plan[0].kv);
    EXPECT_EQ(w->StepTable().item(0, 2)->text().toInt(), plan[0].ua);
    EXPECT_EQ(w->TimeLeft().toStdString(), care::HoldText(care::PlannedSeconds(plan)) + " planned");

    // Switched off ten days ago by the record: Standard.
    OnFor(3);
    clock.SetLocal({2026, 3, 19, 15, 0, 0});
    w->Refresh();
    EXPECT_TRUE(w->Recommendation().endsWith("Standard is recommended."))
        << w->Recommendation().toStdString();
    clock.SetLocal({2026, 3, 9, 20, 0, 0});
    w->Refresh();
    EXPECT_TRUE(w->Recommendation().startsWith("The high voltage was on less than a day ago"));

    // A run shows its step, time left and progress; the readings are the dialog's.
    w->ChooseProfile("Quick");
    w->PressStart();
    Turn();
    HoldStep(1);
    TickAndTurn(10);
    w->Refresh();
    EXPECT_EQ(w->Status().toStdString(), "Running Quick: step 2/" + std::to_string(Runner().Steps().size()) +
                                             ", " + std::to_string(Runner().Steps()[1].kv) + " kV " +
                                             std::to_string(Runner().Steps()[1].ua) + " uA");
    EXPECT_GT(w->Progress().value(), 0);
    EXPECT_EQ(w->Readings(), QString::fromStdString(Text(IDC_HV_MONITOR) + "  " + Text(IDC_UA_MONITOR)));
    EXPECT_EQ(w->TimeLeft().toStdString(), care::HoldText(Runner().SecondsLeft()));
    w->PressStop();
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(w->Status().toStdString(), "Last run (Quick): stopped by the operator");
}

// As the operator opens it: each profile's whole plan in view at the window's own size, the
// recommendation preselected (nothing when none is needed), and no step said to run before
// the HV ON question has its Yes.
TEST_F(ConditioningTest, TheWindowShowsTheWholePlanPreselectsTheAdviceAndWaitsForHvOn) {
    ConditioningWindow* w = ConnectAndOpenWindow();
    ASSERT_TRUE(w && w->isVisible());
    EXPECT_EQ(w->ChosenProfile(), QStringLiteral("Full")) << "a new tube counts as long idle";
    // Looked through as the program shows them, not picked by the operator.
    auto* profiles = w->findChild<QComboBox*>();
    ASSERT_NE(profiles, nullptr);
    for (int i = 0; i < profiles->count(); ++i) {
        SCOPED_TRACE(profiles->itemText(i).toStdString());
        profiles->setCurrentIndex(i);
        QApplication::processEvents();
        const QTableWidget& table = w->StepTable();
        ASSERT_GT(table.rowCount(), 0);
        EXPECT_EQ(table.horizontalScrollBar()->maximum(), 0) << "a column cut off";
        EXPECT_EQ(table.verticalScrollBar()->maximum(), 0) << "a row cut off";
        const int lastColumnEnd = table.columnViewportPosition(4) + table.columnWidth(4);
        EXPECT_LE(lastColumnEnd, table.viewport()->width());
        const QString what = table.item(0, 4)->text();
        EXPECT_GE(table.columnWidth(4), table.fontMetrics().horizontalAdvance(what)) << what.toStdString();
    }

    // Switched on and off a moment ago: nothing is needed, nothing is preselected, and Start
    // has nothing to start until the operator picks a profile.
    OnFor(3);
    Settle();
    w->Refresh();
    ASSERT_TRUE(w->Recommendation().startsWith("The high voltage was on less than a day ago"))
        << w->Recommendation().toStdString();
    EXPECT_EQ(w->ChosenProfile(), QString());
    w->PressStart();
    Turn();
    EXPECT_FALSE(Runner().Running());

    w->ChooseProfile("Quick");
    boxes.clear();
    QString whileAsked;
    whileBoxOpen = [&](const platform::MessageBoxRequest&) {
        w->Refresh();
        whileAsked = w->Status();
    };
    w->PressStart();
    Turn();
    whileBoxOpen = nullptr;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(whileAsked.startsWith(QStringLiteral("Waiting for HV ON"))) << whileAsked.toStdString();
    ASSERT_TRUE(Dlg().m_hvOn);
    w->Refresh();
    EXPECT_TRUE(w->Status().startsWith(QStringLiteral("Running Quick: step 1/")))
        << w->Status().toStdString();
    w->PressStop();
}

TEST_F(ConditioningTest, EndedFromOutsideARunEndsWithTheProgramAndTheRecordSaysSo) {
    ConnectReady();
    const std::string serial = Serial();
    StartRun("Quick");
    HoldStep(1);
    const std::string journal = EndFromOutside();
    EXPECT_NE(journal.find(" program: HV OFF\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" conditioning: end: interrupted: the program ends, at step 2/7\n"),
              std::string::npos)
        << journal;
    care::TubeRecord record;
    std::string reason;
    ASSERT_TRUE(care::ParseTubeRecord(ReadWholeFile(Folder() + "/" + care::TubeRecordFileName(serial)),
                                      serial, record, reason))
        << reason;
    EXPECT_EQ(record.conditioningProfile, "Quick");
    EXPECT_EQ(record.conditioningOutcome.rfind("interrupted", 0), 0u) << record.conditioningOutcome;
}

}  // namespace
