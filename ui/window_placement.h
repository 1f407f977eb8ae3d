// Where the program's own windows open (the chart, file choosers, the record's messages and any
// window beside the dialog): never over the main window's HV OFF button, so that the operator
// can switch the high voltage off whatever else is open.
#pragma once

#include <QRect>
#include <QSize>
#include <vector>

class CTubeControlDlg;
class QWidget;

// All in global coordinates: the screen's available area, the main window's frame and the
// rectangle no window may cover.
struct PlacementScene {
    QRect room;
    QRect mainFrame;
    QRect keepClear;
    // The frames of the program's other windows that are open: a new one opens beside them,
    // not over them, where the screen has room.
    std::vector<QRect> open;
};

// The frame rectangle for a window whose frame would be `wanted` and can shrink to `minimum`.
// Where the screen has a free place for it, clear of the main window and of every open window
// (at its whole size, else shrunk towards its minimum): in a corner of the screen where one is
// free, which leaves the most room whole for the windows opened after it, the one nearest the
// main window; else the free place nearest the main window. Where none is clear of the main
// window, the same over the main window's part below HV OFF, never over another. Else beside
// the whole main window (right, left, below, above): the first side where it fits whole, else
// the side that keeps the most of it shrunk no further than its minimum. Where no side of the
// main window has room even for that, beside the kept-clear rectangle in the same way, over
// the rest of the main window. A screen too small for even the smallest size keeps the
// rectangle clear and lets the window run off the screen's edge instead.
QRect PlaceClear(const PlacementScene& scene, QSize wanted, QSize minimum);

struct SizeRange {
    QSize wanted;
    QSize minimum;
};

// Frames for windows that find no place apart at their smallest (PlaceClear's first choices
// all taken): all of them, in order, side by side on the screen, none over another nor over
// the main window above HV OFF, each smaller than its minimum where it must be (its contents
// scroll then) but no smaller than `floor`. Each gets no more than a fair share of the room
// left when its turn comes. Empty when even that cannot hold them; `scene.open` is ignored.
std::vector<QRect> PlaceSideBySide(const PlacementScene& scene, const std::vector<SizeRange>& windows,
                                   QSize floor);

// The scene of the dialog on its screen, the HV OFF button being what stays clear; `placing`
// is the window being placed, left out of the open ones.
PlacementScene SceneOf(const CTubeControlDlg& dlg, const QWidget* placing = nullptr);

// Shows a top-level window of the program clear of the HV OFF button of the main dialog it
// belongs to (found through its parents). A window shown before keeps the place the operator
// left it in as long as that is clear. The window manager may move the window when it maps
// it, and only then tells the frame's size: the window is placed again once it is on the
// screen and its frame is known.
void ShowClearOfHvOff(QWidget& window);
