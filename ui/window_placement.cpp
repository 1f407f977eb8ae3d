#include "ui/window_placement.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QLayout>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "app/tube_control_dlg.h"

namespace {

// Between a window and what it stands beside.
constexpr int kGap = 8;
// The smallest frame a crowded window is made to stand apart from the others in; its contents
// scroll in it.
constexpr QSize kCrowdedFloor(240, 160);

enum class Side { Right, Left, Below, Above };

// Where a window may stand on one side of an anchor: that part of the screen.
struct Region {
    QRect area;
    Side side;
};

void AddRegions(std::vector<Region>& regions, const QRect& room, const QRect& anchor) {
    const QRect sides[] = {
        QRect(QPoint(std::max(anchor.right() + 1 + kGap, room.left()), room.top()), room.bottomRight()),
        QRect(room.topLeft(), QPoint(std::min(anchor.left() - 1 - kGap, room.right()), room.bottom())),
        QRect(QPoint(room.left(), std::max(anchor.bottom() + 1 + kGap, room.top())), room.bottomRight()),
        QRect(room.topLeft(), QPoint(room.right(), std::min(anchor.top() - 1 - kGap, room.bottom()))),
    };
    const Side order[] = {Side::Right, Side::Left, Side::Below, Side::Above};
    for (int i = 0; i < 4; ++i)
        if (sides[i].width() > 0 && sides[i].height() > 0)
            regions.push_back({sides[i], order[i]});
}

// Prefers low over high when the window is larger than the span: a window too big for the
// screen runs off its far edge, away from what it stands beside.
int Clamp(int value, int low, int high) {
    return std::max(low, std::min(value, high));
}

// Against the side that faces the anchor, lined up with the main window along it.
QRect PlaceIn(const Region& r, QSize size, const QRect& mainFrame) {
    const QRect& a = r.area;
    const int alongY = Clamp(mainFrame.top(), a.top(), a.bottom() + 1 - size.height());
    const int alongX = Clamp(mainFrame.left(), a.left(), a.right() + 1 - size.width());
    switch (r.side) {
        case Side::Right:
            return QRect(QPoint(a.left(), alongY), size);
        case Side::Left:
            return QRect(QPoint(a.right() + 1 - size.width(), alongY), size);
        case Side::Below:
            return QRect(QPoint(alongX, a.top()), size);
        case Side::Above:
            return QRect(QPoint(alongX, a.bottom() + 1 - size.height()), size);
    }
    return QRect(a.topLeft(), size);
}

int64_t AreaOf(QSize s) {
    return int64_t{s.width()} * s.height();
}

QMargins FrameMargins(const QWidget& w) {
    const QRect frame = w.frameGeometry();
    const QRect client = w.geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                    frame.bottom() - client.bottom());
}

// How long after the window first shows on the screen the window manager's moves and the
// frame's size are still taken in; after that, a move is the operator's.
constexpr int kSettleMs = 1000;
// A window manager that insists on a place of its own must not be chased for ever.
constexpr int kMostPlacements = 12;

// The size the window was made for, kept from its first showing: a window shrunk to fit once
// gets its whole size back where it fits the next time.
const char* const kWantedProperty = "clearOfHvOffWanted";
const char* const kSettlerName = "clearOfHvOffSettler";
// The widget that holds a window's contents once they scroll in it.
const char* const kScrolledName = "clearOfHvOffContents";

QWidget* ScrolledContents(const QWidget& window) {
    return window.findChild<QWidget*>(kScrolledName);
}

// The smallest the window's contents can be shown whole in.
QSize ContentsMinimum(const QWidget& window) {
    const QWidget* contents = ScrolledContents(window);
    const QWidget& w = contents ? *contents : window;
    return w.minimumSizeHint().expandedTo(w.minimumSize());
}

// Lets a window of the program's own stand smaller than its contents, which then scroll in
// it; the red X-rays line stays above them, always in sight. Boxes and choosers keep their
// layout. False where the window cannot.
bool LetContentsScroll(QWidget& window) {
    if (ScrolledContents(window))
        return true;
    QLayout* layout = window.layout();
    if (!layout || qobject_cast<QDialog*>(&window))
        return false;
    QWidget* line = window.findChild<QWidget*>(QStringLiteral("xraysOnLine"), Qt::FindDirectChildrenOnly);
    if (line)
        layout->removeWidget(line);
    auto* contents = new QWidget;
    contents->setObjectName(kScrolledName);
    // A minimum set on the window is its contents'.
    contents->setMinimumSize(window.minimumSize());
    contents->setLayout(layout);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(contents);
    window.setMinimumSize(0, 0);
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (line)
        outer->addWidget(line);
    outer->addWidget(scroll, 1);
    return true;
}

// The program's other windows that stand on the screen now; boxes and choosers come and
// go, and one of those open over a window is expected.
std::vector<QPointer<QWidget>> OpenWindows(const CTubeControlDlg& dlg, const QWidget* placing) {
    std::vector<QPointer<QWidget>> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != placing && w != &dlg && w->isVisible() && !w->isModal() && w->windowType() == Qt::Window &&
            !w->isMinimized())
            open.emplace_back(w);
    return open;
}

// Places its window, and again whenever the window manager moves it, maps it or tells its
// frame, until the window has settled on the screen.
class Settler : public QObject {
public:
    Settler(const CTubeControlDlg& dlg, QWidget& window, QSize wanted)
        : QObject(&window),
          m_dlg(&dlg),
          m_window(&window),
          m_wanted(wanted),
          m_before(OpenWindows(dlg, &window)) {
        setObjectName(kSettlerName);
        window.installEventFilter(this);
        // In case the window never shows on a screen at all.
        QTimer::singleShot(5 * kSettleMs, this, [this] { Finish(); });
    }

    void Place() {
        m_pending = false;
        if (!m_dlg || !m_window || m_placements >= kMostPlacements)
            return;
        // Until the window is on the screen its frame is unknown; the dialog's own is the best
        // guess, the same window manager drawing both.
        const bool mapped = m_window->windowHandle() && m_window->windowHandle()->isExposed();
        const QMargins margins = mapped ? FrameMargins(*m_window) : FrameMargins(*m_dlg);
        const QSize minimum = ContentsMinimum(*m_window);
        const QSize wanted = m_wanted.expandedTo(minimum).boundedTo(m_window->maximumSize());
        // Clear of the windows that were open when it was asked for: one opened while this one
        // settles has placed itself beside this one, and must not push it aside or shrink it.
        PlacementScene scene = SceneOf(*m_dlg, m_window);
        scene.open.clear();
        for (const QPointer<QWidget>& w : m_before)
            if (w && w->isVisible() && !w->isMinimized())
                scene.open.push_back(w->frameGeometry());
        const QRect frame =
            PlaceClear(scene, wanted.grownBy(margins), minimum.boundedTo(wanted).grownBy(margins));
        // Alone, it may stand over the main window's upper part beside the button, where it has
        // the room for its contents; among others, it and they make room for each other.
        if ((m_sideBySide || (!scene.open.empty() && !Apart(frame, scene))) && SideBySide(scene, margins))
            return;
        Apply(*m_window, frame, margins);
    }

    void AttachToScreen() {
        if (QWindow* handle = m_window ? m_window->windowHandle() : nullptr)
            handle->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Expose:
                if (!m_settling && m_window && m_window->windowHandle() &&
                    m_window->windowHandle()->isExposed()) {
                    m_settling = true;
                    QTimer::singleShot(kSettleMs, this, [this] {
                        Place();
                        Finish();
                    });
                }
                Later();
                break;
            case QEvent::Show:
            case QEvent::Move:
            case QEvent::Resize:
                Later();
                break;
            default:
                break;
        }
        return false;
    }

private:
    // On the screen, over none of the open windows and not over the main window above HV OFF.
    static bool Apart(const QRect& frame, const PlacementScene& scene) {
        const QRect mainKept(
            scene.mainFrame.topLeft(),
            QPoint(scene.mainFrame.right(), std::max(scene.keepClear.bottom(), scene.mainFrame.top())));
        return scene.room.contains(frame) && !frame.intersects(mainKept) &&
               std::none_of(scene.open.begin(), scene.open.end(),
                            [&](const QRect& o) { return o.intersects(frame); });
    }

    static bool MayScroll(const QWidget& w) {
        return ScrolledContents(w) || (w.layout() && !qobject_cast<const QDialog*>(&w));
    }

    // The window gets its frame, its contents scrolling where it is smaller than they are.
    void Apply(QWidget& w, const QRect& frame, const QMargins& margins) {
        const QSize client = frame.size().shrunkBy(margins);
        const QSize minimum = ContentsMinimum(w);
        if (client.width() < minimum.width() || client.height() < minimum.height())
            LetContentsScroll(w);
        if (w.size() == client && w.frameGeometry().topLeft() == frame.topLeft())
            return;
        if (&w == m_window)
            ++m_placements;
        if (w.size() != client)
            w.resize(client);
        w.move(frame.topLeft());
    }

    // No place apart for this one at its smallest: it and the windows open before it stand
    // side by side, smaller where they must be. Those others are no longer settling: their
    // places are this arrangement's.
    bool SideBySide(const PlacementScene& scene, const QMargins& margins) {
        std::vector<QWidget*> windows;
        for (const QPointer<QWidget>& w : m_before)
            if (w && w->isVisible() && !w->isMinimized())
                windows.push_back(w.data());
        windows.push_back(m_window.data());
        std::vector<SizeRange> sizes;
        std::vector<QMargins> frames;
        for (QWidget* w : windows) {
            if (!MayScroll(*w))
                return false;
            const QMargins m = w == m_window ? margins : FrameMargins(*w);
            const QVariant wanted = w->property(kWantedProperty);
            const QSize minimum = ContentsMinimum(*w);
            sizes.push_back({(wanted.isValid() ? wanted.toSize() : w->size()).expandedTo(minimum).grownBy(m),
                             minimum.grownBy(m)});
            frames.push_back(m);
        }
        const std::vector<QRect> placed = PlaceSideBySide(scene, sizes, kCrowdedFloor);
        if (placed.empty())
            return false;
        m_sideBySide = true;
        for (size_t i = 0; i < windows.size(); ++i) {
            if (windows[i] != m_window)
                for (QObject* other :
                     windows[i]->findChildren<QObject*>(kSettlerName, Qt::FindDirectChildrenOnly))
                    delete other;
            Apply(*windows[i], placed[i], frames[i]);
        }
        return true;
    }

    // Not from inside the event: the window is in the middle of changing.
    void Later() {
        if (m_pending)
            return;
        m_pending = true;
        QTimer::singleShot(0, this, [this] { Place(); });
    }

    void Finish() {
        if (m_window) {
            m_window->removeEventFilter(this);
            if (QWindow* handle = m_window->windowHandle())
                handle->removeEventFilter(this);
        }
        deleteLater();
    }

    QPointer<const CTubeControlDlg> m_dlg;
    QPointer<QWidget> m_window;
    QSize m_wanted;
    std::vector<QPointer<QWidget>> m_before;
    bool m_pending = false;
    bool m_settling = false;
    bool m_sideBySide = false;
    int m_placements = 0;
};

// The first side that holds the window whole, else the side that holds the most of it
// shrunk no further than its minimum.
bool PlaceBeside(const std::vector<Region>& regions, QSize wanted, QSize minimum, const QRect& mainFrame,
                 QRect& placed) {
    for (const Region& r : regions)
        if (r.area.width() >= wanted.width() && r.area.height() >= wanted.height()) {
            placed = PlaceIn(r, wanted, mainFrame);
            return true;
        }
    const Region* best = nullptr;
    QSize bestSize;
    for (const Region& r : regions) {
        const QSize s = wanted.boundedTo(r.area.size());
        if (s.width() >= minimum.width() && s.height() >= minimum.height() &&
            (!best || AreaOf(s) > AreaOf(bestSize))) {
            best = &r;
            bestSize = s;
        }
    }
    if (best)
        placed = PlaceIn(*best, bestSize, mainFrame);
    return best != nullptr;
}

// How far apart two rectangles stand (0 when they touch or overlap).
int Separation(const QRect& a, const QRect& b) {
    const int dx = std::max({0, b.left() - a.right() - 1, a.left() - b.right() - 1});
    const int dy = std::max({0, b.top() - a.bottom() - 1, a.top() - b.bottom() - 1});
    return dx + dy;
}

// A place on the screen for a window of that size that overlaps none of the taken
// rectangles (kept a gap apart): in a corner of the screen where one is free, since a window
// in the middle of a side splits the room left there into pieces too small for the next;
// nearest the main window; to its right, left, below or above it in that order where several
// are as near; lined up with its top or left edge where it can be. Empty when there is none.
// Every free place can be slid until it touches a taken rectangle or the screen's edge on
// both axes, so the corners those edges make are the only ones worth trying.
QRect FreePlace(const QRect& room, const std::vector<QRect>& taken, QSize size, const QRect& mainFrame) {
    std::vector<int> xs{room.left(), room.right() + 1 - size.width(), mainFrame.left()};
    std::vector<int> ys{room.top(), room.bottom() + 1 - size.height(), mainFrame.top()};
    for (const QRect& t : taken) {
        xs.insert(xs.end(), {t.right() + 1 + kGap, t.left() - kGap - size.width(), t.left(),
                             t.right() + 1 - size.width()});
        ys.insert(ys.end(), {t.bottom() + 1 + kGap, t.top() - kGap - size.height(), t.top(),
                             t.bottom() + 1 - size.height()});
    }
    QRect best;
    std::tuple<int, int, int, int> bestScore{};
    for (int x : xs)
        for (int y : ys) {
            const QRect r(QPoint(x, y), size);
            if (!room.contains(r))
                continue;
            const QRect withGap = r.adjusted(-kGap + 1, -kGap + 1, kGap - 1, kGap - 1);
            if (std::any_of(taken.begin(), taken.end(),
                            [&](const QRect& t) { return t.intersects(withGap); }))
                continue;
            const int side = r.left() > mainFrame.right()   ? 0
                             : r.right() < mainFrame.left() ? 1
                             : r.top() > mainFrame.bottom() ? 2
                                                            : 3;
            const int lined =
                std::min(std::abs(r.top() - mainFrame.top()), std::abs(r.left() - mainFrame.left()));
            const bool inCorner = (r.left() == room.left() || r.right() == room.right()) &&
                                  (r.top() == room.top() || r.bottom() == room.bottom());
            const std::tuple<int, int, int, int> score{inCorner ? 0 : 1, Separation(r, mainFrame), side,
                                                       lined};
            if (best.isNull() || score < bestScore) {
                best = r;
                bestScore = score;
            }
        }
    return best;
}

}  // namespace

QRect PlaceClear(const PlacementScene& scene, QSize wanted, QSize minimum) {
    wanted = wanted.expandedTo(minimum);
    if (!scene.open.empty()) {
        // Whole first; then narrower, then lower, then at its smallest.
        const QSize sizes[] = {
            wanted, {minimum.width(), wanted.height()}, {wanted.width(), minimum.height()}, minimum};
        std::vector<QRect> taken = scene.open;
        taken.push_back(scene.mainFrame);
        for (const QSize& size : sizes)
            if (const QRect r = FreePlace(scene.room, taken, size, scene.mainFrame); !r.isNull())
                return r;
        // A screen too small for all of them beside the main window: over the main window's
        // part below HV OFF rather than over another of them, which would hide it whole.
        if (!scene.keepClear.isEmpty()) {
            taken.back() = QRect(
                scene.mainFrame.topLeft(),
                QPoint(scene.mainFrame.right(), std::max(scene.keepClear.bottom(), scene.mainFrame.top())));
            for (const QSize& size : sizes)
                if (const QRect r = FreePlace(scene.room, taken, size, scene.mainFrame); !r.isNull())
                    return r;
        }
    }
    std::vector<Region> besideMain;
    AddRegions(besideMain, scene.room, scene.mainFrame);
    std::vector<Region> besideButton;
    if (!scene.keepClear.isEmpty())
        AddRegions(besideButton, scene.room, scene.keepClear);
    QRect placed;
    if (PlaceBeside(besideMain, wanted, minimum, scene.mainFrame, placed) ||
        PlaceBeside(besideButton, wanted, minimum, scene.mainFrame, placed))
        return placed;

    const Region* roomiest = nullptr;
    for (const std::vector<Region>* regions : {&besideMain, &besideButton})
        for (const Region& r : *regions)
            if (!roomiest || AreaOf(r.area.size()) > AreaOf(roomiest->area.size()))
                roomiest = &r;
    if (roomiest)
        return PlaceIn(*roomiest, wanted.boundedTo(roomiest->area.size()).expandedTo(minimum),
                       scene.mainFrame);
    return QRect(scene.room.topLeft(), wanted);
}

std::vector<QRect> PlaceSideBySide(const PlacementScene& scene, const std::vector<SizeRange>& windows,
                                   QSize floor) {
    // The main window's part below HV OFF may be covered, the rest of it not.
    const QRect mainKept = scene.keepClear.isEmpty()
                               ? scene.mainFrame
                               : QRect(scene.mainFrame.topLeft(),
                                       QPoint(scene.mainFrame.right(),
                                              std::max(scene.keepClear.bottom(), scene.mainFrame.top())));
    const int64_t roomArea = AreaOf(scene.room.size());
    // Each takes no more than its share of the room left, by the size it wants, so that the
    // last ones still find a place; where the pieces left do not fit them, all take less and
    // try again.
    for (const int fill : {100, 85, 70, 55, 40, 25}) {
        std::vector<QRect> taken{mainKept};
        std::vector<QRect> placed;
        for (size_t k = 0; k < windows.size(); ++k) {
            int64_t free = roomArea;
            for (const QRect& t : taken)
                free -= AreaOf(t.intersected(scene.room).size());
            int64_t wantedLeft = 0;
            for (size_t i = k; i < windows.size(); ++i)
                wantedLeft += AreaOf(windows[i].wanted.expandedTo(windows[i].minimum));
            const QSize wanted = windows[k].wanted.expandedTo(windows[k].minimum);
            const double share = static_cast<double>(std::max<int64_t>(0, free)) * fill / 100 *
                                 AreaOf(wanted) / std::max<int64_t>(1, wantedLeft);
            const QSize low = floor.boundedTo(windows[k].minimum);
            std::vector<QSize> sizes;
            constexpr int kSteps = 12;
            for (int i = 0; i <= kSteps; ++i)
                for (int j = 0; j <= kSteps; ++j) {
                    const QSize s(wanted.width() - (wanted.width() - low.width()) * i / kSteps,
                                  wanted.height() - (wanted.height() - low.height()) * j / kSteps);
                    if (static_cast<double>(AreaOf(s)) <= share || s == low)
                        sizes.push_back(s);
                }
            // Shrunk the least on its more shrunk side first, so that it keeps its shape where
            // it can; of those, the largest.
            const auto kept = [&](QSize s) {
                return std::min(static_cast<double>(s.width()) / wanted.width(),
                                static_cast<double>(s.height()) / wanted.height());
            };
            std::stable_sort(sizes.begin(), sizes.end(), [&](QSize a, QSize b) {
                return kept(a) != kept(b) ? kept(a) > kept(b) : AreaOf(a) > AreaOf(b);
            });
            QRect r;
            for (const QSize& size : sizes)
                if (r = FreePlace(scene.room, taken, size, scene.mainFrame); !r.isNull())
                    break;
            if (r.isNull())
                break;
            placed.push_back(r);
            taken.push_back(r);
        }
        if (placed.size() == windows.size())
            return placed;
    }
    return {};
}

PlacementScene SceneOf(const CTubeControlDlg& dlg, const QWidget* placing) {
    PlacementScene scene;
    if (const QScreen* screen = dlg.screen())
        scene.room = screen->availableGeometry();
    scene.mainFrame = dlg.frameGeometry();
    if (const QWidget* button = dlg.Control(IDC_HV_OFF))
        scene.keepClear = QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
    for (const QPointer<QWidget>& w : OpenWindows(dlg, placing))
        scene.open.push_back(w->frameGeometry());
    return scene;
}

void ShowClearOfHvOff(QWidget& window) {
    const CTubeControlDlg* dlg = nullptr;
    for (const QWidget* w = &window; w && !dlg; w = w->parentWidget())
        dlg = qobject_cast<const CTubeControlDlg*>(w);
    if (!dlg)
        dlg = qobject_cast<const CTubeControlDlg*>(platform::DialogWindow::MainDialog());
    const bool shownBefore = window.property(kWantedProperty).isValid();
    if (!dlg || (shownBefore && !window.frameGeometry().intersects(SceneOf(*dlg).keepClear))) {
        window.show();
        return;
    }
    if (!shownBefore) {
        // What show() would give it, had it not been sized already.
        if (!window.testAttribute(Qt::WA_Resized))
            window.adjustSize();
        window.setProperty(kWantedProperty, window.size());
    }
    for (QObject* old : window.findChildren<QObject*>(kSettlerName, Qt::FindDirectChildrenOnly))
        delete old;
    auto* settler = new Settler(*dlg, window, window.property(kWantedProperty).toSize());
    settler->Place();
    window.show();
    settler->AttachToScreen();
}
