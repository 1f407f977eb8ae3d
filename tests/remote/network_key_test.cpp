// TCP clients and the key: what they may do before it (ask who answers, read their errors),
// the key given, refused and given up, line by line as the lines arrive; the wait for it; the
// slots of their own beside the local socket's; and what the journal and the caption say.
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <chrono>
#include <clocale>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "care/journal.h"
#include "care/tube_care.h"
#include "tests/remote/remote_fixture.h"

namespace {

const std::string kKeyRequired = "-203,\"Command protected;key required\"";
const std::string kWrongKey = "-203,\"Command protected;wrong key\"";

class NetworkKey : public RemoteTest {
protected:
    std::string GiveKey(const std::string& key = kKey) { return "SYST:PASS \"" + key + "\"\n"; }

    RemoteClient& Tcp() {
        m_tcp.push_back(std::make_unique<RemoteClient>(Remote().Server().TcpPort()));
        EXPECT_TRUE(m_tcp.back()->IsConnected());
        return *m_tcp.back();
    }

    // The journal's entries of this run that contain `part`, without their time stamps.
    std::vector<std::string> Journal(const std::string& part) {
        Turn(50);
        std::vector<std::string> found;
        for (const std::string& line : Dlg().m_care->EventJournal()->ThisRun())
            if (line.find(part) != std::string::npos)
                found.push_back(line.substr(line.find(' ') + 1));
        return found;
    }

    // "127.0.0.1:<its port>", as the server names the client.
    static std::string Peer(RemoteClient& client) {
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&mine), &length);
        return "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
    }

    std::vector<std::unique_ptr<RemoteClient>> m_tcp;
};

TEST_F(NetworkKey, WithoutTheKeyATcpClientOnlyAsksWhoAnswersAndCannotEvenAbort) {
    Configure(true, true);
    Dlg();
    RemoteClient local(SocketPath());
    OnAt30(local);
    RemoteClient& tcp = Tcp();
    EXPECT_EQ(Ask(tcp, "*IDN?"), "Corvane,RavlenCtrl,00012345,1.0.0.10");
    EXPECT_EQ(Ask(tcp, "SYST:PASS:CEN:STAT?"), "0");
    tcp.Send("CONN\nOUTP OFF\nAPPL 20,50\nMEAS:ALL?\nSYST:STAT?\nREAD?\n*OPC?\nABOR\n*CLS\nFOO\n");
    Turn(300);
    EXPECT_TRUE(Dlg().m_hvOn) << "an ABORt without the key stopped the tube";
    EXPECT_EQ(Text(IDC_KV_EDIT), "30");
    EXPECT_EQ(ErrorAnswers(tcp), std::vector<std::string>{"-113,\"Undefined header\""})
        << "*CLS is let through";
    tcp.Send("OUTP OFF\nMEAS:ALL?\nABOR\n");
    Turn(300);
    EXPECT_EQ(ErrorAnswers(tcp), std::vector<std::string>(3, kKeyRequired));
    EXPECT_TRUE(Dlg().m_hvOn);

    // A key given in the same write as an ABORt behind it lets the ABORt act at once.
    tcp.Send(GiveKey() + "ABOR\n");
    for (int i = 0; i < 100 && Dlg().m_hvOn; ++i)
        Turn(10);
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_EQ(Ask(tcp, "SYST:PASS:CEN:STAT?"), "1");
    for (int i = 0; i < 20 && !Enabled(IDC_HV_ON); ++i)
        Tick();
    EXPECT_EQ(Do(tcp, "APPL 25,80"), std::vector<int>{});
    EXPECT_EQ(Do(tcp, "OUTP ON"), std::vector<int>{});
    EXPECT_TRUE(Dlg().m_hvOn);
    Tick(2);
    EXPECT_TRUE(std::regex_match(Ask(tcp, "MEAS:ALL?"), std::regex(R"(\d+\.\d,\d+\.\d,\d+,\d+,1,1)")));

    // Given up, and an ABORt behind it in the same write is refused again.
    tcp.Send("SYST:PASS:CDIS\nABOR\n");
    Turn(300);
    EXPECT_TRUE(Dlg().m_hvOn);
    EXPECT_EQ(ErrorAnswers(tcp), std::vector<std::string>{kKeyRequired});
    EXPECT_EQ(Ask(tcp, "SYST:PASS:CEN:STAT?"), "0");
    EXPECT_EQ(Journal("TCP client"),
              std::vector<std::string>{"remote client: TCP client " + Peer(tcp) + " gave the key"});

    // The local socket needs no key, and its key commands change nothing.
    EXPECT_EQ(Ask(local, "SYST:PASS:CEN:STAT?"), "1");
    local.Send(GiveKey("wrong") + "SYST:PASS:CDIS\n");
    EXPECT_EQ(Ask(local, "SYST:PASS:CEN:STAT?"), "1");
    EXPECT_EQ(ErrorAnswers(local), std::vector<std::string>{});
    EXPECT_EQ(Do(local, "ABOR"), std::vector<int>{});
    EXPECT_FALSE(Dlg().m_hvOn);
}

TEST_F(NetworkKey, AWrongKeyIsRefusedAndTheThirdClosesTheConnection) {
    Configure(true, true);
    Dlg();
    RemoteClient& tcp = Tcp();
    tcp.Send(GiveKey(std::string(32, '0')));
    EXPECT_EQ(Ask(tcp, "SYST:PASS:CEN:STAT?"), "0");
    EXPECT_EQ(ErrorAnswers(tcp), std::vector<std::string>{kWrongKey});
    // A wrong key also gives up the right one given before.
    tcp.Send(GiveKey());
    EXPECT_EQ(Ask(tcp, "SYST:PASS:CEN:STAT?"), "1");
    tcp.Send(GiveKey(std::string(kKey) + "0"));
    EXPECT_EQ(Ask(tcp, "SYST:PASS:CEN:STAT?"), "0");
    EXPECT_EQ(Ask(tcp, "SYST:STAT?"), "<no answer>");
    EXPECT_EQ(ErrorAnswers(tcp), (std::vector<std::string>{kWrongKey, kKeyRequired}));
    // Malformed lines are no tries.
    tcp.Send("SYST:PASS 0011\nSYST:PASS \"x\nSYST:PASS:CDIS \"y\"\n");
    EXPECT_EQ(ErrorAnswers(tcp).size(), 3u);
    tcp.Send(GiveKey("") + "*IDN?\n");
    EXPECT_EQ(tcp.Line(2000, false), "-203,\"Command protected;wrong key 3 times, closed\"");
    EXPECT_TRUE(tcp.ClosedByServer(2000, false));
    const std::string peer = "remote client: TCP client " + Peer(tcp);
    EXPECT_EQ(Journal("TCP client"),
              (std::vector<std::string>{peer + " gave a wrong key (1 of 3)", peer + " gave the key",
                                        peer + " gave a wrong key (2 of 3)",
                                        peer + " gave a wrong key (3 of 3), closed"}));

    // A flood of wrong keys reaches the journal only so far.
    for (int i = 0; i < 4; ++i) {
        RemoteClient& next = Tcp();
        next.Send(GiveKey("a") + GiveKey("b") + GiveKey("c"));
        EXPECT_TRUE(next.ClosedByServer(2000, false));
    }
    EXPECT_EQ(Journal("gave a wrong key").size(),
              static_cast<size_t>(remote::Server::kRefusalNotesPerMinute));
}

TEST_F(NetworkKey, ATcpClientWithoutTheKeyIsClosedOnceItsTimeIsUp) {
    Configure(true, true);
    remote::StartOptions options = remote::CurrentStartOptions();
    options.keyWaitMs = 400;
    remote::SetStartOptions(options);
    // The seconds are said with a point whatever the desktop's language writes.
    UseDecimalCommaLocale();
    Dlg();
    RemoteClient& silent = Tcp();
    RemoteClient& chatty = Tcp();
    RemoteClient& keyed = Tcp();
    keyed.Send(GiveKey());
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Ask(chatty, "*IDN?"), "Corvane,RavlenCtrl,0,1.0.0.10");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string timeUp = "-203,\"Command protected;no key within 0.4 s, closed\"";
    EXPECT_EQ(silent.Line(2000, false), timeUp);
    EXPECT_EQ(chatty.Line(2000, false), timeUp);
    EXPECT_TRUE(silent.ClosedByServer(1000, false));
    EXPECT_TRUE(chatty.ClosedByServer(1000, false));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(350));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    // The one that gave the key stays, and may give it up without being closed later.
    keyed.Send("SYST:PASS:CDIS\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Ask(keyed, "*IDN?"), "Corvane,RavlenCtrl,0,1.0.0.10");
    std::setlocale(LC_ALL, "C");
}

TEST_F(NetworkKey, TcpClientsHaveFourSlotsOfTheirOwnAndNeverKeepALocalAbortOut) {
    Configure(true, true);
    Dlg();
    RemoteClient first(SocketPath());
    OnAt30(first);
    // Eight idle TCP connections: four are served, four told and closed.
    for (int i = 0; i < 8; ++i) {
        RemoteClient& tcp = Tcp();
        if (i < 4) {
            EXPECT_EQ(Ask(tcp, "*IDN?"), "Corvane,RavlenCtrl,00012345,1.0.0.10");
        } else {
            EXPECT_EQ(tcp.Line(1000, false), "-310,\"System error;too many TCP clients, at most 4 at once\"");
            EXPECT_TRUE(tcp.ClosedByServer(1000, false));
        }
    }
    // All eight local slots are still there.
    std::vector<std::unique_ptr<RemoteClient>> locals;
    for (int i = 0; i < 7; ++i) {
        locals.push_back(std::make_unique<RemoteClient>(SocketPath()));
        EXPECT_EQ(Ask(*locals.back(), "SYST:STAT?"), "ON");
    }
    RemoteClient ninth(SocketPath());
    EXPECT_EQ(ninth.Line(1000, false), "-310,\"System error;too many clients, at most 8 at once\"");
    const auto t0 = std::chrono::steady_clock::now();
    locals.back()->Send("ABOR\n");
    while (Dlg().m_hvOn && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    EXPECT_FALSE(Dlg().m_hvOn);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(NetworkKey, AnAddressOtherMachinesReachIsMarkedInTheCaptionAndTheJournal) {
    Configure(true, true);
    Dlg();
    EXPECT_FALSE(Remote().ListensBeyondThisMachine());
    EXPECT_TRUE(Dlg().windowTitle().endsWith(QStringLiteral(" - remote control")));
    EXPECT_EQ(Journal("listens on"), std::vector<std::string>{});

    remote::StartOptions options = remote::CurrentStartOptions();
    options.tcpAddress = "0.0.0.0";
    remote::SetStartOptions(options);
    RestartDialog();
    Dlg();
    ASSERT_GT(Remote().Server().TcpPort(), 0);
    EXPECT_TRUE(Remote().ListensBeyondThisMachine());
    EXPECT_TRUE(Dlg().windowTitle().endsWith(QStringLiteral(" - remote control (network)")));
    Remote().Allow(false);
    EXPECT_FALSE(Dlg().windowTitle().contains(QStringLiteral("remote control")));
    Remote().Allow(true);
    EXPECT_TRUE(Dlg().windowTitle().endsWith(QStringLiteral(" - remote control (network)")));
    EXPECT_EQ(Journal("listens on"), std::vector<std::string>{"program: remote control listens on 0.0.0.0:" +
                                                              std::to_string(Remote().Server().TcpPort()) +
                                                              ", which other machines reach"});
    // Still the key for everything that acts.
    RemoteClient tcp(Remote().Server().TcpPort());
    tcp.Send("CONN\n");
    EXPECT_EQ(ErrorAnswers(tcp), std::vector<std::string>{kKeyRequired});
}

TEST_F(NetworkKey, NoKeyNoTcp) {
    Configure(true, true);
    remote::StartOptions options = remote::CurrentStartOptions();
    options.tcpKey.clear();
    remote::SetStartOptions(options);
    Dlg();
    EXPECT_EQ(Remote().Server().TcpPort(), 0);
    RemoteClient local(SocketPath());
    EXPECT_EQ(Ask(local, "SYST:STAT?"), "DISCONNECTED");
}

}  // namespace
