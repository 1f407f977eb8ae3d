// The remote interface beside the main dialog. It publishes what the window shows for the
// server's thread to answer queries from, and carries out the commands that act as the
// operator's clicks would: through the dialog's own operations, once no handler runs, one at
// a time. The operator decides whether it may (the window menu's "Allow Remote Control");
// queries and ABORt need no permission. Nothing here touches the board, a pause or the
// activity log by itself, and a failure here (a socket that cannot be made) stays here.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tick_observer.h"
#include "care/journal_line.h"
#include "platform/return_line.h"
#include "remote/server.h"

class CTubeControlDlg;
class QCommandLineParser;

namespace remote {

// How the program was started: where the server listens, and whether the operator allowed
// remote control from the start.
struct StartOptions {
    // Without it (tests that do not ask for one) no socket is opened.
    bool serve = false;
    std::string localPath;  // empty: the user's runtime folder
    bool tcp = false;
    std::string tcpAddress = "127.0.0.1";
    uint16_t tcpPort = 0;
    // The key file --listen-key-file named; empty: the default one.
    std::string keyFile;
    // The key TCP clients give, read from keyFilePath at the start (made there when it was
    // missing); without it no TCP port is opened.
    std::string tcpKey;
    std::string keyFilePath;
    bool keyFileMade = false;
    unsigned keyWaitMs = 10000;
    bool allowed = false;
    unsigned stalledMs = 30000;
};
void SetStartOptions(const StartOptions& options);
const StartOptions& CurrentStartOptions();

// --control-socket PATH, --listen [ADDRESS:]PORT, --listen-key-file PATH and
// --remote-control.
void AddCommandLineOptions(QCommandLineParser& parser);
// Takes them in (the server always serves, on the default socket unless told otherwise);
// the error text of a value it cannot use, else empty.
QString TakeCommandLineOptions(const QCommandLineParser& parser);
// With --listen: reads the key that TCP clients give into the start options, making its file
// (a new random key, 0600) the first time. Once, at the start, before the dialog exists. Why
// the program must not listen (a key file that others may have read or replaced, or none to
// be had), else empty.
std::string LoadListenKey();

// The local socket's place when none is given: $XDG_RUNTIME_DIR/ravlenctrl.sock, else a
// private folder of the user's own.
std::string DefaultSocketPath(std::string& error);

}  // namespace remote

class RemoteControl : public QObject, public TickObserver, private remote::Server::Dialog {
    Q_OBJECT
public:
    // Adds the window-menu item and starts serving as the start options say.
    explicit RemoteControl(CTubeControlDlg& dlg);
    ~RemoteControl() override;

    void OnTickShown(const CTubeControlDlg& dlg, const TickShown& shown) noexcept override;
    // True when the command was the interface's own.
    bool OnSysCommand(unsigned command);

    bool IsAllowed() const { return m_allowed; }
    // A client's command is being carried out (for the event journal).
    bool Acting() const { return m_acting; }
    void Allow(bool allowed);
    remote::Server& Server() { return m_server; }
    const std::string& LocalPath() const { return m_localPath; }
    // Serving TCP on an address that other machines reach.
    bool ListensBeyondThisMachine() const { return m_network; }

    // Where the interface's events go into the event journal (none: they wait, a few, until
    // there is one).
    using JournalNote = std::function<void(care::Source source, const std::string& text)>;
    void SetJournal(JournalNote note);

    // What queries answer has changed beside the dialog (a conditioning run or an exposure
    // began or ended): published now rather than at the next tick.
    void Republish() { Publish(); }

private:
    void Act(const remote::Command& command, uint64_t client, uint64_t generation) override;
    uint64_t Abort(uint64_t client) override;
    uint64_t Generation() override;
    void Note(const std::string& text) override;
    void Journal(care::Source source, const std::string& text);
    void StartServing(const remote::StartOptions& options);
    // Tells the clients the device error that ends the program, the first time it is seen.
    void TellFailureOnce() noexcept;
    void Publish() noexcept;
    remote::State StateNow();
    // A command that acts, on the dialog's thread as a handler of its own: the error it makes
    // and why.
    struct Outcome {
        int error = remote::kNoError;
        std::string reason;
    };
    Outcome Run(const remote::Command& command);
    // Why HV ON or a setpoint cannot be pressed now.
    std::string WhyNotUsable(int id);
    Outcome StartConditioning(const remote::Command& command);
    // What runs beside the dialog now, and the refusal it makes of a script's setpoints and
    // switching (empty while nothing runs).
    remote::Activity ActivityNow() const;
    // The limits a setpoint is checked against: the connected model's, the widest of all
    // models before the first connection.
    remote::SetpointLimits LimitsInForce(double* powerLimitMw = nullptr);

    CTubeControlDlg& m_dlg;
    bool m_allowed = false;
    bool m_acting = false;
    bool m_network = false;
    JournalNote m_journal;
    std::vector<std::pair<care::Source, std::string>> m_heldNotes;
    std::string m_version;
    std::string m_localPath;
    // The last tick as the window showed it.
    remote::Snapshot m_tick;
    uint64_t m_connectedAtTick = 0;
    bool m_modelKnown = false;
    bool m_failureTold = false;
    std::shared_ptr<platform::ReturnLine> m_line;
    remote::Server m_server;
};
