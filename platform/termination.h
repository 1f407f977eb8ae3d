// Requests from outside the program to end it: the signals a user, a service manager or a
// closing terminal sends (SIGTERM, SIGINT, SIGHUP, SIGQUIT) and the desktop session ending.
// The signal handler itself only writes to a pipe; the request reaches the main dialog in
// its event loop, as OnTerminate, once none of its handlers runs (a handler in a pause
// finishes first; open message boxes and nested dialogs are closed for it).
#pragma once

namespace platform {

// Call once, after the application object exists.
void InstallTerminationHandlers();

// Asks the program to end as that signal does. The session's end asks as SIGTERM.
void RequestTermination(int signal);

// The first signal that asked the program to end, 0 when none did.
int TerminationSignal();

// Registers a function that runs when the process exits through exit() while the
// function's registration is in force: the last chance to act when the toolkit ends the
// process itself (the display connection lost). Runs at most once.
void SetExitHook(void (*hook)());

}  // namespace platform
