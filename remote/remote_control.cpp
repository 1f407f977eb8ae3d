#include "remote/remote_control.h"

#include <QCommandLineParser>
#include <QFile>
#include <QLineEdit>

#include "app/tube_control_dlg.h"
#include "care/dialog_actions.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "control/text_numbers.h"
#include "platform/system.h"
#include "record/reading_of.h"
#include "ui/file_version_info.h"

namespace remote {

namespace {

StartOptions g_startOptions;

const char* const kControlSocketOption = "control-socket";
const char* const kListenOption = "listen";
const char* const kAllowOption = "remote-control";

}  // namespace

void SetStartOptions(const StartOptions& options) {
    g_startOptions = options;
}

const StartOptions& CurrentStartOptions() {
    return g_startOptions;
}

void AddCommandLineOptions(QCommandLineParser& parser) {
    parser.addOption(
        QCommandLineOption(QString::fromLatin1(kControlSocketOption),
                           QStringLiteral("Serve the remote interface on the local socket PATH (default "
                                          "$XDG_RUNTIME_DIR/ravlenctrl.sock)."),
                           QStringLiteral("PATH")));
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(kListenOption),
        QStringLiteral("Serve the remote interface on TCP too, on PORT of ADDRESS (default 127.0.0.1; an "
                       "IPv6 address in brackets)."),
        QStringLiteral("[ADDRESS:]PORT")));
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(kAllowOption),
        QStringLiteral("Allow remote control from the start (the window menu's \"Allow Remote Control\").")));
}

QString TakeCommandLineOptions(const QCommandLineParser& parser) {
    StartOptions options;
    options.serve = true;
    options.allowed = parser.isSet(QString::fromLatin1(kAllowOption));
    if (parser.isSet(QString::fromLatin1(kControlSocketOption))) {
        options.localPath =
            QFile::encodeName(parser.value(QString::fromLatin1(kControlSocketOption))).toStdString();
        if (options.localPath.empty())
            return QStringLiteral("--control-socket needs a path.");
    }
    if (parser.isSet(QString::fromLatin1(kListenOption))) {
        const QString value = parser.value(QString::fromLatin1(kListenOption));
        QString address = QStringLiteral("127.0.0.1");
        QString port = value;
        const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            address = value.left(colon);
            port = value.mid(colon + 1);
            if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
                address = address.mid(1, address.size() - 2);
        }
        bool ok = false;
        const uint number = port.toUInt(&ok);
        if (!ok || number < 1 || number > 65535 || address.isEmpty())
            return QStringLiteral("--listen: '%1' is not [ADDRESS:]PORT with a port from 1 to 65535.")
                .arg(value);
        options.tcp = true;
        options.tcpAddress = address.toStdString();
        options.tcpPort = static_cast<uint16_t>(number);
    }
    g_startOptions = options;
    return {};
}

std::string DefaultSocketPath(std::string& error) {
    return platform::UserRuntimePath("ravlenctrl", "ravlenctrl.sock", error);
}

}  // namespace remote

namespace {

const char* const kAllowedCaption = " - remote control";

}  // namespace

RemoteControl::RemoteControl(CTubeControlDlg& dlg)
    : QObject(&dlg), m_dlg(dlg), m_line(platform::ReturnLine::To(this)), m_server(*this) {
    const remote::StartOptions& options = remote::CurrentStartOptions();
    dlg.AppendSystemMenuItem(IDM_REMOTE_CONTROL, "Allow Remote Control");
    // The block writes "1, 0, 0, 10"; an identification answers 1.0.0.10.
    for (char c : CFileVersionInfo().GetProductVersion()) {
        if (c == ',')
            m_version += '.';
        else if (c != ' ')
            m_version += c;
    }
    Allow(options.allowed);
    dlg.SetActivityObserver([this] { Publish(); });
    // The operator's typing changes what SOURce? answers without any handler running.
    for (int id : {IDC_KV_EDIT, IDC_UA_EDIT})
        if (auto* edit = qobject_cast<QLineEdit*>(dlg.Control(id)))
            connect(edit, &QLineEdit::textChanged, this, [this] { Publish(); });
    if (!options.serve)
        return;
    remote::Server::Options serverOptions;
    std::string error;
    m_localPath = options.localPath.empty() ? remote::DefaultSocketPath(error) : options.localPath;
    if (m_localPath.empty())
        platform::WriteNoticeLine("RavlenCtrl: remote control: no local socket: " + error);
    serverOptions.localPath = m_localPath;
    serverOptions.tcp = options.tcp;
    serverOptions.tcpAddress = options.tcpAddress;
    serverOptions.tcpPort = options.tcpPort;
    serverOptions.stalledMs = options.stalledMs;
    for (const std::string& failure : m_server.Start(serverOptions))
        platform::WriteNoticeLine("RavlenCtrl: remote control: " + failure);
    Publish();
}

RemoteControl::~RemoteControl() {
    m_dlg.SetActivityObserver(nullptr);
    m_line->Close();
    m_server.Stop();
}

void RemoteControl::OnTickShown(const CTubeControlDlg& dlg, const TickShown& shown) noexcept {
    const record::Reading reading = record::ReadingOf(dlg, shown, platform::LocalStamp{});
    ++m_tick.tick;
    m_tick.kv = reading.kv;
    m_tick.ua = reading.ua;
    m_tick.powerMw = reading.powerMw;
    m_tick.temperatureC = reading.temperatureC;
    m_tick.tickInterlockClosed = reading.interlockClosed;
    m_tick.tickHvOn = reading.hvOn;
    Publish();
}

bool RemoteControl::OnSysCommand(unsigned command) {
    if (command != IDM_REMOTE_CONTROL)
        return false;
    Allow(!m_allowed);
    return true;
}

void RemoteControl::Allow(bool allowed) {
    m_allowed = allowed;
    m_dlg.CheckSystemMenuItem(IDM_REMOTE_CONTROL, allowed);
    m_dlg.setWindowTitle(platform::ToQt(m_dlg.Template().caption + (allowed ? kAllowedCaption : "")));
    Publish();
}

void RemoteControl::Publish() noexcept {
    if (!m_server.IsServing())
        return;
    try {
        remote::Snapshot s = m_tick;
        s.serial = std::to_string(m_dlg.m_serialNumber);
        s.version = m_version;
        s.remoteAllowed = m_allowed;
        s.state = StateNow();
        s.interlockClosed = lastInterlockClosed;
        s.outputOn = m_dlg.m_hvOn;
        s.monitorRunning = m_dlg.m_monitorRunning;
        s.kvMin = m_dlg.m_kvMin;
        s.kvMax = m_dlg.m_kvMax;
        s.uaMin = m_dlg.m_uaMin;
        s.uaMax = m_dlg.m_uaMax;
        s.powerLimitMw = m_dlg.m_setpointPowerLimitMw;
        s.model = m_dlg.GetDlgItemText(IDC_MODEL_NAME);
        s.sourceKv = ReadLeadingNumber(m_dlg.GetDlgItemText(IDC_KV_EDIT));
        s.sourceUa = ReadLeadingNumber(m_dlg.GetDlgItemText(IDC_UA_EDIT));
        if (m_dlg.m_care)
            s.tube = m_dlg.m_care->TubeAnswer();
        if (m_dlg.m_care && m_dlg.m_care->Exposure())
            s.timerLeftS = static_cast<double>(m_dlg.m_care->Exposure()->LeftUs()) / 1e6;
        m_server.Publish(s);
    } catch (...) {
        // Out of memory: the queries answer from the last copy until the next one.
    }
}

remote::State RemoteControl::StateNow() {
    using remote::State;
    const int running = m_dlg.CommandRunning();
    if (running == IDC_START || !m_dlg.m_monitorRunning)
        m_connectedAtTick = m_tick.tick;
    if (running == IDC_START)
        return State::Connecting;
    if (platform::DialogWindow::StopRunning() || running == IDC_SET_HV_AND_UA || running == IDC_HV_OFF ||
        (running == IDC_HV_ON && m_dlg.m_hvOn))
        return State::Applying;
    if (!m_dlg.m_monitorRunning)
        return State::Disconnected;
    if (m_dlg.m_hvOn)
        return State::On;
    // Until the first tick of the connection has polled it, the interlock is not known open.
    if (!lastInterlockClosed && m_tick.tick > m_connectedAtTick)
        return State::InterlockOpen;
    return m_dlg.IsControlEnabled(IDC_HV_ON) ? State::Ready : State::Waiting;
}

void RemoteControl::Act(const remote::Command& command, uint64_t client, uint64_t generation) {
    // The server's thread: only handed on. The dialog's thread takes it up whenever its event
    // loop turns (also inside a pause) and queues it behind whatever handler runs; the gate
    // refuses it there if a stop came after its line arrived.
    m_line->Post([this, command, client, generation] {
        m_dlg.RunWhenIdle({generation, "remote client " + std::to_string(client)}, [this, command, client,
                                                                                    generation](bool run) {
            const Outcome stopped{remote::kSettingsConflict, std::string(remote::reason::kStopped) +
                                                                 platform::DialogWindow::VoidCause()};
            Outcome outcome;
            if (!run) {
                outcome = platform::DialogWindow::Voided(generation)
                              ? stopped
                              : Outcome{remote::kSettingsConflict, remote::reason::kProgramEnds};
            } else {
                outcome = Run(command);
                // Cut short by a stop that came while it ran: only switching
                // off came true.
                const bool off = command.header == remote::Header::Output && !command.on;
                if (outcome.error == remote::kNoError && !off && platform::DialogWindow::Voided(generation))
                    outcome = stopped;
            }
            // The client may ask right after *OPC?: what it asks about is
            // published first.
            Publish();
            m_server.Done(client, outcome.error, outcome.reason);
        });
    });
}

uint64_t RemoteControl::Abort(uint64_t client) {
    // Counted here, as the line is read: the client's commands before it are void at once,
    // also those already posted to the dialog's thread and not yet delivered.
    const uint64_t generation = platform::DialogWindow::CountStopAsked();
    // Taken up also inside a pause or a message box's loop, where the stop acts at once. It is
    // done once the handler it cut short has returned: the high voltage is off by then.
    m_line->Post([this, client, generation] {
        // An armed timer belonged to the HV ON that the client has now called off.
        if (m_dlg.m_care && m_dlg.m_care->Exposure())
            m_dlg.m_care->Exposure()->Disarm();
        m_dlg.RequestStop(generation);
        m_dlg.RunWhenIdle([this, client](bool) {
            Publish();
            m_server.Done(client, remote::kNoError);
        });
    });
    return generation;
}

uint64_t RemoteControl::Generation() {
    return platform::DialogWindow::StopGeneration();
}

std::string RemoteControl::WhyNotUsable(int id) {
    if (!m_dlg.m_monitorRunning)
        return remote::reason::kNotConnected;
    if (id == IDC_HV_ON && !lastInterlockClosed)
        return "interlock open";
    if (!platform::DialogWindow::Idle())
        return "busy";
    return id == IDC_HV_ON ? "not ready" : "cannot be pressed now";
}

RemoteControl::Outcome RemoteControl::Run(const remote::Command& command) {
    // Whoever watches the dialog sees what the command did while it still counts as the
    // client's: a switching without a pause is otherwise only announced once it has returned.
    struct Acting {
        RemoteControl& self;
        ~Acting() {
            if (const auto& observer = self.m_dlg.ActivityObserver())
                observer();
            self.m_acting = false;
        }
    } acting{*this};
    m_acting = true;
    // The operator may have withdrawn the permission since the command came.
    if (!m_allowed)
        return {remote::kCommandProtected, remote::reason::kNotAllowed};
    const remote::ErrorCode conflict = remote::kSettingsConflict;
    switch (command.header) {
        case remote::Header::Connect:
            if (!care::Usable(m_dlg, IDC_START))
                return {conflict,
                        m_dlg.m_monitorRunning ? "connected already" : "Start cannot be pressed now"};
            m_dlg.ClickControl(IDC_START);
            return {};
        case remote::Header::SourceVoltage:
        case remote::Header::SourceCurrent:
        case remote::Header::Apply:
            if (care::TypeSetpoints(m_dlg, command.kv, command.ua))
                return {};
            return {conflict, "Set High Voltage and Current " + WhyNotUsable(IDC_SET_HV_AND_UA)};
        case remote::Header::OutputTimer:
            if (!m_dlg.m_care || !m_dlg.m_care->Exposure())
                return {conflict, "no exposure timer in this program"};
            m_dlg.m_care->Exposure()->Arm(command.timerUs);
            return {};
        case remote::Header::Output: {
            const std::string why = WhyNotUsable(IDC_HV_ON);
            const uint64_t before = platform::DialogWindow::StopGeneration();
            bool on = false;
            if (command.on && m_dlg.m_care && m_dlg.m_care->Exposure() && m_dlg.m_care->Exposure()->Armed())
                on = m_dlg.m_care->Exposure()->StartArmed();
            else if (command.on)
                on = care::SwitchOn(m_dlg, true);
            if (command.on && !on) {
                if (platform::DialogWindow::Voided(before))
                    return {conflict,
                            std::string(remote::reason::kStopped) + platform::DialogWindow::VoidCause()};
                return {conflict, m_dlg.m_hvOn ? "the high voltage is on already" : why};
            }
            if (command.on)
                return {};
            // Off already when HV OFF cannot be pressed.
            if (care::Usable(m_dlg, IDC_HV_OFF))
                m_dlg.ClickControl(IDC_HV_OFF);
            return {};
        }
        default:
            return {remote::kCommandError, {}};
    }
}
