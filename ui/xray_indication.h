// X-rays on, told everywhere the operator may be looking: the main window's caption starts
// with "X-RAYS ON - " and each of the program's own windows shows a red "X-RAYS ON" line for
// as long as the high voltage is on. The readings are one indication; this is the second,
// independent of them. Before a switch-on with a pre-warning the same lines count down.
#pragma once

#include <QString>

class QBoxLayout;
class QFormLayout;
class QLabel;
class QWidget;

namespace xray {

constexpr const char* kCaptionPrefix = "X-RAYS ON - ";
constexpr const char* kLineText = "X-RAYS ON";

// The high voltage has just been switched on or off: the main window's caption and every
// line follow at once.
void ShowOn(bool on);
bool ShownOn();
// The seconds left of a pre-warning (0 when none runs): the lines say so and the bell rings
// once for each.
void ShowCountdown(int secondsLeft);
int CountdownShown();
// How often the bell rang, for whoever checks that the pre-warning was heard.
int BellsRung();

// The red line of a window of the program's own, at the top of its layout. It shows and
// hides itself with the state above.
QLabel* AddLine(QBoxLayout* layout, QWidget* window);
QLabel* AddLine(QFormLayout* layout, QWidget* window);

// The caption the main window shows for its plain caption in the present state.
QString Caption(const QString& plain);

}  // namespace xray
