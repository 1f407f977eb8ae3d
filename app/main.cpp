#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/process_state.h"
#include "app/tube_control_app.h"
#include "platform/c_numbers.h"
#include "platform/file_version_info.h"
#include "platform/file_worker.h"
#include "platform/guardian_link.h"
#include "platform/launch.h"
#include "platform/termination.h"
#include "record/recorder.h"
#include "remote/remote_control.h"

namespace {

// Exit statuses besides the dialog's own (0 after Exit or the close box, 1 after a device
// or driver error ended it) and 128 + the signal that asked the program to end.
constexpr int kBadUsage = 2;
constexpr int kNoDisplay = 3;
constexpr int kAnotherCopy = 4;
constexpr unsigned kFileWorkGraceMs = 2000;

const char* const kNoDisplayAdvice =
    "run it in a desktop session, or on a virtual display with xvfb-run RavlenCtrl";

bool IsSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The toolkit's messages while the application object is being made wait here: when the
// display cannot be reached they are noise around the one line that says so.
bool g_toolkitStarted = false;
QByteArray g_heldMessages;

// The toolkit ends the process with an abort, and advice to reinstall, when it cannot reach
// a display; that advice is wrong and the core dump useless.
void OnToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    if (type != QtFatalMsg && !g_toolkitStarted) {
        g_heldMessages += bytes + '\n';
        return;
    }
    if (type == QtFatalMsg) {
        if (text.contains(QStringLiteral("could not connect to display")) ||
            text.contains(QStringLiteral("no Qt platform plugin could be initialized"))) {
            std::fprintf(stderr, "RavlenCtrl: could not connect to the display (%s); %s.\n",
                         IsSet("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY")
                         : IsSet("DISPLAY")       ? std::getenv("DISPLAY")
                                                  : "none",
                         kNoDisplayAdvice);
            std::_Exit(kNoDisplay);
        }
        std::fputs(g_heldMessages.constData(), stderr);
        std::fprintf(stderr, "%s\n", bytes.constData());
        std::abort();
    }
    std::fprintf(stderr, "%s\n", bytes.constData());
}

// What the command line asks for, read before the application object exists, so that
// --help and --version need no display, and before the single-instance marker is made,
// so that they never count as a running copy.
struct Options {
    bool help = false;
    bool version = false;
    QString record;
    int preWarning = 0;
    QString error;
};

Options ReadOptions(int argc, char** argv, QString& helpText) {
    QCoreApplication probe(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("RavlenCtrl"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Control program of a Ravlen miniature X-ray tube. The activity log is RavlenLog.txt "
        "in the current directory.\nExit status: 0 after Exit or the close box, 1 when a device "
        "or driver error ended the program, 2 for a bad command line (or a key file it must not "
        "use), 3 without a display, 4 when another copy is running, 128 + N when signal N asked "
        "it to end."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and end."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the program's version and end."));
    const QCommandLineOption record(
        QStringLiteral("record"),
        QStringLiteral(
            "Record the readings of every monitor tick into FILE (CSV), appending when it exists."),
        QStringLiteral("FILE"));
    parser.addOption(help);
    parser.addOption(version);
    const QCommandLineOption preWarning(
        QStringLiteral("pre-warning"),
        QStringLiteral("Before the high voltage goes on after HV ON's Yes (or a remote OUTP ON), count down "
                       "SECONDS (0, the default, to %1) with the bell each second; HV OFF, F12 or any "
                       "stop meanwhile calls it off.")
            .arg(kMaxPreWarningSeconds),
        QStringLiteral("SECONDS"));
    parser.addOption(record);
    parser.addOption(preWarning);
    remote::AddCommandLineOptions(parser);
    // The toolkit's own options (-platform offscreen, -display :1, -style Fusion, ...) are
    // taken by the application object later; here they only need to be known.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char* name : {"platform",
                             "platformpluginpath",
                             "platformtheme",
                             "plugin",
                             "qwindowgeometry",
                             "qwindowicon",
                             "qwindowtitle",
                             "session",
                             "display",
                             "geometry",
                             "style",
                             "stylesheet",
                             "title",
                             "name",
                             "fn",
                             "font",
                             "bg",
                             "background",
                             "fg",
                             "foreground",
                             "btn",
                             "button",
                             "visual",
                             "cmap",
                             "ncols",
                             "qmljsdebugger"}) {
        QCommandLineOption toolkit(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        toolkit.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(toolkit);
    }
    for (const char* name : {"reverse", "widgetcount", "sync", "nograb", "dograb"}) {
        QCommandLineOption toolkit(QString::fromLatin1(name));
        toolkit.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(toolkit);
    }
    Options options;
    if (!parser.parse(QCoreApplication::arguments())) {
        options.error = parser.errorText();
    } else if (!parser.positionalArguments().isEmpty()) {
        options.error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
    }
    options.help = parser.isSet(help);
    options.version = parser.isSet(version);
    if (parser.isSet(record)) {
        options.record = parser.value(record);
        // The parser takes "--record=" with an empty value, which names no file either.
        if (options.record.isEmpty() && options.error.isEmpty())
            options.error = QStringLiteral("Missing value after '--record'.");
    }
    if (parser.isSet(preWarning) && options.error.isEmpty()) {
        bool ok = false;
        const uint seconds = parser.value(preWarning).toUInt(&ok);
        if (!ok || seconds > static_cast<uint>(kMaxPreWarningSeconds))
            options.error =
                QStringLiteral("--pre-warning: '%1' is not a whole number of seconds from 0 to %2.")
                    .arg(parser.value(preWarning))
                    .arg(kMaxPreWarningSeconds);
        else
            options.preWarning = static_cast<int>(seconds);
    }
    if (options.error.isEmpty())
        options.error = remote::TakeCommandLineOptions(parser);
    helpText = parser.helpText();
    return options;
}

// A marker made only in part still lets the program run, but whoever started it should know
// that a second copy may then go unnoticed (a lock file that another user made unreadable
// leaves only the socket, which a copy in another network namespace does not see).
void WarnAboutAPartialMarker() {
    const int lock = instanceMutex.LockError();
    const int socket = instanceMutex.SocketError();
    const std::string path = platform::SingleInstanceMarker::LockPath(kInstanceMarkerName);
    if (lock && socket) {
        std::fprintf(stderr,
                     "RavlenCtrl: warning: neither the lock file %s (%s) nor the single-instance socket (%s) "
                     "could be made; a second copy would go unnoticed.\n",
                     path.c_str(), std::strerror(lock), std::strerror(socket));
    } else if (lock) {
        std::fprintf(
            stderr,
            "RavlenCtrl: warning: cannot lock %s (%s); a second copy is noticed only in this network "
            "namespace until the file is removed.\n",
            path.c_str(), std::strerror(lock));
    } else if (socket) {
        std::fprintf(
            stderr,
            "RavlenCtrl: warning: cannot make the single-instance socket (%s); the lock file %s alone "
            "marks this copy.\n",
            std::strerror(socket), path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, so that the pipe's descriptor is taken off the environment and
    // out of reach of whatever the program starts.
    platform::guardian::Connect();
    QString helpText;
    const Options options = ReadOptions(argc, argv, helpText);
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "RavlenCtrl: %s\nTry 'RavlenCtrl --help'.\n", qPrintable(options.error));
        return kBadUsage;
    }
    if (options.help) {
        std::fputs(qPrintable(helpText), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("RavlenCtrl %s\n", CFileVersionInfo().ProductVersionDotted().c_str());
        return 0;
    }

    // A second copy ends before it creates anything visible, and before the log, which
    // belongs to the running copy; a launcher or a script still learns why.
    CreateInstanceMarker();
    if (instanceMutexError == platform::kErrorAlreadyExists) {
        std::fputs("RavlenCtrl: another copy is running; only one runs at a time on this machine.\n", stderr);
        return kAnotherCopy;
    }
    WarnAboutAPartialMarker();
    // Read once, before anything listens and before the dialog exists: a key file that others
    // may have read or replaced ends the start rather than open a port to whoever holds it.
    if (const std::string refusal = remote::LoadListenKey(); !refusal.empty()) {
        std::fprintf(stderr, "RavlenCtrl: %s.\n", refusal.c_str());
        return kBadUsage;
    }

    if (!platform::launch::HasDisplay(std::vector<std::string>(argv + 1, argv + argc))) {
        std::fprintf(stderr,
                     "RavlenCtrl: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); %s.\n",
                     kNoDisplayAdvice);
        return kNoDisplay;
    }
    qInstallMessageHandler(OnToolkitMessage);
    QApplication app(argc, argv);
    g_toolkitStarted = true;
    std::fputs(g_heldMessages.constData(), stderr);
    g_heldMessages.clear();
    // The toolkit has taken the user's locale; the program's numbers keep '.'.
    platform::PinNumericLocale();
    platform::InstallTerminationHandlers();

    preWarningSeconds = options.preWarning;
    if (!options.record.isEmpty())
        record::RecordFromStart(QFile::encodeName(options.record).toStdString());

    theApp.InitInstance();
    // The dialog's shutdown (or its failure path) has run: the board is the program's own
    // business to the end, and the guardian keeps away from it.
    platform::guardian::ShutDown();
    // Only now, with the high voltage off, the shutdown done and the window gone: standard
    // error may be a pipe that nobody reads, and a blocked write must not hold the dialog.
    if (const std::string report = theApp.FailureReport(); !report.empty())
        std::fprintf(stderr, "%s\n", report.c_str());
    // What the writers still hold gets a moment to reach its files. A writer stuck on a
    // file is left behind.
    platform::FinishFileWork(kFileWorkGraceMs);
    if (const int signal = platform::TerminationSignal())
        return 128 + signal;
    return theApp.ExitStatus();
}
