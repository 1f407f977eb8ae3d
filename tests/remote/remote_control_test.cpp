// The remote interface against the dialog on the simulated board, through a real socket:
// what queries answer, commands that act doing exactly what the operator's clicks do, the
// operator's permission, the HV ON rules, READ? and *OPC?, and answers while the dialog's
// thread waits in a pause or on a question. Virtual time, so that every pause can be the one.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLineEdit>
#include <chrono>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "board/mpsse_engine.h"
#include "care/journal.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "control/text_numbers.h"
#include "platform/clock.h"
#include "record/reading.h"
#include "resources/resource_ids.h"
#include "tests/remote/remote_fixture.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;

// A text the window shows without its unit.
std::string Shown(const std::string& text, const std::string& unit) {
    // Strips the unit only when the text ends with it, so "36.0kV" with "kV" gives "36.0", while
    // "36.0" comes back unchanged; the size check keeps the compare from starting before the text
    // when the text is shorter than the unit.
    return text.size() >= unit.size() && text.compare(text.size() - unit.size(), unit.size(), unit) == 0
               ? text.substr(0, text.size() - unit.size())
               : text;
}

// Before the first connection the identity carries 0 where the serial goes and the limits end in
// an empty field. After ConnectReady every short, long and mixed-case spelling must give the same
// answer as the window.
TEST_F(RemoteTest, QueriesInTheirShortAndLongFormsAnswerWhatTheWindowShows) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    ASSERT_TRUE(c.IsConnected());
    // The serial field reads 0 here; once connected it becomes "00012345", as the cases below
    // expect.
    EXPECT_EQ(Ask(c, "*IDN?"), "Corvane,RavlenCtrl,0,1.0.0.10");
    EXPECT_EQ(Ask(c, "SYST:STAT?"), "DISCONNECTED");
    // The last field stays empty until a controller is connected; afterwards it reads "Ravlen".
    EXPECT_EQ(Ask(c, "SYST:LIM?"), "10,40,5,200,3950,");
    // Typed by the operator: no handler runs, and still the answer follows.
    auto* kvEdit = qobject_cast<QLineEdit*>(Dlg().Control(IDC_KV_EDIT));
    ASSERT_NE(kvEdit, nullptr);
    // end(false) puts the cursor at the end without selecting, so insert appends: "15" becomes
    // "157", and SOUR:VOLT? reports it clamped to 70.
    kvEdit->end(false);
    kvEdit->insert(QStringLiteral("7"));
    // Answered as it would be applied: clamped, before the first connection to the widest
    // limits of all models.
    EXPECT_EQ(Ask(c, "SOUR:VOLT?"), "70");
    // Puts the edit back to its earlier text so the clamped 157 does not carry into the connected
    // half of the test.
    Dlg().SetDlgItemText(IDC_KV_EDIT, "15");
    // No reading exists before the first tick.
    c.Send("MEAS:VOLT?\nREAD?\n");
    // One -221 per query, because neither has a reading to answer from.
    EXPECT_EQ(Errors(c), (std::vector<int>{-221, -221}));

    ConnectReady();
    ASSERT_TRUE(Enabled(IDC_HV_ON));
    // Read once, after ConnectReady; the loop below sends only queries and no tick, so these texts
    // stay the expected answers for every case.
    const std::string kv = Shown(Text(IDC_HV_MONITOR), "kV");
    const std::string ua = Shown(Text(IDC_UA_MONITOR), "uA");
    const std::string temperature = Text(IDC_TEMPERATURE);
    struct Case {
        std::vector<const char*> forms;
        std::string answer;
    };
    // In MEAS:ALL? the last field is 0 here with the high voltage off; the READ? test expects 1
    // there with it on.
    const std::vector<Case> cases = {
        {{"*IDN?", "*idn?"}, "Corvane,RavlenCtrl,00012345,1.0.0.10"},
        {{"SYST:STAT?", "system:state?", ":SYSTem:STATe?"}, "READY"},
        {{"SYST:REM?", "SYSTEM:REMOTE?"}, "1"},
        {{"SYST:INT?", "SYSTem:INTerlock?"}, "1"},
        {{"SYST:LIM?", "SYSTEM:LIMITS?"}, "10,40,5,200,3950,Ravlen"},
        {{"MEAS:VOLT?", "MEASure:VOLTage?"}, kv},
        {{"MEAS:CURR?", "measure:current?"}, ua},
        {{"MEAS:POW?", "MEASURE:POWER?"}, Text(IDC_POWER)},
        {{"MEAS:TEMP?", "MEASure:TEMPerature?"}, temperature},
        {{"MEAS:ALL?", "MEASURE:ALL?"}, kv + "," + ua + "," + Text(IDC_POWER) + "," + temperature + ",1,0"},
        {{"SOUR:VOLT?", "SOURCE:VOLTAGE?"}, Text(IDC_KV_EDIT)},
        {{"SOUR:CURR?", "SOURce:CURRent?"}, Text(IDC_UA_EDIT)},
        {{"OUTP?", "OUTPUT:STATE?", "outp:stat?"}, "0"},
        {{"SYST:ERR?", "SYSTEM:ERROR:NEXT?"}, "0,\"No error\""},
    };
    // Each spelling is asked on its own; the streamed form names the spelling that failed.
    for (const Case& k : cases)
        for (const char* form : k.forms)
            EXPECT_EQ(Ask(c, form), k.answer) << form;
}

// The same run of the tube, driven by the operator without any client, by the operator while a
// client asks every query at every pause, open question and tick, and from a client alone:
// connect, type 30 kV 100 uA, HV ON (answered Yes), ticks, new setpoints beyond the limit and
// the power cap, HV OFF. What reaches the board, every pause, what the window shows and the
// activity log must not differ.
struct Trace {
    // Bytes written to the board, one entry per write, between two Note calls.
    std::vector<std::vector<uint8_t>> writes;
    // Lengths of the virtual clock's pauses, in the order the dialog took them.
    std::vector<unsigned> pauses;
    std::vector<std::string> texts;
    std::vector<std::string> log;
};

// Runs one fixed sequence three ways and records a Trace after each step, so the three traces can
// be compared entry by entry.
class SameAsClicks : public RemoteTest {
protected:
    // Clicks starts no server, so the client cannot connect. ClicksWhileQueried drives by clicks
    // while the client queries at every pause, open question and tick. Commands drives by the
    // client alone.
    enum class Mode { Clicks, ClicksWhileQueried, Commands };

    // Takes the calls made since the last ClearCalls and then clears them, so each record holds
    // only its own step. Each control with a positive id adds its text plus disabled and hidden
    // markers.
    void Note(Trace& t) {
        for (const auto& w : Writes())
            t.writes.push_back(w);
        t.pauses.insert(t.pauses.end(), Pauses().begin(), Pauses().end());
        for (const platform::ControlTemplate& control : MainDialogTemplate().controls)
            if (control.id > 0)
                t.texts.push_back(std::to_string(control.id) + " '" + Text(control.id) + "'" +
                                  (Enabled(control.id) ? "" : " disabled") +
                                  (Visible(control.id) ? "" : " hidden"));
        t.texts.push_back(std::string("on ") + (Dlg().m_hvOn ? "1" : "0"));
        ClearCalls();
    }

    // Options are chosen before RestartDialog, so each mode starts a fresh dialog that has or
    // lacks the server.
    Trace Drive(Mode mode) {
        Trace t;
        if (mode == Mode::Clicks)
            remote::SetStartOptions({});
        else
            Configure(true);
        RestartDialog();
        ravlen_sim_set_controller(0, nullptr, "00012345");
        Dlg();
        RemoteClient c(SocketPath());
        // A connection succeeds only when a server was started, that is, in every mode but Clicks.
        EXPECT_EQ(c.IsConnected(), mode != Mode::Clicks);
        boxes.clear();
        int asked = 0;
        // Sends ten queries one at a time and counts the answers that arrive within a second each.
        auto askAll = [&] {
            for (const char* q : {"*IDN?", "SYST:STAT?", "SYST:INT?", "SYST:LIM?", "MEAS:ALL?", "SOUR:VOLT?",
                                  "SOUR:CURR?", "OUTP?", "SYST:ERR?", "SYST:REM?"}) {
                c.Send(std::string(q) + "\n");
                asked += c.Line(1000, false).has_value();
            }
        };
        if (mode == Mode::ClicksWhileQueried) {
            // Both hooks run on the dialog's thread while it waits, so the queries land inside
            // pauses and inside the open question.
            clock.onPause = [&](unsigned) { askAll(); };
            whileBoxOpen = [&](const platform::MessageBoxRequest&) { askAll(); };
        }
        // Note runs after the command or after the click, so step n of each trace covers the same
        // action.
        auto act = [&](const std::string& command, const std::function<void()>& click) {
            if (mode == Mode::Commands)
                EXPECT_EQ(Do(c, command), std::vector<int>{}) << command;
            else
                click();
            Note(t);
        };
        auto tick = [&](int n) {
            for (int i = 0; i < n; ++i) {
                Tick();
                if (mode == Mode::ClicksWhileQueried)
                    askAll();
            }
            Note(t);
        };
        act("CONN", [&] { PressStart(); });
        tick(4);
        act("APPL 30,100", [&] { SetEdits("30", "100"); });
        act("OUTP ON", [&] { Dlg().ClickControl(IDC_HV_ON); });
        tick(3);
        act("SOUR:VOLT 40", [&] {
            Dlg().SetDlgItemText(IDC_KV_EDIT, "40");
            Dlg().ClickControl(IDC_SET_HV_AND_UA);
        });
        act("SOUR:CURR 150", [&] {
            Dlg().SetDlgItemText(IDC_UA_EDIT, "150");
            Dlg().ClickControl(IDC_SET_HV_AND_UA);
        });
        act("APPL 10,200", [&] {
            SetEdits("10", "200");
            Dlg().ClickControl(IDC_SET_HV_AND_UA);
        });
        act("OUTP OFF", [&] { Dlg().ClickControl(IDC_HV_OFF); });
        tick(2);
        // The hooks capture c and asked by reference, and both die when Drive returns, so the
        // hooks are cleared first.
        clock.onPause = nullptr;
        whileBoxOpen = nullptr;
        if (mode == Mode::ClicksWhileQueried) {
            // More than 500 answers shows that the queries really were interleaved with the run,
            // not just sent alongside it.
            EXPECT_GT(asked, 500);
        }
        t.log = LogMessages();
        return t;
    }
};

// Drive clears boxes at its start, so each box count after a Drive covers only that run.
TEST_F(SameAsClicks, QueryingClientsChangeNothingAndCommandsDoExactlyWhatClicksDo) {
    const Trace clicked = Drive(Mode::Clicks);
    // Only HV ON asks a question in the clicked run.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Turn X-RAY High Voltage ON?");
    // The limits and the power cap held: the edits show what the program wrote back.
    EXPECT_NE(std::find(clicked.texts.begin(), clicked.texts.end(), std::to_string(IDC_KV_EDIT) + " '40'"),
              clicked.texts.end());
    EXPECT_EQ(clicked.log, std::vector<std::string>{"Ravlen Started"});

    const Trace queried = Drive(Mode::ClicksWhileQueried);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(queried.writes, clicked.writes);
    EXPECT_EQ(queried.pauses, clicked.pauses);
    EXPECT_EQ(queried.texts, clicked.texts);
    EXPECT_EQ(queried.log, clicked.log);

    const Trace sent = Drive(Mode::Commands);
    // OUTPut ON stands for the operator's Yes: no question is asked.
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(sent.writes, clicked.writes);
    EXPECT_EQ(sent.pauses, clicked.pauses);
    EXPECT_EQ(sent.texts, clicked.texts);
    EXPECT_EQ(sent.log, clicked.log);
}

// FOO makes an error, and the *cls sent after it clears the queue, so Errors then reads empty.
TEST_F(RemoteTest, CommandsActInTheirLongFormsAndInAnyCase) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    EXPECT_EQ(Do(c, ":CONNECT"), std::vector<int>{});
    EXPECT_TRUE(Dlg().m_monitorRunning);
    // Four ticks after the connection bring the dialog to ready, as the other tests use.
    Tick(4);
    EXPECT_EQ(Do(c, "SOURCE:VOLTAGE 25"), std::vector<int>{});
    EXPECT_EQ(Do(c, "source:current 90"), std::vector<int>{});
    EXPECT_EQ(Text(IDC_KV_EDIT), "25");
    EXPECT_EQ(Text(IDC_UA_EDIT), "90");
    EXPECT_EQ(Do(c, "Output:State On"), std::vector<int>{});
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Dlg().m_appliedKv, 25);
    EXPECT_EQ(Do(c, "APPLY 26,91"), std::vector<int>{});
    EXPECT_EQ(Dlg().m_appliedUa, 91);
    // The numeric 0 and 1 act as OFF and ON.
    EXPECT_EQ(Do(c, "OUTPUT 0"), std::vector<int>{});
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Do(c, "outp:stat 1"), std::vector<int>{});
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Do(c, "ABORT"), std::vector<int>{});
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
    c.Send("FOO\n*cls\n");
    EXPECT_EQ(Errors(c), std::vector<int>{});
}

TEST_F(RemoteTest, WithoutThePermissionNothingActsAndTheOperatorGivesAndWithdrawsIt) {
    Configure(false);
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    EXPECT_EQ(Dlg().windowTitle().toStdString(), "Corvane Ravlen Controller");
    EXPECT_EQ(Ask(c, "SYST:REM?"), "0");
    // Every command that would act is refused with -203, and none of them reaches the board.
    for (const char* command :
         {"CONN", "SOUR:VOLT 30", "SOUR:CURR 100", "APPL 30,100", "OUTP ON", "OUTP OFF"})
        EXPECT_EQ(Do(c, command), std::vector<int>{-203}) << command;
    EXPECT_TRUE(Calls().empty()) << "the board was reached";
    EXPECT_TRUE(Enabled(IDC_START));
    // The default kV text is left untouched.
    EXPECT_EQ(Text(IDC_KV_EDIT), "15");
    // Queries and ABORt need no permission.
    EXPECT_EQ(Do(c, "ABOR"), std::vector<int>{});

    const auto item = [&] {
        for (const auto& i : Dlg().SystemMenuItems())
            if (i.command == IDM_REMOTE_CONTROL)
                return i;
        return platform::DialogWindow::MenuItem{0, "<none>"};
    };
    EXPECT_EQ(item().text, "Allow Remote Control");
    EXPECT_FALSE(item().checked);
    // Toggles the permission; the menu check, the window title and SYST:REM? all follow it.
    Dlg().SendSysCommand(IDM_REMOTE_CONTROL);
    EXPECT_TRUE(item().checked);
    EXPECT_EQ(Dlg().windowTitle().toStdString(), "Corvane Ravlen Controller - remote control");
    EXPECT_EQ(Ask(c, "SYST:REM?"), "1");
    EXPECT_EQ(Do(c, "CONN"), std::vector<int>{});
    Tick(4);
    ASSERT_EQ(Do(c, "APPL 30,100"), std::vector<int>{});
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});

    // Withdrawn while an application runs: it ends as it began; what came after it is refused.
    c.Send("APPL 35,100\nSOUR:VOLT 25\n");
    bool withdrawn = false;
    // Withdraws the permission at the first pause of the APPL 35,100 application only; later
    // pauses leave it alone.
    clock.onPause = [&](unsigned) {
        if (!withdrawn) {
            withdrawn = true;
            Remote().Allow(false);
        }
    };
    // *OPC? answers once both queued lines have been handled, so the errors below are complete.
    c.Send("*OPC?\n");
    EXPECT_EQ(c.Line(), "1");
    clock.onPause = nullptr;
    EXPECT_TRUE(withdrawn);
    // The one -203 is SOUR:VOLT 25's, since the application already running still finishes at 35
    // kV.
    EXPECT_EQ(Errors(c), std::vector<int>{-203});
    EXPECT_EQ(Dlg().m_appliedKv, 35);
    EXPECT_EQ(Text(IDC_KV_EDIT), "35");
    EXPECT_EQ(Text(IDC_STATUS), "Ravlen Ready");
    EXPECT_EQ(Dlg().windowTitle().toStdString(), "Corvane Ravlen Controller");
    EXPECT_FALSE(item().checked);
    // The operator's own buttons work as ever.
    Dlg().ClickControl(IDC_HV_OFF);
    EXPECT_FALSE(Dlg().m_hvOn);
}

// With a pre-warning, OUTPut ON waits its countdown like the operator's HV ON, and *OPC?
// answers only once the tube is on: a script that asks never sees the countdown as done.
TEST_F(RemoteTest, OutputOnWaitsThePreWarningAndOpcAnswersAfterIt) {
    // Set before Configure so the dialog is built with a three-second countdown, and put back to 0
    // at the end.
    preWarningSeconds = 3;
    Configure(true);
    Dlg();
    RemoteClient c(SocketPath());
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    ASSERT_EQ(Do(c, "APPL 30,100"), std::vector<int>{});
    // Clears earlier pauses so the first three counted are the countdown's.
    clock.ClearPauses();
    std::vector<bool> onDuring;
    clock.onPause = [&](unsigned) { onDuring.push_back(Dlg().m_hvOn || ravlen_sim_supply_enabled()); };
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    clock.onPause = nullptr;
    EXPECT_TRUE(Dlg().m_hvOn);
    // Three seconds of pre-warning give three 1000 ms pauses, with neither the dialog's flag nor
    // the supply on during any of them.
    ASSERT_GE(Pauses().size(), 3u);
    EXPECT_EQ(std::vector<unsigned>(Pauses().begin(), Pauses().begin() + 3),
              (std::vector<unsigned>{1000, 1000, 1000}));
    EXPECT_EQ(std::vector<bool>(onDuring.begin(), onDuring.begin() + 3),
              (std::vector<bool>{false, false, false}));
    EXPECT_EQ(Ask(c, "OUTP?"), "1");
    // rfind from position 0 returning 0 is a prefix check on the title.
    EXPECT_EQ(Dlg().windowTitle().toStdString().rfind("X-RAYS ON - ", 0), 0u)
        << Dlg().windowTitle().toStdString();
    preWarningSeconds = 0;
}

TEST_F(RemoteTest, OutputOnKeepsTheInterlockAndReadinessRulesAndTheWindowStillAsks) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    SetEdits("30", "100");
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{-221}) << "not connected";
    PressStart();
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{-221}) << "connected, not ready";
    Tick(4);
    ravlen_sim_set_interlock(0, 0);
    Tick(2);
    // Two ticks with the interlock open give INTERLOCK_OPEN; after closing it, two ticks give
    // WAITING and two more give READY.
    EXPECT_EQ(Ask(c, "SYST:STAT?"), "INTERLOCK_OPEN");
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{-221}) << "interlock open";
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    ravlen_sim_set_interlock(0, 1);
    Tick(2);
    EXPECT_EQ(Ask(c, "SYST:STAT?"), "WAITING");
    Tick(2);
    EXPECT_EQ(Ask(c, "SYST:STAT?"), "READY");
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    EXPECT_TRUE(Dlg().m_hvOn);
    // OUTPut ON counts as the operator's Yes, so no question is ever shown.
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Ask(c, "OUTP?"), "1");
    EXPECT_EQ(Ask(c, "SYST:STAT?"), "ON");
    // Repeating ON or OFF in the state already held is accepted without an error.
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{}) << "on already";
    EXPECT_EQ(Do(c, "OUTP 0"), std::vector<int>{});
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Do(c, "OUTP OFF"), std::vector<int>{}) << "off already";
    // The operator's HV ON asks, and a No keeps the tube off.
    answers.push_back(platform::IDNO);
    Dlg().ClickControl(IDC_HV_ON);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Turn X-RAY High Voltage ON?");
    EXPECT_FALSE(Dlg().m_hvOn);
}

TEST_F(RemoteTest, ACommandWaitsWhileTheOperatorsQuestionIsOpenAsAClickWould) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    SetEdits("30", "100");
    RemoteClient c(SocketPath());
    std::string kvWhileAsked;
    // Runs while the question is open: the command is sent and the loop turned for 150 ms, yet the
    // edit still shows 30, so the command has not run.
    whileBoxOpen = [&](const platform::MessageBoxRequest&) {
        c.Send("SOUR:VOLT 20\n");
        Turn(150);
        kvWhileAsked = Text(IDC_KV_EDIT);
    };
    Dlg().ClickControl(IDC_HV_ON);
    whileBoxOpen = nullptr;
    EXPECT_EQ(kvWhileAsked, "30");
    EXPECT_TRUE(Dlg().m_hvOn);
    // *OPC? makes sure the held SOUR:VOLT 20 has run before its effects are checked.
    c.Send("*OPC?\n");
    EXPECT_EQ(c.Line(), "1");
    // Then it came, with the high voltage on: typed, and applied.
    EXPECT_EQ(Errors(c), std::vector<int>{});
    EXPECT_EQ(Text(IDC_KV_EDIT), "20");
    EXPECT_EQ(Dlg().m_appliedKv, 20);
}

TEST_F(RemoteTest, ReadWaitsForTheNextTickAndAnswersAsTheWindowShowsIt) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    // Turns the high voltage on by calling the handler directly, so the last field of READ? reads
    // 1.
    Dlg().OnHvOn();
    RemoteClient c(SocketPath());
    for (int i = 0; i < 3; ++i) {
        c.Send("READ?\n");
        EXPECT_FALSE(c.Line(200, false)) << "answered before a tick";
        // Each pass forces new readings (30/100, 31/99, 32/98), so every READ? answer comes from
        // its own tick.
        Force(30 + i, 100 - i);
        Tick();
        const std::optional<std::string> line = c.Line(1000, false);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, Shown(Text(IDC_HV_MONITOR), "kV") + "," + Shown(Text(IDC_UA_MONITOR), "uA") + "," +
                             Text(IDC_POWER) + "," + Text(IDC_TEMPERATURE) + ",1,1");
        EXPECT_EQ(Ask(c, "MEAS:ALL?"), *line);
    }
    // Queries sent after READ? wait for its answer: answers come in order.
    c.Send("READ?\n*IDN?\n");
    EXPECT_FALSE(c.Line(200, false));
    Tick();
    ASSERT_TRUE(c.Line(1000, false));
    EXPECT_EQ(c.Line(1000, false), "Corvane,RavlenCtrl,00012345,1.0.0.10");
    // No tick is coming once the connection ended: an error, not a wait without end.
    c.Send("READ?\n");
    EXPECT_FALSE(c.Line(200, false));
    Dlg().ClickControl(IDC_HV_OFF);
    Dlg().SendSysCommand(platform::SC_CLOSE);
    EXPECT_FALSE(c.Line(300));
    EXPECT_EQ(Ask(c, "SYST:STAT?"), "DISCONNECTED");
    EXPECT_EQ(Errors(c), std::vector<int>{-221});
}

TEST_F(RemoteTest, OpcAnswersOnlyOnceTheApplicationHasEnded) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient c(SocketPath());
    ASSERT_EQ(Do(c, "APPL 30,100"), std::vector<int>{});
    int pausesSeen = 0;
    bool answeredEarly = false;
    // Listens for 15 ms at every pause; any line arriving then means *OPC? was answered during the
    // application.
    clock.onPause = [&](unsigned) {
        ++pausesSeen;
        // The server's thread would answer within this time if it thought it was done.
        if (c.Line(15, false))
            answeredEarly = true;
    };
    c.Send("OUTP ON\n*OPC?\n");
    const std::optional<std::string> line = c.Line(20000);
    clock.onPause = nullptr;
    EXPECT_EQ(line, "1");
    // More than five pauses means the early-answer check really ran.
    EXPECT_GT(pausesSeen, 5);
    EXPECT_FALSE(answeredEarly);
    EXPECT_EQ(Text(IDC_STATUS), "Ravlen Ready");
    EXPECT_EQ(Dlg().m_appliedKv, 30);
}

TEST_F(RemoteTest, QueriesAreAnsweredWithinATenthOfASecondWhileTheDialogWaits) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    std::vector<std::string> states;
    double worstMs = 0;
    // The dialog's thread sits inside the handler here and turns no event loop.
    clock.onPause = [&](unsigned) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string state = Ask(c, "SYST:STAT?", 100);
        const std::string kv = Ask(c, "SOUR:VOLT?", 100);
        worstMs = std::max(
            worstMs,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (states.empty() || states.back() != state)
            states.push_back(state);
        EXPECT_NE(kv, "<no answer>");
    };
    PressStart();
    Tick(4);
    SetEdits("30", "100");
    whileBoxOpen = [&](const platform::MessageBoxRequest&) {
        states.push_back("box: " + Ask(c, "SYST:STAT?", 100));
    };
    Dlg().ClickControl(IDC_HV_ON);
    Dlg().ClickControl(IDC_HV_OFF);
    clock.onPause = nullptr;
    whileBoxOpen = nullptr;
    // CONNECTING during the connection's pauses, READY while the question is open, and APPLYING
    // during HV ON's application.
    EXPECT_EQ(states, (std::vector<std::string>{"CONNECTING", "box: READY", "APPLYING"}));
    EXPECT_LT(worstMs, 100.0);
}

TEST_F(RemoteTest, AbortStopsASequenceAndDropsWhatWaitedBehindIt) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient operatorScript(SocketPath());
    RemoteClient other(SocketPath());
    ASSERT_EQ(Do(operatorScript, "APPL 30,100"), std::vector<int>{});
    int pauses = 0;
    // Acts at the eighth pause only; every other pause returns at once.
    clock.onPause = [&](unsigned) {
        if (++pauses != 8)
            return;
        // Handed on to the dialog, which holds them behind the running application; then the
        // stop from another client, which this very pause takes.
        other.Send("SOUR:VOLT 20\nOUTP ON\n");
        Turn(100);
        other.Send("ABOR\n");
        Turn(100);
    };
    operatorScript.Send("OUTP ON\n*OPC?\n");
    EXPECT_EQ(operatorScript.Line(20000), "1");
    clock.onPause = nullptr;
    // The ABOR taken during the pause stops the application once.
    EXPECT_EQ(platform::DialogWindow::StopsTaken(), 1);
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
    EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
    other.Send("*OPC?\n");
    EXPECT_EQ(other.Line(), "1");
    // What waited behind the stop never ran.
    EXPECT_EQ(Errors(other), (std::vector<int>{-221, -221}));
    EXPECT_EQ(Text(IDC_KV_EDIT), "30");
    // The script's OUTP ON ended by the stop reports -221 as well.
    EXPECT_EQ(Errors(operatorScript), std::vector<int>{-221});
    // Two more ticks show the high voltage stays off after the stop.
    Tick(2);
    EXPECT_FALSE(Dlg().m_hvOn);
}

TEST_F(RemoteTest, AClientThatLeavesDuringAnApplicationLetsItEndNormally) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    StartHv();
    auto leaving = std::make_unique<RemoteClient>(SocketPath());
    RemoteClient staying(SocketPath());
    bool left = false;
    // On the first pause of the leaving client's application, its socket is closed. While that
    // happens, the other client still sees APPLYING.
    clock.onPause = [&](unsigned) {
        if (left)
            return;
        left = true;
        leaving.reset();
        EXPECT_EQ(Ask(staying, "SYST:STAT?", 100), "APPLYING");
    };
    leaving->Send("APPL 40,80\n");
    for (int i = 0; i < 100 && !left; ++i)
        Turn(10);
    clock.onPause = nullptr;
    ASSERT_TRUE(left);
    // The application finishes with the setpoints the departed client sent, and only one client
    // remains.
    Turn(50);
    EXPECT_EQ(Dlg().m_appliedKv, 40);
    EXPECT_EQ(Dlg().m_appliedUa, 80);
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(Text(IDC_STATUS), "Ravlen Ready");
    EXPECT_EQ(Ask(staying, "SYST:STAT?"), "ON");
    EXPECT_EQ(Remote().Server().ClientCount(), 1u);
}

TEST_F(RemoteTest, NumbersComeOutWithAPointUnderADecimalCommaLocale) {
    // The test is skipped when the platform cannot make a decimal-comma locale; the C locale is
    // put back at the end.
    if (!UseDecimalCommaLocale())
        GTEST_SKIP() << "no decimal-comma locale could be made";
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient c(SocketPath());
    // The point-decimal setpoints are read as sent under the comma locale, and they come back with
    // a point.
    ASSERT_EQ(Do(c, "APPL 30.5,100.25"), std::vector<int>{});
    EXPECT_EQ(Ask(c, "SOUR:VOLT?"), "30.5");
    EXPECT_EQ(Ask(c, "SOUR:CURR?"), "100.25");
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    Force(30.5, 100.25);
    Tick(2);
    const std::regex all(R"(\d+\.\d,\d+\.\d,\d+,\d+,1,1)");
    const std::string measured = Ask(c, "MEAS:ALL?");
    EXPECT_TRUE(std::regex_match(measured, all)) << measured;
    EXPECT_EQ(Ask(c, "MEAS:VOLT?"), Shown(Text(IDC_HV_MONITOR), "kV"));
    EXPECT_EQ(Ask(c, "SYST:LIM?"), "10,40,5,200,3950,Ravlen");
    std::setlocale(LC_ALL, "C");
}

TEST(RemoteOptions, TheCommandLineChoosesTheSocketTheTcpPortAndThePermission) {
    EnsureApplication();
    struct Case {
        std::vector<const char*> args;
        // Only a part of the expected error message; an empty string means no error.
        std::string error;  // a part of it
        std::string localPath;
        bool tcp;
        std::string address;
        uint16_t port;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {{}, "", "", false, "", 0, false},
        {{"--remote-control"}, "", "", false, "", 0, true},
        {{"--control-socket", "/run/x.sock"}, "", "/run/x.sock", false, "", 0, false},
        {{"--listen", "5025"}, "", "", true, "127.0.0.1", 5025, false},
        {{"--listen", "0.0.0.0:5025"}, "", "", true, "0.0.0.0", 5025, false},
        {{"--listen", "[::1]:5025"}, "", "", true, "::1", 5025, false},
        {{"--listen", "70000"}, "--listen: '70000'", "", false, "", 0, false},
        {{"--listen", "0"}, "--listen: '0'", "", false, "", 0, false},
        {{"--listen", "localhost:"}, "--listen: 'localhost:'", "", false, "", 0, false},
    };
    for (const Case& k : cases) {
        QStringList args{QStringLiteral("RavlenCtrl")};
        for (const char* a : k.args)
            args << QString::fromLatin1(a);
        SCOPED_TRACE(args.join(' ').toStdString());
        QCommandLineParser parser;
        remote::AddCommandLineOptions(parser);
        ASSERT_TRUE(parser.parse(args));
        const QString error = remote::TakeCommandLineOptions(parser);
        if (!k.error.empty()) {
            // Error cases check only the message; the options they leave behind are not examined.
            EXPECT_TRUE(error.toStdString().find(k.error) != std::string::npos) << error.toStdString();
            continue;
        }
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const remote::StartOptions& o = remote::CurrentStartOptions();
        // Every case without an error has serve set, even the one with no arguments.
        EXPECT_TRUE(o.serve);
        EXPECT_EQ(o.localPath, k.localPath);
        EXPECT_EQ(o.tcp, k.tcp);
        if (k.tcp) {
            EXPECT_EQ(o.tcpAddress, k.address);
            EXPECT_EQ(o.tcpPort, k.port);
        }
        EXPECT_EQ(o.allowed, k.allowed);
    }
    // The key file: named, or left to the default (an empty name is none).
    for (const auto& [args, keyFile, error] : std::vector<std::tuple<QStringList, std::string, QString>>{
             {{"--listen", "5025", "--listen-key-file", "/k"}, "/k", {}},
             {{"--listen", "5025"}, "", {}},
             {{"--listen", "5025", "--listen-key-file="}, "", "--listen-key-file needs a path."}}) {
        QCommandLineParser parser;
        remote::AddCommandLineOptions(parser);
        ASSERT_TRUE(parser.parse(QStringList{QStringLiteral("RavlenCtrl")} + args));
        EXPECT_EQ(remote::TakeCommandLineOptions(parser), error);
        if (error.isEmpty()) {
            EXPECT_EQ(remote::CurrentStartOptions().keyFile, keyFile);
        }
    }
    // Resets the start options so that later tests begin without these settings.
    remote::SetStartOptions({});
}

TEST_F(RemoteTest, SystemTubeAnswersTheHourMeterAndTheJournalNamesTheClient) {
    Configure(true);
    Dlg();
    RemoteClient c(SocketPath());
    // -221 until a controller is connected.
    EXPECT_EQ(Do(c, "SYST:TUBE?"), std::vector<int>{-221}) << "no controller yet";
    ConnectReady();
    const std::string serial = care::SerialText(Dlg().m_serialNumber);
    // A fresh tube starts with 0.000 hours, a count of 0 and an empty last field.
    EXPECT_EQ(Ask(c, "SYSTem:TUBE?"), serial + ",0.000,0,");
    EXPECT_EQ(Do(c, "APPL 30,100"), std::vector<int>{});
    EXPECT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    // The expected half hour shows that 1800 ticks are 1800 seconds of virtual time.
    Tick(1800);
    EXPECT_EQ(Do(c, "OUTP OFF"), std::vector<int>{});
    // Half an hour and the seconds of the application.
    EXPECT_TRUE(std::regex_match(Ask(c, "syst:tube?"),
                                 std::regex(serial + R"(,0\.50\d,1,2026-03-09T\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << Ask(c, "syst:tube?");
    std::vector<std::string> remote;
    for (const std::string& line : Dlg().m_care->EventJournal()->Recent())
        if (line.find(" remote client: ") != std::string::npos)
            remote.push_back(line.substr(line.find(" remote client: ") + 16));
    EXPECT_EQ(remote,
              (std::vector<std::string>{
                  "HV ON", "setpoints applied: requested 30 kV 100 uA, applied 30.0 kV 100.0 uA", "HV OFF"}));
}

TEST_F(RemoteTest, OutputTimerArmsTheNextOutputOnWhichCountsDownAndEndsAtZero) {
    Configure(false);
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient c(SocketPath());
    EXPECT_EQ(Do(c, "OUTP:TIM 10"), std::vector<int>{-203});
    EXPECT_FALSE(Dlg().m_care->Exposure()->Armed());
    EXPECT_EQ(Ask(c, "OUTP:TIM?"), "0.0");
    Dlg().SendSysCommand(IDM_REMOTE_CONTROL);
    ConnectReady();
    TimedExposure& exposure = *Dlg().m_care->Exposure();
    // 0.05 s and 86400.5 s fall outside the accepted range and give -222; a word gives -104.
    EXPECT_EQ(Do(c, "OUTP:TIM 0.05"), std::vector<int>{-222});
    EXPECT_EQ(Do(c, "OUTP:TIM 86400.5"), std::vector<int>{-222});
    EXPECT_EQ(Do(c, "OUTP:TIM ten"), std::vector<int>{-104});
    EXPECT_FALSE(exposure.Armed());

    // Armed, then used up by the next OUTPut ON, which counts as the operator's Yes.
    ASSERT_EQ(Do(c, "APPL 30,100"), std::vector<int>{});
    ASSERT_EQ(Do(c, "OUTPut:TIMer 10"), std::vector<int>{});
    // Armed holds microseconds: 10 s becomes 10'000'000.
    EXPECT_EQ(exposure.Armed(), 10'000'000u);
    EXPECT_EQ(Ask(c, "OUTP:TIM?"), "0.0") << "armed is not running";
    boxes.clear();
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(exposure.Running());
    EXPECT_FALSE(exposure.Armed());
    // OUTP ON moves the armed time into a deadline counted from the current virtual time.
    EXPECT_EQ(exposure.DeadlineUs(), clock.NowUs() + 10'000'000);
    EXPECT_EQ(Ask(c, "OUTP:TIM?"), "10.0");
    Tick(4);
    // The seconds left, with one decimal; after four ticks this is below 10.
    const std::string left = record::Fixed((exposure.DeadlineUs() - clock.NowUs()) / 1e6, 1);
    EXPECT_LT(std::stod(left), 10.0);
    EXPECT_EQ(Ask(c, "outp:tim?"), left);
    // Moves the clock exactly to the deadline. CheckDeadline ends the exposure, and Turn lets the
    // queued switch-off run.
    clock.Advance(exposure.DeadlineUs() - clock.NowUs());
    exposure.CheckDeadline();
    Turn(50);
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Ask(c, "OUTP:TIM?"), "0.0");
    EXPECT_EQ(Ask(c, "OUTP?"), "0");
    std::vector<std::string> exposures;
    for (const std::string& line : Dlg().m_care->EventJournal()->Recent())
        if (line.find("exposure") != std::string::npos)
            exposures.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(exposures, (std::vector<std::string>{
                             "remote client: exposure start: 10 s at 30.0 kV 100.0 uA",
                             "timer: exposure end: completed after 10.000 s of 10 s at 30.0 kV 100.0 uA"}));

    // The next OUTPut ON is an ordinary one.
    for (int i = 0; i < 20 && !Enabled(IDC_HV_ON); ++i)
        Tick();
    ASSERT_EQ(Do(c, "OUTP ON"), std::vector<int>{});
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_FALSE(exposure.Running());
    // With the high voltage on, no timer is armed: it could never count down.
    EXPECT_EQ(Do(c, "OUTP:TIM 5"), std::vector<int>{-221});
    EXPECT_FALSE(exposure.Running());
    EXPECT_FALSE(exposure.Armed());
    // A stop drops an armed timer.
    ASSERT_EQ(Do(c, "OUTP OFF"), std::vector<int>{});
    ASSERT_EQ(Do(c, "OUTP:TIM 5"), std::vector<int>{});
    EXPECT_EQ(Do(c, "ABOR"), std::vector<int>{});
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_FALSE(exposure.Armed());
    // So does the stop from the exposure's window, also with the high voltage off.
    ASSERT_EQ(Do(c, "OUTP:TIM 5"), std::vector<int>{});
    // Stopping from the exposure's side also clears an armed timer while the high voltage is off.
    exposure.Stop();
    EXPECT_FALSE(exposure.Armed());
}

}  // namespace
