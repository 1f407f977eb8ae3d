// What the dialog window (platform/dialog_window.cpp) and its message boxes
// (platform/message_box.cpp) share. Inside the platform layer only.
#pragma once

namespace platform::detail {

// Handlers running on the dialog thread. While one runs, ticks and close requests are held;
// a message box's own loop opens a fresh frame in which they are delivered again.
extern int g_handlerDepth;
// Modal loops running above the main dialog's own: message boxes and nested dialogs.
extern int g_innerLoops;
// Stops taken so far.
extern int g_stopsTaken;

// Thrown from a pause, or from a message box's end, to cut short the handler a stop
// interrupted; caught where that handler was dispatched. It only ever crosses the
// program's own frames: every way from the event loop into a handler goes through
// Dispatch, and pauses and boxes are called from handlers alone.
struct StopUnwind {};

// Input held during a pause is sent on from the event loop, in its order, once no handler
// runs (or goes to the box that has just opened, or is dropped where that box blocks it).
void QueueFlush();

// Questions waiting for the operator are answered No, and their boxes closed.
void AnswerOpenQuestionsNo();

}  // namespace platform::detail
