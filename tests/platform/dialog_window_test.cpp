// The dialog machinery on the real clock: timer ticks against their period, and the
// taskbar's attention request while a window flashes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/dialog_window.h"
#include "platform/version_resource.h"
#include "tests/support/test_common.h"

namespace {

const platform::DialogTemplate kEmpty{900, "Test", "Sans Serif", 8, 100, 60, {}};

class TickingDialog : public platform::DialogWindow {
public:
    TickingDialog() : DialogWindow(kEmpty) {}
    std::vector<int64_t> ticksUs;
    std::function<void()> onTick;

protected:
    void OnTimer(unsigned) override {
        ticksUs.push_back(NowUs());
        if (onTick)
            onTick();
    }

public:
    static int64_t NowUs() {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

void SpinFor(
    int ms, const std::function<bool()>& done = [] { return false; }) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms && !done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The window has the focus, as a click on it gives it.
void Activate(QWidget& w) {
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    SpinFor(100, [&] { return w.isActiveWindow(); });
}

TEST(DialogTimer, NoTickComesBeforeItsPeriod) {
    EnsureApplication();
    TickingDialog dlg;
    dlg.Create();
    constexpr int kPeriodMs = 250;
    // The toolkit's default timers may fire up to 5 % early (12.5 ms here); a tick of ours
    // must not, measured from the start and from a restart alike.
    // A periodic timer keeps to its schedule: tick k is due k periods after the start,
    // whenever the one before it happened to be delivered.
    std::vector<int64_t> earlyUs;
    int64_t startUs = TickingDialog::NowUs();
    dlg.SetTimer(1, kPeriodMs);
    SpinFor(4 * kPeriodMs + 100, [&] { return dlg.ticksUs.size() >= 4; });
    ASSERT_GE(dlg.ticksUs.size(), 4u);
    for (size_t k = 0; k < dlg.ticksUs.size(); ++k)
        earlyUs.push_back(startUs + static_cast<int64_t>(k + 1) * kPeriodMs * 1000 - dlg.ticksUs[k]);
    // A restart in the middle of a period begins a new one.
    SpinFor(kPeriodMs / 3);
    dlg.ticksUs.clear();
    startUs = TickingDialog::NowUs();
    dlg.KillTimer(1);
    dlg.SetTimer(1, kPeriodMs);
    SpinFor(2 * kPeriodMs + 100, [&] { return !dlg.ticksUs.empty(); });
    ASSERT_FALSE(dlg.ticksUs.empty());
    earlyUs.push_back(startUs + kPeriodMs * 1000 - dlg.ticksUs.front());
    for (int64_t early : earlyUs)
        EXPECT_LE(early, 500) << "a tick came " << early << " us early";
    dlg.Destroy();
}

TEST(DialogFlash, TheTaskbarIsAskedOnceAsTheFlashingStarts) {
    EnsureApplication();
    TickingDialog dlg;
    dlg.Create();
    QWidget other;
    other.show();

    Activate(other);
    ASSERT_FALSE(dlg.isActiveWindow());
    dlg.FlashWindowEx(platform::FLASHW_ALL | platform::FLASHW_TIMER);
    EXPECT_TRUE(dlg.IsRequestingAttention());
    EXPECT_EQ(dlg.AttentionRequests(), 1);

    // Activation ends the request; leaving the window again while it flashes, or asking to
    // flash again, does not renew it.
    Activate(dlg);
    ASSERT_TRUE(dlg.isActiveWindow());
    EXPECT_FALSE(dlg.IsRequestingAttention());
    Activate(other);
    dlg.FlashWindowEx(platform::FLASHW_ALL | platform::FLASHW_TIMER);
    SpinFor(1200);
    EXPECT_TRUE(dlg.IsFlashing());
    EXPECT_FALSE(dlg.IsRequestingAttention()) << "asked again after the operator looked";
    EXPECT_EQ(dlg.AttentionRequests(), 1);

    // A request standing when the flashing stops goes with it; the next start asks anew.
    dlg.FlashWindowEx(platform::FLASHW_STOP);
    dlg.FlashWindowEx(platform::FLASHW_ALL | platform::FLASHW_TIMER);
    EXPECT_TRUE(dlg.IsRequestingAttention());
    EXPECT_EQ(dlg.AttentionRequests(), 2);
    dlg.FlashWindowEx(platform::FLASHW_STOP);
    EXPECT_FALSE(dlg.IsFlashing());
    EXPECT_FALSE(dlg.IsRequestingAttention());
    SpinFor(700);
    EXPECT_FALSE(dlg.IsRequestingAttention()) << "renewed after the flashing stopped";
    EXPECT_EQ(dlg.AttentionRequests(), 2);
    dlg.Destroy();
}

// The window menu opens on the first right click whether the window had the focus or not;
// on a window that had not, only once it is active: a menu that opened before the window
// manager's activation would lose its grab to it and close at once.
TEST(DialogWindowMenu, OpensOnTheFirstRightClickFocusedOrNot) {
    EnsureApplication();
    TickingDialog dlg;
    dlg.Create();
    dlg.AppendSystemMenuItem(0x50, "Tube Record...");
    QWidget other;
    other.show();
    for (bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "focused" : "another window focused");
        Activate(focused ? static_cast<QWidget&>(dlg) : other);
        ASSERT_EQ(dlg.isActiveWindow(), focused);
        bool opened = false;
        bool activeThen = false;
        QStringList items;
        QTimer look;
        look.setInterval(5);
        QObject::connect(&look, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || opened)
                return;
            opened = true;
            activeThen = dlg.isActiveWindow();
            for (const QAction* a : menu->actions())
                items << a->text();
            menu->close();
        });
        look.start();
        const QPoint at(20, 20);
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, dlg.mapToGlobal(at));
        QCoreApplication::sendEvent(&dlg, &click);
        SpinFor(1000, [&] { return opened; });
        EXPECT_TRUE(opened) << "the first right click opened no menu";
        EXPECT_TRUE(activeThen) << "opened before the window was active";
        EXPECT_TRUE(items.contains(QStringLiteral("Tube Record...")))
            << items.join(QLatin1Char('|')).toStdString();
    }
    dlg.Destroy();
}

TEST(ExecutableName, OnlyAnExeEndingIsStripped) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"/usr/bin/RavlenCtrl", "RavlenCtrl"},
        {"/opt/RavlenCtrl-1.0", "RavlenCtrl-1.0"},
        {"/opt/Ravlen.Ctrl.v2", "Ravlen.Ctrl.v2"},
        {"C:/Program/RAVLENCTRL.EXE", "RAVLENCTRL"},
        {"ravlen.exe", "ravlen"},
        {"/x/.exe", ".exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ExecutableBaseName(c.path), c.base) << c.path;
}

}  // namespace
