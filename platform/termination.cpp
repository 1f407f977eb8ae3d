#include "platform/termination.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/dialog_window.h"

namespace platform {

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;
void (*g_exitHook)() = nullptr;
bool g_exitHookRegistered = false;

void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char code = static_cast<unsigned char>(signal);
    // A full pipe already carries a request; nothing else may happen here.
    const ssize_t written = ::write(g_pipe[1], &code, 1);
    (void)written;
    errno = saved;
}

void DrainPipe() {
    unsigned char codes[32];
    ssize_t n;
    while ((n = ::read(g_pipe[0], codes, sizeof codes)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            RequestTermination(codes[i]);
}

void RunExitHook() {
    void (*hook)() = g_exitHook;
    g_exitHook = nullptr;
    if (hook)
        hook();
}

}  // namespace

void InstallTerminationHandlers() {
    if (g_pipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { DrainPipe(); });

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);

    // The session manager asks the program to keep its data before the session ends; the
    // tube must be off by then. (A request to save the state alone is no ending: it comes at
    // check points too.)
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(gui, &QGuiApplication::commitDataRequest, gui,
                         [](QSessionManager&) { RequestTermination(SIGTERM); });
}

void RequestTermination(int signal) {
    if (g_signal == 0)
        g_signal = signal;
    if (DialogWindow* main = DialogWindow::MainDialog())
        main->RequestTerminate();
}

int TerminationSignal() {
    return g_signal;
}

void SetExitHook(void (*hook)()) {
    g_exitHook = hook;
    if (hook && !g_exitHookRegistered) {
        g_exitHookRegistered = true;
        std::atexit(RunExitHook);
    }
}

}  // namespace platform
