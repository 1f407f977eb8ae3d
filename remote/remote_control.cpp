#include "remote/remote_control.h"

#include <QCommandLineParser>
#include <QFile>
#include <QLineEdit>
#include <cstdlib>

#include "app/tube_control_dlg.h"
#include "care/conditioning_runner.h"
#include "care/dialog_actions.h"
#include "care/timed_exposure.h"
#include "care/tube_care.h"
#include "care/tube_record.h"
#include "control/limit_set.h"
#include "control/setpoint_rule.h"
#include "platform/file_version_info.h"
#include "platform/key_file.h"
#include "platform/stream_socket.h"
#include "platform/system.h"
#include "record/reading_of.h"
#include "remote/access_key.h"

namespace remote {

namespace {

StartOptions g_startOptions;

const char* const kControlSocketOption = "control-socket";
const char* const kListenOption = "listen";
const char* const kKeyFileOption = "listen-key-file";
const char* const kAllowOption = "remote-control";

// A key file is a line of digits; anything much larger is no key file.
constexpr size_t kKeyFileMaxBytes = 4096;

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
        QString::fromLatin1(kKeyFileOption),
        QStringLiteral("With --listen: the key TCP clients must give lies in PATH (default "
                       "$XDG_CONFIG_HOME/RavlenCtrl/remote-key; made when missing)."),
        QStringLiteral("PATH")));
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
    if (parser.isSet(QString::fromLatin1(kKeyFileOption))) {
        options.keyFile = QFile::encodeName(parser.value(QString::fromLatin1(kKeyFileOption))).toStdString();
        if (options.keyFile.empty())
            return QStringLiteral("--listen-key-file needs a path.");
    }
    g_startOptions = options;
    return {};
}

std::string LoadListenKey() {
    StartOptions& options = g_startOptions;
    if (!options.tcp)
        return {};
    const bool named = !options.keyFile.empty();
    const std::string path =
        named ? options.keyFile : DefaultKeyFile(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    const std::string refusal = "refusing to listen on TCP: ";
    if (path.empty())
        return refusal +
               "no place for the key file (neither XDG_CONFIG_HOME nor HOME is set); name one with --" +
               kKeyFileOption;
    // Twice at most: a file made by someone else between the look and the making is read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string content, error;
        switch (platform::ReadPrivateFile(path, kKeyFileMaxBytes, content, error)) {
            case platform::PrivateRead::Refused:
                return refusal + "the key file " + error;
            case platform::PrivateRead::Read: {
                const std::optional<std::string> key = KeyInFile(content);
                if (!key)
                    return refusal + "the key file " + path + " holds no key (" + std::to_string(kKeyDigits) +
                           " hexadecimal digits on its first line)";
                options.tcpKey = *key;
                options.keyFilePath = path;
                return {};
            }
            case platform::PrivateRead::Absent:
                break;
        }
        uint8_t bytes[kKeyBytes];
        if (!platform::RandomBytes(bytes, sizeof bytes))
            return refusal + "the system gave no random bytes for a key";
        const std::string key = KeyText(bytes);
        switch (platform::MakePrivateFile(path, key + "\n", !named, error)) {
            case platform::PrivateMake::Made:
                options.tcpKey = key;
                options.keyFilePath = path;
                options.keyFileMade = true;
                return {};
            case platform::PrivateMake::Failed:
                return refusal + error;
            case platform::PrivateMake::Exists:
                break;
        }
    }
    return refusal + "the key file " + path + " keeps changing";
}

std::string DefaultSocketPath(std::string& error) {
    return platform::UserRuntimePath("ravlenctrl", "ravlenctrl.sock", error);
}

}  // namespace remote

namespace {

const char* const kAllowedCaption = " - remote control";
const char* const kNetworkMark = " (network)";
// Events of the interface held until the journal is there.
constexpr size_t kHeldNotes = 32;

std::string HostAndPort(const std::string& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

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
    StartServing(options);
    Publish();
}

void RemoteControl::StartServing(const remote::StartOptions& options) {
    remote::Server::Options serverOptions;
    std::string error;
    m_localPath = options.localPath.empty() ? remote::DefaultSocketPath(error) : options.localPath;
    if (m_localPath.empty())
        platform::WriteNoticeLine("RavlenCtrl: remote control: no local socket: " + error);
    serverOptions.localPath = m_localPath;
    serverOptions.tcp = options.tcp;
    serverOptions.tcpAddress = options.tcpAddress;
    serverOptions.tcpPort = options.tcpPort;
    serverOptions.tcpKey = options.tcpKey;
    serverOptions.keyWaitMs = options.keyWaitMs;
    serverOptions.stalledMs = options.stalledMs;
    for (const std::string& failure : m_server.Start(serverOptions))
        platform::WriteNoticeLine("RavlenCtrl: remote control: " + failure);
    if (m_server.TcpPort() == 0)
        return;
    const std::string where = HostAndPort(options.tcpAddress, m_server.TcpPort());
    if (!options.keyFilePath.empty())
        platform::WriteNoticeLine("RavlenCtrl: remote control: TCP clients on " + where +
                                  " give the key in " + options.keyFilePath +
                                  (options.keyFileMade ? " (made now)" : ""));
    if (platform::IsLoopbackAddress(options.tcpAddress))
        return;
    // Allowed, but nobody should do it by mistake: whoever reaches the port from elsewhere
    // and holds the key commands the tube.
    m_network = true;
    platform::WriteNoticeLine("RavlenCtrl: warning: remote control listens on " + where +
                              ", which other machines reach; whoever reaches it and holds the key can "
                              "command the tube");
    Journal(care::Source::Program, "remote control listens on " + where + ", which other machines reach");
    Allow(m_allowed);
}

RemoteControl::~RemoteControl() {
    // A device error that ended the program without a handler announcing it.
    TellFailureOnce();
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
    m_tick.kvInstantaneous = reading.kvInstantaneous;
    m_tick.uaInstantaneous = reading.uaInstantaneous;
    m_tick.tickUtcMs = platform::CurrentClock().UtcMs();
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
    const std::string mark = allowed ? std::string(kAllowedCaption) + (m_network ? kNetworkMark : "") : "";
    m_dlg.setWindowTitle(platform::ToQt(m_dlg.Template().caption + mark));
    Publish();
}

void RemoteControl::SetJournal(JournalNote note) {
    m_journal = std::move(note);
    if (!m_journal)
        return;
    for (const auto& [source, text] : m_heldNotes)
        m_journal(source, text);
    m_heldNotes.clear();
}

void RemoteControl::Journal(care::Source source, const std::string& text) {
    if (m_journal)
        m_journal(source, text);
    else if (m_heldNotes.size() < kHeldNotes)
        m_heldNotes.emplace_back(source, text);
}

void RemoteControl::TellFailureOnce() noexcept {
    // Every client hears why the program ends, before it ends.
    if (!m_dlg.m_endedByFailure || m_failureTold)
        return;
    m_failureTold = true;
    try {
        m_server.Fail(m_dlg.m_failureCause);
    } catch (...) {
    }
}

void RemoteControl::Publish() noexcept {
    TellFailureOnce();
    if (!m_server.IsServing())
        return;
    try {
        remote::Snapshot s = m_tick;
        // "0" until a controller has been listed, as *IDN? has always said.
        s.serial = m_dlg.m_serialNumber ? care::SerialText(m_dlg.m_serialNumber) : "0";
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
        double powerLimitMw = 0;
        s.limitsInForce = LimitsInForce(&powerLimitMw);
        const remote::SetpointLimits& l = s.limitsInForce;
        s.sourceKv = ClampedEntry(m_dlg.GetDlgItemText(IDC_KV_EDIT), l.kvMin, l.kvMax);
        s.sourceUa = PowerCappedUa(
            s.sourceKv, ClampedEntry(m_dlg.GetDlgItemText(IDC_UA_EDIT), l.uaMin, l.uaMax), powerLimitMw);
        s.activity = ActivityNow();
        if (TubeCare* care = m_dlg.m_care.get()) {
            s.tube = care->TubeAnswer();
            if (care->Exposure())
                s.timerLeftS = static_cast<double>(care->Exposure()->LeftUs()) / 1e6;
            for (const care::ConditioningProfile& p : care->Profiles())
                s.profiles.push_back(p.name);
            s.recommendedProfile = care->RecommendedProfile();
            const ConditioningRunner& run = care->Conditioning();
            s.runProfile = run.ProfileName();
            if (run.Running()) {
                s.runStep = run.StepIndex() + 1;
                s.runSteps = static_cast<int>(run.Steps().size());
                s.runSecondsLeft = run.SecondsLeft();
            } else if (!run.LastOutcome().empty()) {
                s.runEnd = care::ConditioningEndWord(run.LastEnd());
            }
        }
        m_server.Publish(s);
    } catch (...) {
        // Out of memory: the queries answer from the last copy until the next one.
    }
}

remote::SetpointLimits RemoteControl::LimitsInForce(double* powerLimitMw) {
    // The dialog holds a model's limits from its start; they are the tube's only once a
    // connection has identified it.
    m_modelKnown = m_modelKnown || m_dlg.m_monitorRunning;
    if (!m_modelKnown) {
        const LimitRange w = WidestLimits();
        if (powerLimitMw != nullptr)
            *powerLimitMw = w.powerLimitMw;
        return {w.kvMin, w.kvMax, w.uaMin, w.uaMax};
    }
    if (powerLimitMw != nullptr)
        *powerLimitMw = m_dlg.m_setpointPowerLimitMw;
    return {m_dlg.m_kvMin, m_dlg.m_kvMax, m_dlg.m_uaMin, m_dlg.m_uaMax};
}

remote::Activity RemoteControl::ActivityNow() const {
    const TubeCare* care = m_dlg.m_care.get();
    if (care && care->Conditioning().Running())
        return remote::Activity::Conditioning;
    if (care && care->Exposure() && (care->Exposure()->Starting() || care->Exposure()->Running()))
        return remote::Activity::Exposure;
    return remote::Activity::None;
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
                // Cut short by a stop that came while it ran, whatever it made of that: only
                // switching off came true.
                const bool off = command.header == remote::Header::Output && !command.on;
                if (!off && platform::DialogWindow::Voided(generation))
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

void RemoteControl::Note(const std::string& text) {
    // The server's thread: only handed on.
    m_line->Post([this, text] { Journal(care::Source::Remote, text); });
}

std::string RemoteControl::WhyNotUsable(int id) {
    if (!m_dlg.m_monitorRunning)
        return remote::reason::kNotConnected;
    if (id == IDC_HV_ON && !lastInterlockClosed)
        return remote::reason::kInterlockOpen;
    // A command runs as a handler of its own once no other runs, so the dialog is never busy
    // with another here: the control waits for the connection's first ticks or the poll.
    return remote::reason::kNotReady;
}

RemoteControl::Outcome RemoteControl::StartConditioning(const remote::Command& command) {
    using namespace remote::reason;
    const remote::ErrorCode conflict = remote::kSettingsConflict;
    if (!m_dlg.m_care)
        return {conflict, kNoConditioning};
    TubeCare& care = *m_dlg.m_care;
    // As at the window: a run starts with HV ON.
    if (m_dlg.m_hvOn)
        return {conflict, kHighVoltageOn};
    const std::string name = command.profile ? *command.profile : care.RecommendedProfile();
    if (name.empty())
        return {conflict, kNoConditioningNeeded};
    const care::ConditioningProfile* profile = care.Profile(name);
    if (!profile)
        return {remote::kIllegalParameterValue, kNoProfile + name};
    std::string why;
    ConditioningRunner::Refusal refusal = ConditioningRunner::Refusal::None;
    if (care.Conditioning().Start(*profile, false, why, true, &refusal))
        return {};
    switch (refusal) {
        case ConditioningRunner::Refusal::Running:
            return {conflict, kConditioningRuns};
        case ConditioningRunner::Refusal::NotConnected:
            return {conflict, kNotConnected};
        case ConditioningRunner::Refusal::HighVoltageOn:
            return {conflict, kHighVoltageOn};
        case ConditioningRunner::Refusal::NoSteps:
            return {conflict, "profile " + name + kNoStepsOnThisTube};
        case ConditioningRunner::Refusal::NotUsable:
        case ConditioningRunner::Refusal::None:
            break;
    }
    return {conflict, WhyNotUsable(IDC_HV_ON)};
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
    // A conditioning run or a timed exposure holds the tube: a script's setpoints, switching
    // on or connecting would pull it from under the run. Switching off and the stop end it.
    const bool off = command.header == remote::Header::Output && !command.on;
    if (!off) {
        switch (ActivityNow()) {
            case remote::Activity::Conditioning:
                return {conflict, remote::reason::kConditioningRuns};
            case remote::Activity::Exposure:
                return {conflict, remote::reason::kExposureRuns};
            case remote::Activity::None:
                break;
        }
    }
    switch (command.header) {
        case remote::Header::Connect:
            if (!care::Usable(m_dlg, IDC_START))
                return {conflict,
                        m_dlg.m_monitorRunning ? remote::reason::kConnectedAlready : remote::reason::kBusy};
            m_dlg.ClickControl(IDC_START);
            return {};
        case remote::Header::SourceVoltage:
        case remote::Header::SourceCurrent:
        case remote::Header::Apply: {
            // The limits may have changed since the line arrived (a connection came between).
            const remote::Answer range = remote::CheckSetpoints(command, LimitsInForce());
            if (range.error != remote::kNoError)
                return {range.error, range.reason};
            if (care::TypeSetpoints(m_dlg, command.kv, command.ua))
                return {};
            return {conflict, WhyNotUsable(IDC_SET_HV_AND_UA)};
        }
        case remote::Header::OutputTimer:
            if (!m_dlg.m_care || !m_dlg.m_care->Exposure())
                return {conflict, remote::reason::kNoTimer};
            // The countdown starts with HV ON: a timer for a tube already on would never start.
            if (m_dlg.m_hvOn)
                return {conflict, remote::reason::kHighVoltageOn};
            m_dlg.m_care->Exposure()->Arm(command.timerUs);
            return {};
        case remote::Header::ConditionStart:
            return StartConditioning(command);
        case remote::Header::Output: {
            const std::string why = WhyNotUsable(IDC_HV_ON);
            bool on = false;
            if (command.on && m_dlg.m_care && m_dlg.m_care->Exposure() && m_dlg.m_care->Exposure()->Armed())
                on = m_dlg.m_care->Exposure()->StartArmed();
            else if (command.on)
                on = care::SwitchOn(m_dlg, true);
            if (command.on)
                return on ? Outcome{}
                          : Outcome{conflict, m_dlg.m_hvOn ? remote::reason::kHighVoltageOn : why};
            // Off already when HV OFF cannot be pressed.
            if (care::Usable(m_dlg, IDC_HV_OFF))
                m_dlg.ClickControl(IDC_HV_OFF);
            return {};
        }
        default:
            return {remote::kCommandError, {}};
    }
}
