#include <gtest/gtest.h>

#include <QRect>
#include <QSize>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ui/window_placement.h"

namespace {

// The main window's frame as a window manager draws it around the dialog, and its HV OFF
// button, in pixels of the dialog's font on Debian's defaults.
constexpr QSize kMainFrame(528, 407);
const QRect kButtonInFrame(381, 136, 114, 36);

struct Where {
    const char* name;
    QSize screen;
    QPoint mainAt;
};

struct Wanted {
    const char* name;
    QSize size;
    QSize minimum;
};

PlacementScene SceneAt(const Where& w) {
    const QRect main(w.mainAt, kMainFrame);
    return {QRect(QPoint(0, 0), w.screen), main, kButtonInFrame.translated(main.topLeft()), {}};
}

QPoint Centred(QSize screen) {
    return QPoint((screen.width() - kMainFrame.width()) / 2, (screen.height() - kMainFrame.height()) / 2);
}

// Whether the window would fit at its whole size on one side of the whole main window.
bool FitsBesideMain(const PlacementScene& s, QSize size) {
    const int right = std::min(s.room.right() - s.mainFrame.right() - 8, s.room.width());
    const int left = std::min(s.mainFrame.left() - s.room.left() - 8, s.room.width());
    const int below = std::min(s.room.bottom() - s.mainFrame.bottom() - 8, s.room.height());
    const int above = std::min(s.mainFrame.top() - s.room.top() - 8, s.room.height());
    return ((right >= size.width() || left >= size.width()) && s.room.height() >= size.height()) ||
           ((below >= size.height() || above >= size.height()) && s.room.width() >= size.width());
}

// Whether the screen has room for the window at its smallest on some side of the button.
bool FitsBesideButton(const PlacementScene& s, QSize minimum) {
    const QRect& b = s.keepClear;
    const QRect& r = s.room;
    return ((b.left() - r.left() - 8 >= minimum.width() || r.right() - b.right() - 8 >= minimum.width()) &&
            r.height() >= minimum.height()) ||
           ((b.top() - r.top() - 8 >= minimum.height() || r.bottom() - b.bottom() - 8 >= minimum.height()) &&
            r.width() >= minimum.width());
}

TEST(WindowPlacement, NeverCoversTheButtonAndStaysOnTheScreenWhereItHasRoom) {
    const QSize screens[] = {{1024, 768}, {1280, 900}, {1920, 1080}};
    // The chart, the file chooser and a message box (which cannot shrink), with frames.
    const Wanted windows[] = {{"chart", {772, 852}, {530, 700}},
                              {"file chooser", {632, 462}, {420, 320}},
                              {"message", {420, 150}, {420, 150}}};
    for (const QSize& screen : screens) {
        const int right = screen.width() - kMainFrame.width();
        const int bottom = screen.height() - kMainFrame.height();
        const Where places[] = {
            {"centred", screen, Centred(screen)},
            {"top left", screen, {0, 0}},
            {"top right", screen, {right, 0}},
            {"bottom right", screen, {right, bottom}},
            {"bottom left", screen, {0, bottom}},
            {"half off the right edge", screen, {screen.width() - 200, 100}},
            {"partly above the top edge", screen, {300, -150}},
        };
        for (const Where& where : places) {
            for (const Wanted& window : windows) {
                const PlacementScene s = SceneAt(where);
                SCOPED_TRACE(std::to_string(screen.width()) + "x" + std::to_string(screen.height()) +
                             ", main " + where.name + ", " + window.name);
                const QRect r = PlaceClear(s, window.size, window.minimum);
                EXPECT_FALSE(r.intersects(s.keepClear)) << "over the button";
                if (FitsBesideButton(s, window.minimum))
                    EXPECT_TRUE(s.room.contains(r)) << "off the screen";
                EXPECT_GE(r.width(), window.minimum.width());
                EXPECT_GE(r.height(), window.minimum.height());
                EXPECT_LE(r.width(), window.size.width());
                EXPECT_LE(r.height(), window.size.height());
                if (FitsBesideMain(s, window.size)) {
                    EXPECT_EQ(r.size(), window.size) << "shrunk with room beside the main window";
                    EXPECT_FALSE(r.intersects(s.mainFrame)) << "over the main window with room beside it";
                }
            }
        }
    }
}

// What the operator meets where the chart used to cover the button, and the order of the
// places tried.
TEST(WindowPlacement, BesideTheMainWindowFirstThenBesideTheButton) {
    struct Case {
        const char* name;
        Where where;
        Wanted window;
        QRect expected;
    };
    const Where hd{"", {1920, 1080}, Centred({1920, 1080})};   // main at 696,336
    const Where mid{"", {1280, 900}, Centred({1280, 900})};    // main at 376,246
    const Where small{"", {1024, 768}, Centred({1024, 768})};  // main at 248,180
    const Case cases[] = {
        // To the right, a little narrower than it would be; as high as the screen lets it
        // stand beside the main window's top.
        {"chart, full HD", hd, {"", {772, 852}, {530, 700}}, QRect(1232, 228, 688, 852)},
        // Not even its narrowest fits beside the main window: left of the button, as wide as
        // the room there.
        {"chart, 1280x900", mid, {"", {772, 852}, {530, 700}}, QRect(0, 48, 749, 852)},
        // Too wide for either side of the main window even at its smallest: left of the
        // button, over the rest of the main window.
        {"file chooser, 1280x900", mid, {"", {632, 462}, {420, 320}}, QRect(117, 246, 632, 462)},
        // Below the main window, where the two sides are too narrow.
        {"message, 1024x768", small, {"", {420, 150}, {420, 150}}, QRect(248, 595, 420, 150)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlaceClear(SceneAt(c.where), c.window.size, c.window.minimum), c.expected);
    }
}

TEST(WindowPlacement, AScreenTooSmallForTheWindowStillLeavesTheButtonClear) {
    const PlacementScene s = SceneAt({"", {640, 480}, {100, 40}});
    const QRect r = PlaceClear(s, {772, 852}, {530, 700});
    EXPECT_FALSE(r.intersects(s.keepClear));
    EXPECT_EQ(r.size(), QSize(530, 700)) << "at its smallest";
    EXPECT_EQ(r.right(), s.keepClear.left() - 9) << "left of the button, where the most room is";
}

// Every window of the program's own opened at once, one after the other as the operator
// chooses them, with the main window where the window system put it. The first goes where
// PlaceClear puts it, each next one too while that is apart from the others and from the
// main window above HV OFF; else it and those open before it stand side by side, smaller
// where they must be (their contents scroll). At the end: all on the screen, HV OFF uncovered, none over
// another or over the main window above HV OFF, none smaller than the floor. Frames as Debian's defaults draw
// them.
TEST(WindowPlacement, AllTheProgramsWindowsOpenAtOnceSideBySide) {
    const QSize floor(240, 160);
    const Wanted windows[] = {{"Readings Chart", {772, 852}, {530, 700}},
                              {"Event Journal", {760, 445}, {420, 200}},
                              {"Tube Record", {430, 235}, {430, 235}},
                              {"Timed Exposure", {330, 250}, {330, 250}},
                              {"Condition Tube", {560, 470}, {480, 400}}};
    const struct {
        QSize screen;
        QPoint mainAt;
        bool whole;  // each at least at its smallest: the screen holds them beside the main window
    } cases[] = {
        {{1920, 1080}, {0, 0}, true},
        {{1920, 1080}, Centred({1920, 1080}), true},
        // The chart at its smallest is 700 high: beside it and below it there is no room
        // left for the other four at their smallest, however it stands.
        {{1280, 900}, {0, 0}, false},
        {{1280, 900}, Centred({1280, 900}), false},
        // The five at their smallest take more than the whole screen (830,550 of 786,432
        // pixels).
        {{1024, 768}, {0, 0}, false},
        {{1024, 768}, Centred({1024, 768}), false},
    };
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.screen.width()) + "x" + std::to_string(c.screen.height()) +
                                  ", main at " + std::to_string(c.mainAt.x()) + "," +
                                  std::to_string(c.mainAt.y());
        SCOPED_TRACE(where);
        PlacementScene s = SceneAt({"", c.screen, c.mainAt});
        const QRect mainAboveTheButtonsFoot(s.mainFrame.topLeft(),
                                            QPoint(s.mainFrame.right(), s.keepClear.bottom()));
        const auto apart = [&](const QRect& r, size_t upTo, const std::vector<QRect>& others) {
            if (!s.room.contains(r) || r.intersects(mainAboveTheButtonsFoot))
                return false;
            for (size_t i = 0; i < upTo; ++i)
                if (r.intersects(others[i]))
                    return false;
            return true;
        };
        std::vector<QRect> placed;
        std::vector<SizeRange> sizes;
        bool sideBySide = false;
        for (const Wanted& window : windows) {
            sizes.push_back({window.size, window.minimum});
            s.open = placed;
            const QRect r = PlaceClear(s, window.size, window.minimum);
            // Alone, it may stand over the main window beside HV OFF.
            if (!sideBySide && (placed.empty() || apart(r, placed.size(), placed))) {
                placed.push_back(r);
                continue;
            }
            sideBySide = true;
            placed = PlaceSideBySide(s, sizes, floor);
            ASSERT_EQ(placed.size(), sizes.size()) << "no arrangement for " << window.name;
        }
        EXPECT_EQ(sideBySide, !c.whole);
        for (size_t i = 0; i < placed.size(); ++i) {
            const QRect& r = placed[i];
            SCOPED_TRACE(windows[i].name);
            EXPECT_TRUE(apart(r, i, placed));
            EXPECT_FALSE(r.intersects(s.keepClear)) << "over HV OFF";
            const QSize smallest = c.whole ? windows[i].minimum : floor.boundedTo(windows[i].minimum);
            EXPECT_GE(r.width(), smallest.width());
            EXPECT_GE(r.height(), smallest.height());
        }
    }
}

}  // namespace
