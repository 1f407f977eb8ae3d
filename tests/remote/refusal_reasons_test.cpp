// What a script is told, and when: one reason per cause of a refusal, setpoints outside the
// limits refused before anything is typed, what SOURce? says an application would write, the
// last tick's own readings and time, and a device error that ends the program told to every
// client before it ends. Virtual time on the simulated board.
#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "device/d2xx_api.h"
#include "record/reading.h"
#include "resources/resource_ids.h"
#include "tests/remote/remote_fixture.h"

namespace {

std::string Conflict(const std::string& why) {
    return "-221,\"Settings conflict;" + why + "\"";
}

TEST_F(RemoteTest, EachRefusalSaysItsOwnCause) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    using Answers = std::vector<std::string>;
    EXPECT_EQ(Refusals(c, "OUTP ON"), Answers{Conflict("not connected")});
    EXPECT_EQ(Refusals(c, "MEAS:VOLT?"), Answers{Conflict("not connected")});
    PressStart();
    EXPECT_EQ(Refusals(c, "CONN"), Answers{Conflict("connected already")});
    EXPECT_EQ(Refusals(c, "MEAS:INST?"), Answers{Conflict("no reading yet")});
    Tick();
    EXPECT_EQ(Refusals(c, "OUTP ON"), Answers{Conflict("not ready")});
    Tick(4);
    ravlen_sim_set_interlock(0, 0);
    Tick(2);
    EXPECT_EQ(Refusals(c, "OUTP ON"), Answers{Conflict("interlock open")});
    ravlen_sim_set_interlock(0, 1);
    for (int i = 0; i < 20 && !Enabled(IDC_HV_ON); ++i)
        Tick();
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    // A timer armed for a tube already on would never count down.
    EXPECT_EQ(Refusals(c, "OUTP:TIM 5"), Answers{Conflict("high voltage on")});

    // A client that could be allowed is told how.
    Remote().Allow(false);
    EXPECT_EQ(
        Refusals(c, "OUTP OFF"),
        Answers{"-203,\"Command protected;remote control not allowed; allow remote control in the window "
                "menu or start with --remote-control\""});
    EXPECT_TRUE(Dlg().m_hvOn);
}

TEST_F(RemoteTest, SetpointsOutsideTheLimitsAreRefusedAtOnceAndSourceSaysWhatWouldBeWritten) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    // Before the first connection the model is not known: the widest limits of all models.
    // Refused on arrival: the dialog's event loop does not turn while the error is read.
    c.Send("SOUR:VOLT 99\nAPPL 30,1000\nAPPL -0,300\n");
    EXPECT_EQ(Ask(c, "SYST:ERR?"), "-222,\"Data out of range;kV 10 to 70\"");
    EXPECT_EQ(Ask(c, "SYST:ERR?"), "-222,\"Data out of range;uA 5 to 200\"");
    EXPECT_EQ(Ask(c, "SYST:ERR?"), "-222,\"Data out of range;kV 10 to 70\"");
    EXPECT_EQ(Ask(c, "SYST:ERR?"), "0,\"No error\"");
    Turn(50);
    EXPECT_EQ(Text(IDC_KV_EDIT), "15");
    EXPECT_EQ(Text(IDC_UA_EDIT), "15");
    EXPECT_TRUE(Calls().empty()) << "the board was reached";

    // Within the widest limits when it arrived, outside the model's once its turn came after
    // the connection: refused then, and nothing typed.
    EXPECT_EQ(Refusals(c, "CONN\nSOUR:VOLT 60"),
              std::vector<std::string>{"-222,\"Data out of range;kV 10 to 40\""});
    EXPECT_TRUE(Dlg().m_monitorRunning);
    EXPECT_EQ(Text(IDC_KV_EDIT), "15");
    Tick(4);
    EXPECT_EQ(Refusals(c, "SOUR:CURR 201"),
              std::vector<std::string>{"-222,\"Data out of range;uA 5 to 200\""});

    // Within the limits, over the power cap: typed as sent, and answered as HV ON applies it.
    ASSERT_EQ(Do(c, "APPL 40,200"), std::vector<int>{});
    EXPECT_EQ(Text(IDC_UA_EDIT), "200");
    EXPECT_EQ(Ask(c, "SOUR:VOLT?"), "40");
    EXPECT_EQ(Ask(c, "SOUR:CURR?"), "98.75");
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    EXPECT_NEAR(Dlg().m_appliedUa, 98.75, 1e-6);
    EXPECT_EQ(Ask(c, "SOUR:CURR?"), "98.75");
}

TEST_F(RemoteTest, TheLastTicksOwnReadingsAndTimeComeWithItsMeanUnderADecimalComma) {
    const bool comma = UseDecimalCommaLocale();
    Dlg();
    RemoteClient c(SocketPath());
    OnAt30(c);
    Force(30, 100);
    Tick();
    // The supply jumps: this tick's own readings show it, the seven-tick mean trails.
    Force(36, 120);
    Tick();
    c.Send("MEAS:ALL?\nMEAS:INST?\nMEAS:TIME?\n");
    const std::string all = c.Line(2000, false).value_or("");
    const std::string instantaneous = c.Line(2000, false).value_or("");
    const std::string time = c.Line(2000, false).value_or("");
    EXPECT_TRUE(std::regex_match(all, std::regex(R"(\d+\.\d,\d+\.\d,\d+,\d+,1,1)"))) << all;
    EXPECT_EQ(instantaneous,
              record::Fixed(Dlg().m_measuredKv, 1) + "," + record::Fixed(Dlg().m_measuredUa, 1));
    EXPECT_NEAR(Dlg().m_measuredKv, 36, 1);
    EXPECT_LT(std::stod(all), 34) << "the mean trails";
    ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d{10}\.\d{3})"))) << time;
    const double seconds =
        std::stod(time.substr(0, time.find('.'))) + std::stoi(time.substr(time.find('.') + 1)) / 1000.0;
    const double now = clock.UtcMs() / 1000.0;
    EXPECT_LE(seconds, now);
    EXPECT_GT(seconds, now - 2);
    if (comma)
        std::setlocale(LC_ALL, "C");
}

TEST_F(RemoteTest, ADeviceErrorThatEndsTheProgramIsToldToEveryClientBeforeItEnds) {
    Dlg();
    RemoteClient c(SocketPath());
    OnAt30(c);
    RemoteClient asking(SocketPath());
    // A client that asks and never reads its answers.
    RemoteClient deaf(SocketPath());
    std::string flood;
    for (int i = 0; i < 3000; ++i)
        flood += "*IDN?\n";
    deaf.Send(flood);
    Turn(50);

    ravlen_sim_fail_call("FT_Read", 1, FT_IO_ERROR);
    Tick();
    ASSERT_TRUE(Dlg().m_endedByFailure);
    ASSERT_TRUE(Dlg().IsEnded());
    EXPECT_FALSE(ravlen_sim_supply_enabled());
    const std::string cause = Dlg().m_failureCause;
    ASSERT_FALSE(cause.empty());
    // The cause is the activity log's first line of the failure; the shutdown may add more.
    const std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), cause), log.end());
    const std::string told = "-300,\"Device-specific error;" + cause + "\"";
    EXPECT_EQ(Ask(c, "SYST:ERR?"), told);

    // The program ends: the one that asked nothing is sent it as its last line, and the one
    // that reads nothing holds nobody up.
    const auto started = std::chrono::steady_clock::now();
    RestartDialog();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(asking.Line(2000, false), told);
    EXPECT_TRUE(asking.ClosedByServer(2000, false));
    EXPECT_EQ(c.Line(2000, false), told);
    EXPECT_TRUE(deaf.ClosedByServer(5000, false));
}

}  // namespace
