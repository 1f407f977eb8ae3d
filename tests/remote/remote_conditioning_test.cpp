// Conditioning and timed exposures as a lab script meets them through the interface: the
// profiles and the recommendation, a run started, followed and stopped from the script, and
// what a run or an exposure keeps out (from every client, whoever started it) while it goes on.
// Virtual time on the simulated board.
#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "care/conditioning_runner.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "resources/resource_ids.h"
#include "tests/remote/remote_fixture.h"
#include "ui/care_windows.h"
#include "ui/conditioning_window.h"

namespace {

class RemoteConditioningTest : public RemoteTest {
protected:
    ConditioningRunner& Runner() { return Dlg().m_care->Conditioning(); }

    // The tick, and the run's queued work done as the event loop turns after it.
    void TickAndTurn(int n = 1) {
        for (int i = 0; i < n; ++i) {
            Tick();
            for (int j = 0; j < 3; ++j)
                QCoreApplication::processEvents();
        }
    }

    // What each command that the run keeps out makes of it, one answer per command.
    std::vector<std::string> KeptOut(RemoteClient& c) {
        std::vector<std::string> answers;
        for (const char* command : {"APPL 20,40", "SOUR:VOLT 20", "SOUR:CURR 40", "OUTP ON", "OUTP:TIM 5",
                                    "CONN", "COND \"Quick\""}) {
            const std::vector<std::string> errors = Refusals(c, command);
            answers.push_back(std::string(command) + ": " + (errors.empty() ? "accepted" : errors[0]));
        }
        return answers;
    }
    static std::vector<std::string> AllRefused(const std::string& why) {
        std::vector<std::string> answers;
        for (const char* command : {"APPL 20,40", "SOUR:VOLT 20", "SOUR:CURR 40", "OUTP ON", "OUTP:TIM 5",
                                    "CONN", "COND \"Quick\""})
            answers.push_back(std::string(command) + ": -221,\"Settings conflict;" + why + "\"");
        return answers;
    }
};

TEST_F(RemoteConditioningTest, AScriptListsTheProfilesAndRunsFollowsAndStopsOne) {
    const std::string folder = care::DataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + care::kUserProfilesFileName) << "my \"warm\" up: start=1 step=1\n";
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    // The user's profiles are read off the dialog's thread: they come a moment later.
    std::string catalog;
    for (int i = 0; i < 200 && catalog.find("warm") == std::string::npos; ++i) {
        Turn(10);
        catalog = Ask(c, "COND:PROF:CAT?");
    }
    EXPECT_EQ(catalog, "\"Full\",\"Standard\",\"Quick\",\"my \"\"warm\"\" up\"");
    // No HV OFF on record: long idle.
    EXPECT_EQ(Ask(c, "COND:PROF:REC?"), "\"Full\"");
    EXPECT_EQ(Ask(c, "COND:STAT?"), "IDLE");
    EXPECT_EQ(Ask(c, "SYST:ACT?"), "NONE");

    EXPECT_EQ(Do(c, "COND \"Quick\""), std::vector<int>{-221}) << "not connected";
    ConnectReady();
    EXPECT_EQ(Refusals(c, "COND \"Nope\""),
              std::vector<std::string>{"-224,\"Illegal parameter value;no profile Nope\""});
    EXPECT_FALSE(Runner().Running());
    EXPECT_FALSE(Dlg().m_hvOn);

    boxes.clear();
    ASSERT_EQ(Do(c, "COND \"Quick\""), std::vector<int>{});
    TickAndTurn();
    // HV ON's question counts as answered, as OUTPut ON's does.
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(Runner().Running());
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Ask(c, "SYST:ACT?"), "CONDITIONING");
    const std::string steps = std::to_string(Runner().Steps().size());
    EXPECT_EQ(Ask(c, "COND:STAT?"),
              "RUNNING,\"Quick\",1," + steps + "," + std::to_string(Runner().SecondsLeft()));

    // Whatever would change the run under it is refused, and the run goes on as it was.
    const double kv = Dlg().m_appliedKv, ua = Dlg().m_appliedUa;
    EXPECT_EQ(KeptOut(c), AllRefused("conditioning run in progress"));
    TickAndTurn(3);
    EXPECT_TRUE(Runner().Running());
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Dlg().m_appliedKv, kv);
    EXPECT_EQ(Dlg().m_appliedUa, ua);

    // Into the second step: the state follows.
    for (int i = 0; i < 200 && Runner().StepIndex() < 1; ++i)
        TickAndTurn();
    ASSERT_EQ(Runner().StepIndex(), 1);
    EXPECT_EQ(Ask(c, "COND:STAT?"),
              "RUNNING,\"Quick\",2," + steps + "," + std::to_string(Runner().SecondsLeft()));

    // The run's stop is the stop.
    EXPECT_EQ(Do(c, "COND:STOP"), std::vector<int>{});
    TickAndTurn();
    EXPECT_FALSE(Runner().Running());
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    EXPECT_EQ(Ask(c, "COND:STAT?"), "ENDED,\"Quick\",STOPPED");
    EXPECT_EQ(Ask(c, "SYST:ACT?"), "NONE");
    // The high voltage was on a moment ago: nothing is needed, and a start must name a profile.
    EXPECT_EQ(Ask(c, "COND:PROF:REC?"), "NONE");
    EXPECT_EQ(Refusals(c, "COND"),
              std::vector<std::string>{"-221,\"Settings conflict;no conditioning needed, name a profile\""});
    // With the high voltage on, no run starts, as at the window.
    for (int i = 0; i < 20 && !Enabled(IDC_HV_ON); ++i)
        TickAndTurn();
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    EXPECT_EQ(Refusals(c, "COND \"Quick\""),
              std::vector<std::string>{"-221,\"Settings conflict;high voltage on\""});
    EXPECT_FALSE(Runner().Running());
}

// What happened to a lab: an "apply" from a script during the operator's run ended the run with
// the high voltage off and reported success.
TEST_F(RemoteConditioningTest, TheOperatorsRunGoesOnWhenAScriptSendsSetpoints) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient c(SocketPath());
    Dlg().m_careWindows->ShowConditioningWindow();
    ConditioningWindow& window = *Dlg().m_careWindows->ConditioningWin();
    window.ChooseProfile(QStringLiteral("Quick"));
    window.PressStart();
    TickAndTurn();
    ASSERT_TRUE(Runner().Running());
    EXPECT_EQ(Ask(c, "SYST:ACT?"), "CONDITIONING");
    EXPECT_EQ(Refusals(c, "APPL 20,40"),
              std::vector<std::string>{"-221,\"Settings conflict;conditioning run in progress\""});
    TickAndTurn(5);
    EXPECT_TRUE(Runner().Running());
    EXPECT_TRUE(Dlg().m_hvOn);
    // Switching off stays the script's right: it ends the run.
    EXPECT_EQ(Do(c, "OUTP OFF"), std::vector<int>{});
    TickAndTurn();
    EXPECT_FALSE(Runner().Running());
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Ask(c, "COND:STAT?"), "ENDED,\"Quick\",STOPPED");
}

TEST_F(RemoteConditioningTest, ATimedExposureKeepsTheSameCommandsOutUntilItEnds) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient c(SocketPath());
    ASSERT_EQ(Do(c, "APPL 30,100"), std::vector<int>{});
    ASSERT_EQ(Do(c, "OUTP:TIM 60"), std::vector<int>{});
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    ASSERT_TRUE(Dlg().m_care->Exposure()->Running());
    EXPECT_EQ(Ask(c, "SYST:ACT?"), "EXPOSURE");
    // Another client is kept out just the same.
    RemoteClient other(SocketPath());
    EXPECT_EQ(KeptOut(other), AllRefused("timed exposure in progress"));
    EXPECT_TRUE(Dlg().m_care->Exposure()->Running());
    EXPECT_EQ(Dlg().m_appliedKv, 30);
    EXPECT_EQ(Do(c, "OUTP OFF"), std::vector<int>{});
    Turn(20);
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_FALSE(Dlg().m_care->Exposure()->Running());
    EXPECT_EQ(Ask(c, "SYST:ACT?"), "NONE");
}

}  // namespace
