// The dialog window's controls: built from the template, attached to the dialog's members,
// read and written by identifier; the owner-drawn button and the coloured text.
#include "platform/dialog_window.h"

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace platform {

namespace {

// Qt property under which each control keeps its caption exactly as the template or SetDlgItemText
// gave it, before any '&' or line-end processing; GetDlgItemText reads captions back from here for
// every control that is not an edit.
const char* kRawText = "rawText";

// Turns a stored caption into shown text: "\r\n" or a lone "\r" becomes one "\n", and with prefix
// a single '&' is dropped while "&&" gives one '&'. Example: "Save && E&xit\r\n" gives "Save &
// Exit\n". A trailing lone '&' vanishes.
QString DisplayText(const std::string& raw, bool prefix) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r') {
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
            out += '\n';
            continue;
        }
        if (prefix && c == '&') {
            if (i + 1 < raw.size() && raw[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += c;
    }
    return ToQt(out);
}

// AlignCenter wins over AlignRight; VCenter overrides the vertical default, which is top for texts
// and vertically centred for edits.
Qt::Alignment AlignmentOf(uint32_t style, Qt::Alignment vertical = Qt::AlignTop) {
    Qt::Alignment h = Qt::AlignLeft;
    if (style & AlignCenter)
        h = Qt::AlignHCenter;
    else if (style & AlignRight)
        h = Qt::AlignRight;
    return h | ((style & VCenter) ? Qt::AlignVCenter : vertical);
}

// Breaks a multi-line button's caption at word boundaries to fit its width.
QString WrapCaption(const QString& text, const QFontMetrics& fm, int width) {
    // Breaks only when the line already holds a word, so a word wider than the width still gets a
    // line of its own rather than being split.
    const QStringList words = text.split(' ');
    QString out, line;
    for (const QString& w : words) {
        QString candidate = line.isEmpty() ? w : line + ' ' + w;
        if (!line.isEmpty() && fm.horizontalAdvance(candidate) > width) {
            out += (out.isEmpty() ? "" : "\n") + line;
            line = w;
        } else {
            line = candidate;
        }
    }
    if (!line.isEmpty())
        out += (out.isEmpty() ? "" : "\n") + line;
    return out;
}

// The first flag found wins, in the order Sunken, ClientEdge, StaticEdge, Border; with none of
// them the frame is left as it was.
void ApplyFrame(QFrame* frame, uint32_t style) {
    if (style & Sunken) {
        frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    } else if (style & ClientEdge) {
        frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    } else if (style & StaticEdge) {
        frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        frame->setLineWidth(1);
    } else if (style & Border) {
        frame->setFrameStyle(QFrame::Box | QFrame::Plain);
        frame->setLineWidth(1);
    }
}

}  // namespace

// Latin-1 maps each byte to one character, so a caption made here comes back byte for byte through
// FromQt.
QString ToQt(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQt(const QString& text) {
    QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// One method serves both directions: m_fromControls decides whether the member is read from the
// control or written into it.
void DataExchange::Text(int id, std::string& member) {
    if (m_fromControls)
        member = m_dialog.GetDlgItemText(id);
    else
        m_dialog.SetDlgItemText(id, member);
}

// Attaches only when the control at that id is not already this member, so exchanges after the
// first change nothing.
void DataExchange::Control(int id, QWidget& member) {
    if (m_dialog.Control(id) != &member)
        m_dialog.AttachControl(id, member);
}

// Dialog units: x and width in quarters of m_baseX, y and height in eighths of m_baseY, each
// truncated separately. Example: with m_baseX 8 and m_baseY 16, x 10 gives 20 pixels and y 12
// gives 24.
QRect DialogWindow::MapDialogRect(int x, int y, int w, int h) const {
    auto mx = [&](int v) { return (v * m_baseX) / 4; };
    auto my = [&](int v) { return (v * m_baseY) / 8; };
    return QRect(mx(x), my(y), mx(w), my(h));
}

void DialogWindow::BuildControls() {
    const QRect client = MapDialogRect(0, 0, m_template.width, m_template.height);
    setFixedSize(client.width(), client.height());
    for (const ControlTemplate& c : m_template.controls) {
        const QRect r = MapDialogRect(c.x, c.y, c.w, c.h);
        QWidget* w = nullptr;
        // NoPrefix turns off the '&' handling of DisplayText for texts.
        const bool prefix = !(c.style & NoPrefix);
        switch (c.kind) {
            case ControlKind::Text: {
                auto* label = new QLabel(this);
                label->setText(DisplayText(c.caption, prefix));
                label->setAlignment(AlignmentOf(c.style));
                label->setWordWrap(true);
                ApplyFrame(label, c.style);
                w = label;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new QLineEdit(this);
                edit->setText(ToQt(c.caption));
                edit->setReadOnly(c.style & ReadOnly);
                edit->setAlignment(AlignmentOf(c.style, Qt::AlignVCenter));
                edit->setFrame(c.style & Border);
                w = edit;
                break;
            }
            case ControlKind::PushButton:
            case ControlKind::DefPushButton:
            case ControlKind::OwnerDrawButton: {
                auto* button = new QPushButton(this);
                // Button captions keep every '&', since prefix handling is off here.
                QString text = DisplayText(c.caption, false);
                // Six pixels of the button's width are left as margin for the wrapped caption.
                if (c.style & MultiLine)
                    button->setText(WrapCaption(text, QFontMetrics(font()), r.width() - 6));
                else
                    button->setText(text);
                // Without this every button could become default on focus; only DefPushButton is
                // made default.
                button->setAutoDefault(false);
                if (c.kind == ControlKind::DefPushButton)
                    button->setDefault(true);
                const int id = c.id;
                // The id is captured by value, so the click still reaches ClickControl by id after
                // AttachControl swaps widgets.
                connect(button, &QPushButton::clicked, this, [this, id] { ClickControl(id); });
                w = button;
                break;
            }
            case ControlKind::GroupBox: {
                auto* group = new QGroupBox(ToQt(c.caption), this);
                // Mouse events pass through the group box to the controls drawn inside its area.
                group->setAttribute(Qt::WA_TransparentForMouseEvents);
                w = group;
                break;
            }
            case ControlKind::Picture:
            case ControlKind::Icon: {
                auto* label = new QLabel(this);
                // Icons are loaded at 32 by 32; pictures at their own size.
                QPixmap pix = c.kind == ControlKind::Icon ? LoadImageResource(c.resource, 32, 32)
                                                          : LoadImageResource(c.resource);
                label->setPixmap(pix);
                // A centred icon keeps the template's rectangle and goes through the shared setup
                // below.
                if (c.kind == ControlKind::Icon && (c.style & CenterImage)) {
                    label->setAlignment(Qt::AlignCenter);
                    w = label;
                    break;
                }
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                w = label;
                // The control takes the image's own size at its top left corner.
                if (!pix.isNull()) {
                    // Dividing by the device pixel ratio gives the logical size, so a high-density
                    // image does not take up double space.
                    w->setGeometry(QRect(r.topLeft(), pix.size() / pix.devicePixelRatio()));
                    w->setProperty(kRawText, ToQt(c.caption));
                    w->setVisible(c.visible);
                    m_order.push_back(w);
                    if (c.id >= 0)
                        m_controls[c.id] = w;
                    // Skips the shared setup, so such a picture gets no style property and keeps
                    // its default focus policy.
                    continue;
                }
                break;
            }
        }
        w->setGeometry(r);
        w->setProperty(kRawText, ToQt(c.caption));
        w->setProperty("ravlenStyle", c.style);
        // Only TabStop controls take focus; ApplyTabOrder skips the rest.
        w->setFocusPolicy((c.style & TabStop) ? Qt::StrongFocus : Qt::NoFocus);
        w->setVisible(c.visible);
        m_order.push_back(w);
        if (c.id >= 0)
            m_controls[c.id] = w;
    }
}

// Replaces the widget built from the template with the dialog's own member, taking over its place,
// font, caption, style, focus policy, enabled state and visibility; an id the template lacks is
// ignored.
void DialogWindow::AttachControl(int id, QWidget& member) {
    auto it = m_controls.find(id);
    if (it == m_controls.end())
        return;
    QWidget* old = it->second;
    member.setParent(this);
    member.setFont(old->font());
    member.setGeometry(old->geometry());
    member.setProperty(kRawText, old->property(kRawText));
    member.setProperty("ravlenStyle", old->property("ravlenStyle"));
    member.setFocusPolicy(old->focusPolicy());
    member.setEnabled(old->isEnabled());
    const uint32_t style = old->property("ravlenStyle").toUInt();
    if (auto* button = qobject_cast<QPushButton*>(&member)) {
        button->setText(ToQt(FromQt(old->property(kRawText).toString())));
        button->setAutoDefault(false);
        // Dropping the earlier connection first keeps a member attached twice from calling
        // ClickControl twice per click.
        disconnect(button, &QPushButton::clicked, this, nullptr);
        connect(button, &QPushButton::clicked, this, [this, id] { ClickControl(id); });
    }
    if (auto* label = qobject_cast<QLabel*>(&member)) {
        label->setText(DisplayText(FromQt(old->property(kRawText).toString()), !(style & NoPrefix)));
        label->setAlignment(AlignmentOf(style));
        label->setWordWrap(true);
        ApplyFrame(label, style);
    }
    // Placing the member just under the old widget keeps its place in the stacking order.
    member.stackUnder(old);
    member.setVisible(!old->isHidden());
    // The member takes the old widget's slot in m_order, so the tab order stays the template's.
    for (auto& w : m_order)
        if (w == old)
            w = &member;
    it->second = &member;
    old->hide();
    // The old widget is hidden now and deleted only once control returns to the event loop.
    old->deleteLater();
}

// Chains the focusable controls in template order; it reads m_order, so controls attached after it
// runs are not chained.
void DialogWindow::ApplyTabOrder() {
    QWidget* prev = nullptr;
    for (QWidget* w : m_order) {
        if (w->focusPolicy() == Qt::NoFocus)
            continue;
        if (prev)
            QWidget::setTabOrder(prev, w);
        prev = w;
    }
}

QWidget* DialogWindow::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// Edits give what the operator typed; other controls give the stored caption, with any '&' as it
// was set. An unknown id gives an empty string.
std::string DialogWindow::GetDlgItemText(int id) const {
    QWidget* w = Control(id);
    if (!w)
        return {};
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return FromQt(edit->text());
    return FromQt(w->property(kRawText).toString());
}

void DialogWindow::SetDlgItemText(int id, const std::string& text) {
    QWidget* w = Control(id);
    if (!w)
        return;
    const uint32_t style = w->property("ravlenStyle").toUInt();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // Setting only on change keeps the cursor and selection of an unchanged edit; a changed
        // one shows its text from the start.
        if (edit->text() != ToQt(text)) {
            edit->setText(ToQt(text));
            edit->setCursorPosition(0);
        }
        return;
    }
    // Stored for every non-edit control so that GetDlgItemText returns exactly this text.
    w->setProperty(kRawText, ToQt(text));
    if (auto* label = qobject_cast<QLabel*>(w)) {
        // A text showing a picture keeps its picture; only the stored caption changes.
        if (label->pixmap().isNull())
            label->setText(DisplayText(text, !(style & NoPrefix)));
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        // Buttons take the text as given, without the '&' handling texts get.
        button->setText(ToQt(text));
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        group->setTitle(ToQt(text));
    }
}

void DialogWindow::ShowControl(int id, bool show) {
    if (QWidget* w = Control(id))
        w->setVisible(show);
}

// isHidden reflects the control's own flag, so a control not hidden counts as visible even before
// the window is shown.
bool DialogWindow::IsControlVisible(int id) const {
    QWidget* w = Control(id);
    return w && !w->isHidden();
}

void DialogWindow::EnableControl(int id, bool enable) {
    if (QWidget* w = Control(id))
        w->setEnabled(enable);
}

bool DialogWindow::IsControlEnabled(int id) const {
    QWidget* w = Control(id);
    return w && w->isEnabled();
}

// The direction is fixed for the whole exchange; DoDataExchange visits the members through dx.
void DialogWindow::UpdateData(bool fromControls) {
    DataExchange dx(*this, fromControls);
    DoDataExchange(dx);
}

void DialogWindow::RepaintNow() {
    // What was invalidated since the last paint is painted and put on screen before this
    // returns; the rest of the window is already there. Every change of a control
    // invalidates it, so nothing the operator must see waits. Repainting all controls
    // instead cost milliseconds, and a monitor tick asks five times.
    if (isVisible()) {
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(this, &request);
    }
}

OwnerDrawButton::OwnerDrawButton() = default;

void OwnerDrawButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    unsigned state = 0;
    if (isDown())
        state |= ODS_SELECTED;
    if (!isEnabled())
        state |= ODS_DISABLED;
    if (hasFocus())
        state |= ODS_FOCUS;
    // Only a focus change since the last paint draws the focus alone. Example: last state
    // SELECTED|FOCUS and now FOCUS differ by SELECTED, so the whole button is drawn.
    const bool focusOnly = m_painted && (state ^ m_lastState) == ODS_FOCUS;
    m_painted = true;
    m_lastState = state;
    OnDrawItem({focusOnly ? ODA_FOCUS : ODA_DRAWENTIRE, state, &painter, rect()});
}

ColorStatic::ColorStatic() = default;

void ColorStatic::RedrawNow() {
    // repaint paints at once rather than waiting for the event loop, and only while the control is
    // shown.
    if (isVisible())
        repaint();
}

void ColorStatic::paintEvent(QPaintEvent*) {
    QColor textBack, text;
    // OnCtlColor fills in the text colours and gives the brush for the background, which is
    // painted first so frame and text lie over it.
    const QBrush& brush = OnCtlColor(textBack, text);
    QPainter painter(this);
    painter.fillRect(rect(), brush);
    QStyleOptionFrame frameOpt;
    frameOpt.initFrom(this);
    drawFrame(&painter);
    painter.setPen(text);
    // Opaque mode fills each line's text background in textBack on top of the brush.
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(textBack);
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextWordWrap, this->text());
}

}  // namespace platform
