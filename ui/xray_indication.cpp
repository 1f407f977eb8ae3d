/*
 * Keeps one process-wide X-ray state, which is either on or counting down seconds, and a list of
 * red labels that display it. ShowOn and ShowCountdown change that state, then UpdateAll refreshes
 * every live label and the main dialog's title through Caption. AddLine creates each label, puts
 * it at the top of a window's layout and registers it in g_lines.
 */
#include "ui/xray_indication.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <vector>

#include "platform/dialog_window.h"

namespace xray {

namespace {

bool g_on = false;
int g_countdown = 0;
int g_bells = 0;
// QPointer turns null when its label is deleted along with its window, so closed windows drop out
// of the list by themselves.
std::vector<QPointer<QLabel>> g_lines;

void Update(QLabel& line) {
    if (g_on)
        line.setText(QString::fromLatin1(kLineText));
    else if (g_countdown > 0)
        line.setText(QStringLiteral("X-RAYS ON IN %1 s").arg(g_countdown));
    line.setVisible(g_on || g_countdown > 0);
}

void UpdateAll() {
    // Null entries are pruned before any dereference in the loop.
    std::erase_if(g_lines, [](const QPointer<QLabel>& line) { return line.isNull(); });
    for (const QPointer<QLabel>& line : g_lines)
        Update(*line);
    platform::DialogWindow* main = platform::DialogWindow::MainDialog();
    if (main && main->IsCreated() && !main->IsDestroyed())
        main->setWindowTitle(Caption(platform::ToQt(main->Template().caption)));
}

QLabel* MakeLine(QWidget* window) {
    auto* line = new QLabel(window);
    line->setObjectName(QStringLiteral("xraysOnLine"));
    line->setAlignment(Qt::AlignCenter);
    // Red on white, bold: readable on any theme, and unlike anything else these windows show.
    line->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: #d00000; font-weight: bold; "
                       "padding: 3px; }"));
    line->setText(QString::fromLatin1(kLineText));
    // Its room is kept while it is hidden: a window that grew at switch-on would cover its
    // neighbour.
    QSizePolicy policy = line->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    line->setSizePolicy(policy);
    g_lines.emplace_back(line);
    Update(*line);
    return line;
}

}  // namespace

void ShowOn(bool on) {
    if (on == g_on)
        return;
    g_on = on;
    // Switching on clears a running countdown, so the line reads "X-RAYS ON" rather than "ON IN 3
    // s".
    if (on)
        g_countdown = 0;
    UpdateAll();
}

bool ShownOn() {
    return g_on;
}

void ShowCountdown(int secondsLeft) {
    // A negative value clamps to 0; ShowCountdown(3) rings one bell, and ShowCountdown(0) rings
    // none and hides lines unless on.
    g_countdown = secondsLeft > 0 ? secondsLeft : 0;
    if (g_countdown > 0) {
        ++g_bells;
        QApplication::beep();
    }
    UpdateAll();
}

int CountdownShown() {
    return g_countdown;
}

int BellsRung() {
    return g_bells;
}

QLabel* AddLine(QBoxLayout* layout, QWidget* window) {
    QLabel* line = MakeLine(window);
    layout->insertWidget(0, line);
    return line;
}

QLabel* AddLine(QFormLayout* layout, QWidget* window) {
    QLabel* line = MakeLine(window);
    layout->insertRow(0, line);
    return line;
}

QString Caption(const QString& plain) {
    return g_on ? QString::fromLatin1(kCaptionPrefix) + plain : plain;
}

}  // namespace xray
