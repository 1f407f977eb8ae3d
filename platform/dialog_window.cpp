// The dialog window: its life, its modal loop, handlers and what is held while one runs,
// the pauses and the stop, timers, the window menu and attention.
#include "platform/dialog_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include "platform/clock.h"
#include "platform/dialog_window_internal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace detail {
int g_handlerDepth = 0;
int g_innerLoops = 0;
int g_stopsTaken = 0;
}  // namespace detail
using namespace detail;

namespace {

DialogWindow* g_mainDialog = nullptr;
std::vector<DialogWindow*> g_nestedRuns;

// The stop. Asked for and not yet taken; being taken (OnStop runs); g_stopsTaken counts
// those taken so far.
bool g_stopPending = false;
bool g_stopping = false;

// The stop generation (see DialogWindow::StopGeneration) and what ended the last one.
std::atomic<uint64_t> g_stopGeneration{1};
std::mutex g_voidCauseMutex;
std::string g_voidCause = "a stop";
// Queued work that ran from the gate is running: its own HV OFF voids nothing.
int g_idleWorkDepth = 0;
// Requests dropped since the observer was last told, by who asked.
std::map<std::string, int> g_dropped;
bool g_droppedReportQueued = false;
DialogWindow::DroppedObserver g_droppedObserver;
// Buttons of the program's other windows that are the stop.
std::vector<QPointer<QAbstractButton>> g_stopButtons;

void SetVoidCause(const std::string& cause) {
    std::lock_guard<std::mutex> lock(g_voidCauseMutex);
    g_voidCause = cause;
}

void NoteDropped(const std::string& from) {
    ++g_dropped[from];
    if (g_droppedReportQueued || !QCoreApplication::instance())
        return;
    g_droppedReportQueued = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        g_droppedReportQueued = false;
        std::map<std::string, int> dropped;
        dropped.swap(g_dropped);
        if (!g_droppedObserver)
            return;
        const std::string cause = DialogWindow::VoidCause();
        for (const auto& [from, count] : dropped)
            g_droppedObserver(from, count, cause);
    });
}

// Input that arrived during a pause: held, and delivered in its order once no handler runs,
// as it would have waited in the event queue. While any is held, later input queues behind
// it, so that a release never overtakes its press; the backlog is sent on from the event
// loop, one event at a time, and input for a window that a box now blocks is dropped, as the
// window system would drop it.
bool g_inPause = false;
struct KeptInput;
struct HeldInput {
    QPointer<QObject> receiver;
    std::unique_ptr<KeptInput> input;
    uint64_t generation = 0;
};
std::deque<HeldInput> g_heldInput;
const QEvent* g_replaying = nullptr;
bool g_flushQueued = false;

bool IsInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
            return true;
        default:
            return false;
    }
}

// An input event kept until it is delivered. A pointer event is remade only then: every
// pointer event made shares its point with the device, so the next one made moves it (a
// release kept across a pause came back at scene position 0,0, outside its button). The
// window-level events kept here have their scene position at their position.
struct KeptInput {
    QEvent::Type type;
    std::unique_ptr<QEvent> other;  // events without points: a clone
    QPointF position, globalPosition;
    Qt::MouseButton button = Qt::NoButton;
    Qt::MouseButtons buttons;
    Qt::KeyboardModifiers modifiers;
    const QPointingDevice* device = nullptr;
    quint64 timestamp = 0;
    QPoint pixelDelta, angleDelta;
    Qt::ScrollPhase phase = Qt::NoScrollPhase;
    bool inverted = false;

    explicit KeptInput(const QEvent* event) : type(event->type()) {
        if (const auto* e = dynamic_cast<const QSinglePointEvent*>(event)) {
            position = e->position();
            globalPosition = e->globalPosition();
            button = e->button();
            buttons = e->buttons();
            modifiers = e->modifiers();
            device = e->pointingDevice();
            timestamp = e->timestamp();
            if (const auto* w = dynamic_cast<const QWheelEvent*>(event)) {
                pixelDelta = w->pixelDelta();
                angleDelta = w->angleDelta();
                phase = w->phase();
                inverted = w->inverted();
            }
            if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove || type == QEvent::Enter ||
                type == QEvent::Wheel)
                return;
        }
        other.reset(event->clone());
    }

    std::unique_ptr<QEvent> Make() {
        if (other)
            return std::move(other);
        std::unique_ptr<QInputEvent> made;
        if (type == QEvent::Enter)
            return std::make_unique<QEnterEvent>(position, position, globalPosition, device);
        if (type == QEvent::Wheel)
            made = std::make_unique<QWheelEvent>(position, globalPosition, pixelDelta, angleDelta, buttons,
                                                 modifiers, phase, inverted, Qt::MouseEventNotSynthesized,
                                                 device);
        else
            made = std::make_unique<QMouseEvent>(type, position, position, globalPosition, button, buttons,
                                                 modifiers, device);
        made->setTimestamp(timestamp);
        return made;
    }
};

QWindow* WindowOf(QObject* receiver) {
    if (auto* window = qobject_cast<QWindow*>(receiver))
        return window;
    if (auto* widget = qobject_cast<QWidget*>(receiver))
        return widget->window()->windowHandle();
    return nullptr;
}

// Whether a modal box or dialog now keeps input from the receiver's window.
bool BlockedByModal(QObject* receiver) {
    QWidget* modal = QApplication::activeModalWidget();
    QWindow* window = WindowOf(receiver);
    if (!modal || !window || window->type() == Qt::Popup)
        return false;
    for (QWindow* w = window; w; w = w->transientParent())
        if (w == modal->windowHandle())
            return false;
    return true;
}

// Held input that would act when it is delivered: a click, a key that presses a button or
// ends the dialog (Return, Enter, Space, Esc, a mnemonic), the window menu. A stop drops it;
// typing into the edits and the pointer's moves go on.
bool WouldAct(const KeptInput& input) {
    switch (input.type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::ContextMenu:
        case QEvent::Shortcut:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto* key = dynamic_cast<const QKeyEvent*>(input.other.get());
            if (!key)
                return true;
            if (key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier))
                return true;
            switch (key->key()) {
                case Qt::Key_Return:
                case Qt::Key_Enter:
                case Qt::Key_Space:
                case Qt::Key_Select:
                case Qt::Key_Escape:
                case Qt::Key_Menu:
                    return true;
                default:
                    return false;
            }
        }
        default:
            return false;
    }
}

void FlushHeldInput();

void FlushHeldInput() {
    g_flushQueued = false;
    while (!g_heldInput.empty() && !g_inPause && g_handlerDepth == 0) {
        HeldInput held = std::move(g_heldInput.front());
        g_heldInput.pop_front();
        // Asked for before a stop: a click replayed now would act after it.
        if (DialogWindow::Voided(held.generation) && WouldAct(*held.input)) {
            if (held.input->type == QEvent::MouseButtonPress || held.input->type == QEvent::KeyPress ||
                held.input->type == QEvent::ContextMenu)
                NoteDropped("the window (input held during a pause)");
            continue;
        }
        if (held.receiver && !BlockedByModal(held.receiver)) {
            const std::unique_ptr<QEvent> event = held.input->Make();
            const QEvent* outer = g_replaying;
            g_replaying = event.get();
            QCoreApplication::sendEvent(held.receiver, event.get());
            g_replaying = outer;
        }
    }
    // Stopped by a pause or a handler of a replayed event: the rest goes after it.
}

ModalDialogHook g_modalHook;

}  // namespace

void detail::QueueFlush() {
    if (g_flushQueued || g_heldInput.empty() || !QCoreApplication::instance())
        return;
    g_flushQueued = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [] { FlushHeldInput(); });
}

DialogWindow::DialogWindow(const DialogTemplate& tmpl, QWidget* parent) : QDialog(parent), m_template(tmpl) {
    setWindowTitle(ToQt(tmpl.caption));
    // A modal dialog frame with a window menu: no minimise or maximise box, no help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    QFont font(ToQt(tmpl.fontFamily));
    font.setPointSize(tmpl.fontPoints);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    // Dialog units as the platform derives them: the average width of the Latin letters and
    // the line height of the dialog font.
    QFontMetrics fm(font);
    const int letters =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_baseX = (letters / 26 + 1) / 2;
    m_baseY = fm.height();
    if (m_baseX <= 0)
        m_baseX = 6;
    if (m_baseY <= 0)
        m_baseY = 13;
}

DialogWindow::~DialogWindow() {
    if (g_mainDialog == this)
        g_mainDialog = nullptr;
    for (auto& [id, t] : m_timers)
        if (t.qtTimer)
            killTimer(t.qtTimer);
}

// Input reaches the windows first: a pause lets only the stop through and holds the rest;
// the stop key acts wherever the program has the focus.
struct StopControl : QObject {
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event == g_replaying)
            return false;
        // A shortcut is matched before its key reaches a window: it waits like the key would.
        const bool shortcut = event->type() == QEvent::Shortcut;
        if (!shortcut && (!receiver->isWindowType() || !IsInput(event->type())))
            return false;
        DialogWindow* main = g_mainDialog;
        if (!main)
            return false;
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == DialogWindow::kStopKey) {
            main->RequestStop();
            return true;
        }
        if (!g_inPause && g_heldInput.empty())
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
            if (g_inPause && receiver == main->windowHandle() && OnStopControl(*main, at)) {
                main->RequestStop();
                return true;
            }
            // The Stop of another window acts at every moment, as the dialog's own does.
            if (QAbstractButton* stop = StopButtonAt(receiver, at)) {
                stop->click();
                return true;
            }
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            QWidget* focus = QApplication::focusWidget();
            if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && focus &&
                focus->window()->windowHandle() == receiver) {
                for (const QPointer<QAbstractButton>& button : g_stopButtons)
                    if (button == focus && button->isVisible() && button->isEnabled()) {
                        button->click();
                        return true;
                    }
            }
        }
        g_heldInput.push_back({receiver, std::make_unique<KeptInput>(event), DialogWindow::StopGeneration()});
        if (!g_inPause)
            QueueFlush();
        return true;
    }

    static QAbstractButton* StopButtonAt(QObject* receiver, QPoint at) {
        for (const QPointer<QAbstractButton>& button : g_stopButtons) {
            if (!button || !button->isVisible() || !button->isEnabled())
                continue;
            QWidget* window = button->window();
            if (!window || window->windowHandle() != receiver)
                continue;
            if (QRect(button->mapTo(window, QPoint(0, 0)), button->size()).contains(at))
                return button;
        }
        return nullptr;
    }

    static bool OnStopControl(const DialogWindow& main, QPoint at) {
        const QWidget* control = main.Control(main.m_stopControl);
        return control && control->isVisible() && control->isEnabled() &&
               QRect(control->mapTo(&main, QPoint(0, 0)), control->size()).contains(at);
    }

    // Between the slices of a pause: everything but input, which waits, or asks for the stop.
    static void DeliverEvents() {
        const bool outer = g_inPause;
        g_inPause = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        g_inPause = outer;
    }

    static bool EndPauseNow() { return g_stopPending && !g_stopping; }

    static void Install() {
        static StopControl* control = nullptr;
        if (control || !QCoreApplication::instance())
            return;
        control = new StopControl;
        control->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(control);
        SetPauseHooks({&DeliverEvents, &EndPauseNow});
    }

    static void TakeInPause() {
        if (!g_stopPending || g_stopping || !g_mainDialog)
            return;
        if (g_mainDialog->TakeStop() && g_handlerDepth > 0)
            throw StopUnwind{};
    }
};

template <class F>
void DialogWindow::Dispatch(F&& handler) {
    ++g_handlerDepth;
    try {
        handler();
    } catch (const StopUnwind&) {
        // Cut short by a stop, which has already done its work.
    }
    --g_handlerDepth;
    if (g_handlerDepth == 0)
        AfterHandlers();
}

void DialogWindow::AfterHandlers() {
    // Asked for while the handler ran without pausing again: taken now that it is done.
    if (g_stopPending && !g_stopping && g_mainDialog)
        g_mainDialog->RunStopAsHandler();
    QueueFlush();
    if (g_handlerDepth == 0 &&
        (!m_heldTicks.empty() || m_heldClose || m_heldTerminate || !m_idleWork.empty()))
        QTimer::singleShot(0, this, [this] { DeliverHeldEvents(); });
    if (g_handlerDepth == 0)
        NotifyActivity();
}

void DialogWindow::NotifyActivity() {
    if (g_mainDialog && g_mainDialog->m_activityObserver)
        g_mainDialog->m_activityObserver();
}

void DialogWindow::RunWhenIdle(std::function<void(bool run)> work) {
    RunWhenIdle(Request{}, std::move(work));
}

void DialogWindow::RunWhenIdle(Request request, std::function<void(bool run)> work) {
    if (m_ended || m_destroyed || !m_created) {
        work(false);
        return;
    }
    // Voided on its way here (posted from another thread before a stop, delivered after it).
    if (Voided(request.generation)) {
        NoteDropped(request.from);
        work(false);
        return;
    }
    m_idleWork.push_back({std::move(request), std::move(work)});
    if (g_handlerDepth == 0 && g_innerLoops == 0)
        QTimer::singleShot(0, this, [this] { DeliverHeldEvents(); });
}

void DialogWindow::RunIdleWork() {
    if (m_idleWork.empty() || g_handlerDepth > 0 || g_innerLoops > 0 || g_inPause)
        return;
    if (m_ended || m_destroyed) {
        DropIdleWork();
        return;
    }
    // One at a time: the next waits for the event loop's next turn, as a second click would.
    IdleWork next = std::move(m_idleWork.front());
    m_idleWork.pop_front();
    // The gate: nothing asked for before the latest stop acts after it.
    if (Voided(next.request.generation)) {
        NoteDropped(next.request.from);
        next.work(false);
        if (!m_idleWork.empty())
            QTimer::singleShot(0, this, [this] { DeliverHeldEvents(); });
        return;
    }
    Dispatch([&] {
        ++g_idleWorkDepth;
        struct Leave {
            ~Leave() { --g_idleWorkDepth; }
        } leave;
        next.work(true);
    });
}

void DialogWindow::DropIdleWork() {
    std::deque<IdleWork> dropped;
    dropped.swap(m_idleWork);
    for (auto& item : dropped) {
        if (Voided(item.request.generation))
            NoteDropped(item.request.from);
        item.work(false);
    }
}

uint64_t DialogWindow::StopGeneration() {
    return g_stopGeneration.load();
}

std::string DialogWindow::VoidCause() {
    std::lock_guard<std::mutex> lock(g_voidCauseMutex);
    return g_voidCause;
}

uint64_t DialogWindow::CountStopAsked() {
    SetVoidCause("a stop");
    return ++g_stopGeneration;
}

void DialogWindow::VoidEarlierRequests(const std::string& cause) {
    SetVoidCause(cause);
    ++g_stopGeneration;
    if (g_mainDialog)
        g_mainDialog->DropIdleWork();
}

void DialogWindow::SetDroppedObserver(DroppedObserver observer) {
    g_droppedObserver = std::move(observer);
}

void DialogWindow::AddStopButton(QAbstractButton* button) {
    g_stopButtons.erase(std::remove(g_stopButtons.begin(), g_stopButtons.end(), nullptr),
                        g_stopButtons.end());
    g_stopButtons.emplace_back(button);
}

bool DialogWindow::StopRunning() {
    return g_stopping;
}

bool DialogWindow::Idle() {
    return g_handlerDepth == 0 && g_innerLoops == 0 && !g_inPause && !g_stopping;
}

void DialogWindow::RunStopAsHandler() {
    Dispatch([this] { TakeStop(); });
}

bool DialogWindow::TakeStop() {
    g_stopPending = false;
    if (g_stopping || m_ended || m_destroyed || !m_created)
        return false;
    g_stopping = true;
    const bool took = OnStop();
    g_stopping = false;
    // Asked again while it ran: this stop was the answer.
    g_stopPending = false;
    if (took)
        ++g_stopsTaken;
    return took;
}

void DialogWindow::RequestStop(uint64_t countedAs) {
    // Counted first, whatever follows: what was asked for until now is void.
    if (countedAs == 0)
        CountStopAsked();
    DialogWindow* main = g_mainDialog ? g_mainDialog : this;
    if (main->m_ended || main->m_destroyed || !main->m_created)
        return;
    // What was queued to act once no handler runs was asked for before the stop.
    main->DropIdleWork();
    g_stopPending = true;
    AnswerOpenQuestionsNo();
    if (g_handlerDepth == 0)
        main->RunStopAsHandler();
}

int DialogWindow::StopsTaken() {
    return g_stopsTaken;
}

bool DialogWindow::OnStop() {
    return false;
}

void DialogWindow::DeliverHeldEvents() {
    if (g_handlerDepth > 0 || m_destroyed)
        return;
    if (m_heldTerminate) {
        // Ending comes before anything else that waited.
        if (g_innerLoops > 0)
            return;
        m_heldTerminate = false;
        if (!m_ended)
            Dispatch([&] { OnTerminate(); });
    }
    std::set<unsigned> ticks;
    ticks.swap(m_heldTicks);
    for (unsigned id : ticks)
        if (IsTimerRunning(id) && !m_ended)
            Dispatch([&] { OnTimer(id); });
    if (m_heldClose) {
        m_heldClose = false;
        if (!m_ended)
            Dispatch([&] { OnClose(); });
    }
    RunIdleWork();
}

void DialogWindow::Create() {
    if (m_created)
        return;
    BuildControls();
    m_created = true;
    if (parentWidget())
        setWindowModality(Qt::ApplicationModal);
    else if (!g_mainDialog)
        g_mainDialog = this;
    StopControl::Install();
    show();
    Dispatch([&] { OnInitDialog(); });
    ApplyTabOrder();
}

void DialogWindow::RunModalLoop() {
    if (m_ended)
        return;
    // A modal loop delivers ticks again, also when it runs inside another dialog's handler.
    const int savedDepth = g_handlerDepth;
    g_handlerDepth = 0;
    QueueFlush();  // input held before the loop began is its input now
    const bool inner = this != g_mainDialog;
    if (inner) {
        ++g_innerLoops;
        g_nestedRuns.push_back(this);
    }
    if (g_modalHook) {
        g_modalHook(*this);
    } else {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_loop = nullptr;
    }
    if (inner) {
        --g_innerLoops;
        g_nestedRuns.erase(std::remove(g_nestedRuns.begin(), g_nestedRuns.end(), this), g_nestedRuns.end());
    }
    g_handlerDepth = savedDepth;
    if (inner && g_mainDialog)
        g_mainDialog->ResumeHeldEvents();
}

void DialogWindow::Destroy() {
    if (m_destroyed || !m_created)
        return;
    m_destroyed = true;
    DropIdleWork();
    Dispatch([&] { OnDestroy(); });
    for (auto& [id, t] : m_timers)
        if (t.qtTimer)
            killTimer(t.qtTimer);
    m_timers.clear();
    FlashWindowEx(FLASHW_STOP);
    hide();
}

int DialogWindow::DoModal() {
    Create();
    RunModalLoop();
    Destroy();
    return m_result;
}

void DialogWindow::EndDialog(int result) {
    if (!m_ended)
        m_result = result;
    m_ended = true;
    if (m_loop)
        m_loop->exit(result);
}

void DialogWindow::DestroyWindow() {
    EndDialog(IDCANCEL);
}

void DialogWindow::ClickControl(int id) {
    if (m_ended && m_destroyed)
        return;
    // The stop control pressed by the operator, not by a feature's queued work: whatever was
    // asked for before it is void, as after the stop.
    // A feature's own queued HV OFF (a client's OUTPut OFF) ends only its own doing.
    if (id == m_stopControl && this == g_mainDialog && g_idleWorkDepth == 0 && IsControlEnabled(id))
        VoidEarlierRequests("HV OFF");
    Dispatch([&] {
        // Set back before the handler's end is announced, also when a stop cuts it short.
        struct Running {
            int& running;
            int outer;
            ~Running() { running = outer; }
        } running{m_commandRunning, m_commandRunning};
        m_commandRunning = id;
        NotifyActivity();
        if (id == IDOK)
            OnOK();
        else if (id == IDCANCEL)
            OnCancel();
        else
            OnCommand(id);
    });
}

void DialogWindow::SetTimer(unsigned id, unsigned periodMs) {
    TimerState& t = m_timers[id];
    if (t.qtTimer)
        killTimer(t.qtTimer);
    // A tick never comes before its period: the toolkit's default timers may fire up to 5 %
    // early to bundle wake-ups, and the monitor's timing is part of its behaviour.
    t.qtTimer = startTimer(static_cast<int>(periodMs), Qt::PreciseTimer);
    t.periodMs = periodMs;
}

void DialogWindow::KillTimer(unsigned id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    if (it->second.qtTimer)
        killTimer(it->second.qtTimer);
    m_timers.erase(it);
    m_heldTicks.erase(id);
}

bool DialogWindow::IsTimerRunning(unsigned id) const {
    return m_timers.count(id) != 0;
}

unsigned DialogWindow::TimerPeriod(unsigned id) const {
    auto it = m_timers.find(id);
    return it == m_timers.end() ? 0 : it->second.periodMs;
}

bool DialogWindow::FireTimer(unsigned id) {
    if (!IsTimerRunning(id))
        return false;
    Dispatch([&] { OnTimer(id); });
    return true;
}

void DialogWindow::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_flashTimer) {
        m_flashPhase = !m_flashPhase;
        update();
        // The taskbar is asked once, as the flashing starts: asked again each time the
        // operator looked away, it would nag for as long as the high voltage is on.
        return;
    }
    for (auto& [id, t] : m_timers) {
        if (t.qtTimer != event->timerId())
            continue;
        const unsigned timerId = id;
        if (g_handlerDepth > 0)
            m_heldTicks.insert(timerId);
        else if (!m_ended)
            Dispatch([&] { OnTimer(timerId); });
        return;
    }
    QDialog::timerEvent(event);
}

void DialogWindow::AppendSystemMenuSeparator() {
    m_menuItems.push_back({0, {}, false});
}

void DialogWindow::AppendSystemMenuItem(unsigned command, const std::string& text) {
    m_menuItems.push_back({command, text, false});
}

void DialogWindow::CheckSystemMenuItem(unsigned command, bool checked) {
    for (MenuItem& item : m_menuItems)
        if (item.command == command)
            item.checked = checked;
}

void DialogWindow::SendSysCommand(unsigned command) {
    Dispatch([&] { OnSysCommand(command); });
}

namespace {

void ShowWindowMenu(DialogWindow& window, QPoint at);

// How long a right click on a window that is not active waits for the window manager to
// activate it before the menu opens anyway.
constexpr int kMenuActivationWaitMs = 300;

// Opens the window menu once the window is active and nothing runs. The window manager
// activates a window that is clicked while another one has the focus, and a menu that opened
// just before that activation loses its grab to it and closes at once: the click seemed to do
// nothing.
void OpenMenuWhenActive(QPointer<DialogWindow> window, QPoint at, int waitedMs,
                        const std::function<void(QPoint)>& open) {
    if (!window)
        return;
    const bool ready = window->isActiveWindow() || waitedMs >= kMenuActivationWaitMs;
    // Never from inside a pause or a handler, where input waits: the menu opens after them.
    if (ready && !g_inPause && g_handlerDepth == 0) {
        open(at);
        return;
    }
    QTimer::singleShot(10, window,
                       [window, at, waitedMs, open] { OpenMenuWhenActive(window, at, waitedMs + 10, open); });
}

}  // namespace

void DialogWindow::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    if (!isActiveWindow()) {
        activateWindow();
        raise();
    }
    OpenMenuWhenActive(this, event->globalPos(), 0, [this](QPoint at) { ShowWindowMenu(*this, at); });
}

namespace {

void ShowWindowMenu(DialogWindow& window, QPoint at) {
    QMenu menu(&window);
    QAction* minimise = menu.addAction(DialogWindow::tr("Mi&nimize"));
    minimise->setData(SC_MINIMIZE);
    QAction* close = menu.addAction(DialogWindow::tr("&Close\tAlt+F4"));
    close->setData(SC_CLOSE);
    for (const DialogWindow::MenuItem& item : window.SystemMenuItems()) {
        if (item.command == 0) {
            menu.addSeparator();
        } else {
            QAction* a = menu.addAction(ToQt(item.text));
            a->setData(item.command);
            if (item.checked) {
                a->setCheckable(true);
                a->setChecked(true);
            }
        }
    }
    QAction* chosen = menu.exec(at);
    if (chosen)
        window.SendSysCommand(chosen->data().toUInt());
}

}  // namespace

void DialogWindow::DefaultSysCommand(unsigned command) {
    switch (command & 0xFFF0) {
        case SC_CLOSE:
            OnClose();
            break;
        case SC_MINIMIZE:
            showMinimized();
            break;
        case SC_RESTORE:
            showNormal();
            break;
        default:
            break;
    }
}

void DialogWindow::FlashWindowEx(unsigned flags) {
    if (flags == FLASHW_STOP) {
        if (m_flashTimer)
            killTimer(m_flashTimer);
        m_flashTimer = 0;
        m_flashing = false;
        m_flashPhase = false;
        ClearAttention();
        update();
        return;
    }
    const bool starting = !m_flashing;
    m_flashing = true;
    if (!m_flashTimer)
        m_flashTimer = startTimer(500);
    if (starting)
        RequestAttention();
}

void DialogWindow::RequestAttention() {
    if (!m_flashing || isActiveWindow())
        return;
    if (!m_attention)
        ++m_attentionRequests;
    m_attention = true;
    // Asking again while the request stands changes nothing.
    QApplication::alert(this, 0);
}

void DialogWindow::ClearAttention() {
    const bool wasRequested = m_attention;
    m_attention = false;
    if (!wasRequested)
        return;
    // The toolkit ends a request only on activation or after a time given with it; its own
    // clearing slot ends one that was made without a time.
    if (QWindow* window = windowHandle())
        QMetaObject::invokeMethod(window, "_q_clearAlert", Qt::DirectConnection);
}

void DialogWindow::SetLargeAndSmallIcon(const QIcon& icon) {
    setWindowIcon(icon);
}

void DialogWindow::RequestClose() {
    if (g_handlerDepth > 0) {
        m_heldClose = true;
        return;
    }
    Dispatch([&] { OnClose(); });
}

DialogWindow* DialogWindow::MainDialog() {
    return g_mainDialog;
}

void DialogWindow::ResumeHeldEvents() {
    if (m_heldTerminate || !m_idleWork.empty())
        QTimer::singleShot(0, this, [this] { DeliverHeldEvents(); });
}

void DialogWindow::RequestTerminate() {
    if (m_ended || m_destroyed || !m_created)
        return;
    m_heldTerminate = true;
    // A handler that runs is not waited for: the stop cuts it short first.
    if (g_handlerDepth > 0)
        RequestStop();
    // Whatever waits for the operator is answered No (or closed), so that the handler
    // that opened it can finish.
    AnswerOpenQuestionsNo();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->objectName() == QStringLiteral("ravlenMessageBox"))
            box->done(box->standardButtons() & QMessageBox::No ? QMessageBox::No : QMessageBox::Ok);
    }
    for (DialogWindow* nested : g_nestedRuns)
        nested->EndDialog(IDCANCEL);
    if (g_handlerDepth == 0 && g_innerLoops == 0)
        DeliverHeldEvents();
}

void DialogWindow::DoDataExchange(DataExchange&) {}

bool DialogWindow::OnInitDialog() {
    UpdateData(false);
    return true;
}

void DialogWindow::BaseOnOK() {
    UpdateData(true);
    EndDialog(IDOK);
}

void DialogWindow::BaseOnCancel() {
    EndDialog(IDCANCEL);
}

void DialogWindow::OnOK() {
    BaseOnOK();
}
void DialogWindow::OnCancel() {
    BaseOnCancel();
}
void DialogWindow::OnClose() {
    OnCancel();
}
void DialogWindow::OnDestroy() {}
void DialogWindow::OnTerminate() {
    EndDialog(IDCANCEL);
}
void DialogWindow::OnCommand(int) {}
void DialogWindow::OnSysCommand(unsigned command) {
    DefaultSysCommand(command);
}
void DialogWindow::OnTimer(unsigned) {}
bool DialogWindow::OnPaintMinimized(QPainter&) {
    return false;
}
QIcon DialogWindow::OnQueryDragIcon() {
    return windowIcon();
}

void DialogWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    if (m_flashing && m_flashPhase) {
        // The visible half of the attention cue: a frame in the highlight colour.
        QPainter painter(this);
        QPen pen(palette().color(QPalette::Highlight));
        pen.setWidth(4);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(2, 2, -2, -2));
    }
}

namespace {

class MinimisedCover : public QWidget {
public:
    explicit MinimisedCover(DialogWindow* dialog, std::function<bool(QPainter&)> paint)
        : QWidget(dialog), m_paint(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (!m_paint(painter))
            painter.fillRect(rect(), palette().window());
    }

private:
    std::function<bool(QPainter&)> m_paint;
};

}  // namespace

void DialogWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        m_attention = false;  // activation ends the request
    if (event->type() == QEvent::WindowStateChange) {
        if (isMinimized()) {
            if (!m_minimisedCover)
                m_minimisedCover =
                    new MinimisedCover(this, [this](QPainter& p) { return OnPaintMinimized(p); });
            m_minimisedCover->setGeometry(rect());
            m_minimisedCover->raise();
            m_minimisedCover->show();
        } else if (m_minimisedCover) {
            m_minimisedCover->hide();
        }
    }
    QDialog::changeEvent(event);
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    // The dialog decides itself whether it closes; the window system only asks.
    event->ignore();
    if (!m_ended)
        RequestClose();
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            ClickControl(IDCANCEL);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                if (button->isEnabled())
                    button->click();
                return;
            }
            for (const ControlTemplate& c : m_template.controls)
                if (c.kind == ControlKind::DefPushButton && IsControlEnabled(c.id) &&
                    IsControlVisible(c.id)) {
                    ClickControl(c.id);
                    return;
                }
            return;
        }
        default:
            QDialog::keyPressEvent(event);
    }
}

void DialogWindow::reject() {
    ClickControl(IDCANCEL);
}
void DialogWindow::accept() {
    ClickControl(IDOK);
}

void Pause(unsigned ms) {
    DialogWindow::NotifyActivity();
    Clock& clock = CurrentClock();
    if (auto* v = dynamic_cast<VirtualClock*>(&clock))
        v->RecordPause(ms);
    if (!StopControl::EndPauseNow())
        clock.Sleep(static_cast<uint64_t>(ms) * 1000);
    StopControl::TakeInPause();
}

void SetModalDialogHook(ModalDialogHook hook) {
    g_modalHook = std::move(hook);
}

}  // namespace platform
