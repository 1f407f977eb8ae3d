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
    return {QRect(QPoint(0, 0), w.screen), main, kButtonInFrame.translated(main.topLeft())};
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
// chooses them, with the main window where the window system put it: HV OFF uncovered and
// every window on the screen wherever it fits beside the button; the first ones (as many as
// the screen holds beside the main window) clear of the main window, the rest over its part
// below HV OFF; none over another where the screen holds them all at their smallest. Frames
// as Debian's defaults draw them.
TEST(WindowPlacement, AllTheProgramsWindowsOpenAtOnceSideBySide) {
    const Wanted windows[] = {{"Readings Chart", {772, 852}, {530, 700}},
                              {"Event Journal", {760, 445}, {420, 200}},
                              {"Tube Record", {430, 235}, {430, 235}},
                              {"Timed Exposure", {330, 250}, {330, 250}},
                              {"Condition Tube", {560, 470}, {480, 400}}};
    const struct {
        QSize screen;
        QPoint mainAt;
        size_t clearOfMain;  // how many of them, in order, stand clear of the main window
        bool apart;          // none over another
    } cases[] = {
        {{1920, 1080}, {0, 0}, 5, true},
        // The chart takes the right side whole; Condition Tube goes over the main window's
        // lower part.
        {{1920, 1080}, Centred({1920, 1080}), 4, true},
        // The chart at its smallest is 700 high: beside it and below it there is no room
        // left for the other four apart, however it stands.
        {{1280, 900}, {0, 0}, 2, false},
        {{1280, 900}, Centred({1280, 900}), 0, false},
        // The five at their smallest take more than the whole screen (830,550 of 786,432
        // pixels): some must stand over others.
        {{1024, 768}, {0, 0}, 0, false},
        {{1024, 768}, Centred({1024, 768}), 0, false},
    };
    for (const auto& c : cases) {
        PlacementScene s = SceneAt({"", c.screen, c.mainAt});
        const QRect mainAboveTheButtonsFoot(s.mainFrame.topLeft(),
                                            QPoint(s.mainFrame.right(), s.keepClear.bottom()));
        std::vector<std::pair<const char*, QRect>> placed;
        for (const Wanted& window : windows) {
            SCOPED_TRACE(std::to_string(c.screen.width()) + "x" + std::to_string(c.screen.height()) +
                         ", main at " + std::to_string(c.mainAt.x()) + "," + std::to_string(c.mainAt.y()) +
                         ", " + window.name);
            const QRect r = PlaceClear(s, window.size, window.minimum);
            EXPECT_FALSE(r.intersects(s.keepClear)) << "over HV OFF";
            if (FitsBesideButton(s, window.minimum))
                EXPECT_TRUE(s.room.contains(r)) << "off the screen";
            EXPECT_GE(r.width(), window.minimum.width());
            EXPECT_GE(r.height(), window.minimum.height());
            if (placed.size() < c.clearOfMain)
                EXPECT_FALSE(r.intersects(s.mainFrame)) << "over the main window";
            if (c.apart) {
                EXPECT_FALSE(r.intersects(mainAboveTheButtonsFoot)) << "over the main window's upper part";
                for (const auto& [name, other] : placed)
                    EXPECT_FALSE(r.intersects(other)) << "over " << name;
            }
            placed.emplace_back(window.name, r);
            s.open.push_back(r);
        }
    }
}

}  // namespace
