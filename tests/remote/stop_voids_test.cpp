// A stop voids everything that was asked for before it: a client's commands read, parsed,
// posted or queued before the stop never act after it, whichever door the stop came through,
// and the client learns why. Virtual time, so that the stop can land in any pause.
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "tests/remote/remote_fixture.h"
#include "ui/care_windows.h"
#include "ui/exposure_window.h"

namespace {

constexpr uint8_t kEnableLines = 0x60;
const std::string kDropped = "-221,\"Settings conflict;stopped: dropped by a stop\"";

class StopVoidsEarlierRequests : public RemoteTest {
protected:
    // Writes since the last ClearCalls that raise both enable lines.
    int EnableHighWrites() const {
        int n = 0;
        for (const auto& w : Writes())
            if (w.size() >= 2 && w[0] == 0x80 && (w[1] & kEnableLines) == kEnableLines)
                ++n;
        return n;
    }

    // After the stop: five seconds of ticks with nothing switched on and nothing asked.
    void ExpectNothingSwitchesOnFor5s(RemoteClient& client) {
        ClearCalls();
        boxes.clear();
        for (int i = 0; i < 5; ++i) {
            Tick();
            Turn(20);
        }
        EXPECT_FALSE(Dlg().m_hvOn);
        EXPECT_FALSE(ravlen_sim_supply_enabled());
        EXPECT_EQ(ravlen_sim_low_lines() & kEnableLines, 0);
        EXPECT_EQ(EnableHighWrites(), 0);
        EXPECT_TRUE(boxes.empty()) << "a question was asked after the stop: " << boxes.front().text;
        EXPECT_NE(Ask(client, "SYST:STAT?"), "ON");
    }

    // F12, as the main window gets it.
    void PressStopKey() {
        QKeyEvent f12(QEvent::KeyPress, platform::DialogWindow::kStopKey, Qt::NoModifier);
        QCoreApplication::sendEvent(Dlg().windowHandle(), &f12);
    }

    bool JournalSays(const std::string& text) {
        const auto lines = Dlg().m_care->EventJournal()->Recent();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    static std::string Alternating(int lines) {
        std::string batch;
        for (int i = 0; i < lines; ++i)
            batch += i % 2 ? "SOUR:VOLT 35\n" : "SOUR:VOLT 40\n";
        return batch;
    }
};

// Sixteen commands that wait (the last of them OUTPut ON) and one beyond the bound; the stop
// lands in the first one's application, through each of its doors.
TEST_F(StopVoidsEarlierRequests, QueuedCommandsOfAClientNeverActAfterTheStop) {
    struct Door {
        const char* name;
        std::function<void(RemoteClient& other)> stop;
    };
    const std::vector<Door> doors = {
        {"F12 on the window", [&](RemoteClient&) { PressStopKey(); }},
        {"ABORt from another client",
         [&](RemoteClient& other) {
             other.Send("ABOR\n");
             Turn(100);
         }},
        {"the Timed Exposure window's Stop",
         [&](RemoteClient&) { Dlg().m_careWindows->ExposureWin()->StopButton()->click(); }},
    };
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        RestartDialog();
        Dlg();
        RemoteClient script(SocketPath());
        RemoteClient other(SocketPath());
        OnAt30(script);
        Dlg().SendSysCommand(IDM_TIMED_EXPOSURE);
        int pauses = 0;
        clock.onPause = [&](unsigned) {
            if (++pauses == 2)
                door.stop(other);
        };
        script.Send(Alternating(15) + "OUTP ON\nOUTP ON\n*IDN?\n");
        // Answered by the server once it has handed on (or refused) every line before it.
        ASSERT_TRUE(script.Line(3000, false));
        script.Send("*OPC?\n");
        EXPECT_EQ(script.Line(20000), "1");
        clock.onPause = nullptr;
        EXPECT_EQ(Text(IDC_STATUS), "High voltage stopped.");
        // The seventeenth was refused as it came; the one cut short and all that waited behind
        // it say that a stop dropped them.
        const std::vector<std::string> errors = ErrorAnswers(script);
        ASSERT_EQ(errors.size(), 17u);
        EXPECT_EQ(errors[0], "-350,\"Queue overflow;too many commands waiting, at most 16\"");
        EXPECT_EQ(std::count(errors.begin(), errors.end(), kDropped), 16);
        // The journal hears of what a stop dropped once the event loop turns after it.
        Turn(50);
        EXPECT_TRUE(JournalSays("dropped 15 requests of remote client 1, asked for before a stop"));
        ExpectNothingSwitchesOnFor5s(script);
        // A new, deliberate command switches on again.
        for (int i = 0; i < 6 && !Enabled(IDC_HV_ON); ++i)
            Tick();
        EXPECT_EQ(Do(script, "OUTP ON"), std::vector<int>{});
        EXPECT_TRUE(Dlg().m_hvOn);
    }
}

// ABORt acts as it is read, however many of its client's lines wait before it: the stop is
// taken in the first application's pauses, and nothing of the hundred lines acts.
TEST_F(StopVoidsEarlierRequests, AnAbortBehindAHundredWaitingLinesActsOnArrival) {
    Dlg();
    RemoteClient script(SocketPath());
    OnAt30(script);
    int pauses = 0;
    int stopsWhenSent = -1;
    clock.onPause = [&](unsigned) {
        if (++pauses != 2)
            return;
        stopsWhenSent = platform::DialogWindow::StopsTaken();
        script.Send("ABOR\n");
        Turn(100);
    };
    ClearCalls();
    script.Send(Alternating(100));
    Turn(100);
    script.Send("*OPC?\n");
    EXPECT_EQ(script.Line(20000), "1");
    clock.onPause = nullptr;
    ASSERT_GE(stopsWhenSent, 0) << "no application ran";
    EXPECT_EQ(platform::DialogWindow::StopsTaken(), stopsWhenSent + 1);
    EXPECT_FALSE(Dlg().m_hvOn);
    // Only the first application reached the converters, cut short there: after the stop's
    // zero, no frame of the high voltage raises it again, and the kV field keeps its 40.
    bool stopped = false;
    int raisedAfter = 0;
    for (const auto& w : Writes()) {
        if (w.size() != 12 || w[3] != 0x10 || w[6] != 0x18)
            continue;
        const int code = (w[7] << 4) | (w[8] >> 4);
        stopped = stopped || code == 0;
        raisedAfter += stopped && code > 0;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(raisedAfter, 0);
    EXPECT_EQ(Text(IDC_KV_EDIT), "40");
    const std::vector<std::string> errors = ErrorAnswers(script);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "-350,\"Queue overflow;too many commands waiting, at most 16\"");
    ExpectNothingSwitchesOnFor5s(script);
}

// A command handed on by the server and not yet delivered on the dialog's thread when the
// stop is taken: the gate refuses it as it arrives.
TEST_F(StopVoidsEarlierRequests, AStopBetweenACommandsPostAndItsDeliveryVoidsIt) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    ConnectReady();
    RemoteClient script(SocketPath());
    ASSERT_EQ(Do(script, "APPL 30,100"), std::vector<int>{});
    ASSERT_TRUE(Enabled(IDC_HV_ON));
    script.Send("OUTP ON\n*IDN?\n");
    // The server has posted OUTPut ON once it answers the line after it; the dialog's event
    // loop has not turned since, so the post waits undelivered.
    ASSERT_TRUE(script.Line(3000, false));
    Dlg().RequestStop();
    script.Send("*OPC?\n");
    EXPECT_EQ(script.Line(5000), "1");
    EXPECT_EQ(ErrorAnswers(script), std::vector<std::string>{kDropped});
    ExpectNothingSwitchesOnFor5s(script);
    // The operator's HV OFF voids in the same way, and says so.
    for (int i = 0; i < 6 && !Enabled(IDC_HV_ON); ++i)
        Tick();
    ASSERT_EQ(Do(script, "OUTP ON"), std::vector<int>{});
    script.Send("SOUR:VOLT 40\n*IDN?\n");
    ASSERT_TRUE(script.Line(3000, false));
    Dlg().ClickControl(IDC_HV_OFF);
    script.Send("*OPC?\n");
    EXPECT_EQ(script.Line(5000), "1");
    EXPECT_EQ(ErrorAnswers(script),
              std::vector<std::string>{"-221,\"Settings conflict;stopped: dropped by HV OFF\""});
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Text(IDC_KV_EDIT), "30");
}

// A client that keeps commands in a queue of its own (the Tango server) stamps each with the
// generation it asked for when it queued it: a stop between the queueing and the sending
// voids the command, however much later it arrives; a command stamped after the stop acts.
TEST_F(StopVoidsEarlierRequests, ACommandStampedBeforeAStopIsVoidWhenItArrivesAfterIt) {
    const struct {
        const char* name;
        std::function<void(RemoteClient& other)> stop;
    } doors[] = {
        {"F12 on the window", [&](RemoteClient&) { PressStopKey(); }},
        {"ABORt from another client", [&](RemoteClient& other) { other.Send("ABOR\n"); }},
        {"HV OFF at the window", [&](RemoteClient&) { Dlg().ClickControl(IDC_HV_OFF); }},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        RestartDialog();
        Dlg();
        RemoteClient queue(SocketPath());
        RemoteClient other(SocketPath());
        OnAt30(queue);
        const std::string before = Ask(queue, "SYST:STOP:GEN?");
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(std::all_of(before.begin(), before.end(), [](char c) { return c >= '0' && c <= '9'; }))
            << before;
        door.stop(other);
        Turn(100);
        ASSERT_FALSE(Dlg().m_hvOn);
        const std::string after = Ask(queue, "SYST:STOP:GEN?");
        EXPECT_GT(std::stoull(after), std::stoull(before));
        for (int i = 0; i < 6 && !Enabled(IDC_HV_ON); ++i)
            Tick();
        ASSERT_TRUE(Enabled(IDC_HV_ON));
        // Queued before the stop, sent after it.
        queue.Send("SYST:STOP:SINC " + before + "\nOUTP ON\n*OPC?\n");
        EXPECT_EQ(queue.Line(5000), "1");
        const std::vector<std::string> errors = ErrorAnswers(queue);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("-221,\"Settings conflict;stopped: dropped by ", 0), 0u) << errors[0];
        ExpectNothingSwitchesOnFor5s(queue);
        // Queued after it: acts.
        EXPECT_EQ(Do(queue, "SYST:STOP:SINC " + after), std::vector<int>{});
        EXPECT_EQ(Do(queue, "OUTP ON"), std::vector<int>{});
        EXPECT_TRUE(Dlg().m_hvOn);
    }
}

// Refusals say why, after the standard text.
TEST_F(StopVoidsEarlierRequests, RefusalsSayWhy) {
    ravlen_sim_set_controller(0, nullptr, "00012345");
    Dlg();
    RemoteClient script(SocketPath());
    auto refused = [&](const std::string& command) {
        script.Send(command + "\n*OPC?\n");
        EXPECT_EQ(script.Line(10000), "1") << command;
        return ErrorAnswers(script);
    };
    using Answers = std::vector<std::string>;
    EXPECT_EQ(refused("MEAS:VOLT?"), Answers{"-221,\"Settings conflict;not connected\""});
    EXPECT_EQ(refused("OUTP ON"), Answers{"-221,\"Settings conflict;not connected\""});
    ConnectReady();
    ravlen_sim_set_interlock(0, 0);
    Tick(2);
    EXPECT_EQ(refused("OUTP ON"), Answers{"-221,\"Settings conflict;interlock open\""});
    Remote().Allow(false);
    Turn(50);
    const Answers protectedAnswer = refused("OUTP ON");
    ASSERT_EQ(protectedAnswer.size(), 1u);
    EXPECT_EQ(protectedAnswer[0].rfind("-203,\"Command protected;remote control not allowed", 0), 0u)
        << protectedAnswer[0];
}

}  // namespace
