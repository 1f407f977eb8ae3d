// Message boxes: the program's questions and notices, each in its own loop in which ticks
// go on; a stop answers an open question No and ends the handler that asked.
#include <QApplication>
#include <QMessageBox>
#include <algorithm>

#include "platform/dialog_window.h"
#include "platform/dialog_window_internal.h"
#include "platform/version_resource.h"

namespace platform {

using namespace detail;

namespace {

MessageBoxResponder g_responder;
std::vector<MessageBoxRequest> g_boxHistory;
// Each question lives on the stack of the MessageBox call that asked it and is listed in
// g_openQuestions only while that call runs.
struct OpenQuestion {
    std::string caption;
    int answer = 0;  // 0 while nobody answered it
};
std::vector<OpenQuestion*> g_openQuestions;

}  // namespace

// Unanswered questions are marked No first, so the result holds even when a custom responder shows
// no real box. Then every visible box of this program that offers No is closed with No.
void detail::AnswerOpenQuestionsNo() {
    for (OpenQuestion* q : g_openQuestions)
        if (q->answer == 0)
            q->answer = IDNO;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->objectName() == QStringLiteral("ravlenMessageBox") &&
            (box->standardButtons() & QMessageBox::No))
            box->done(QMessageBox::No);
    }
}

std::string ApplicationTitle() {
    // Without an application object this falls back to the fixed name.
    if (QCoreApplication::instance())
        return ExecutableBaseName(FromQt(QCoreApplication::applicationFilePath()));
    return "RavlenCtrl";
}

void SetMessageBoxResponder(MessageBoxResponder responder) {
    g_responder = std::move(responder);
    // Installing a responder starts a fresh record of requests.
    g_boxHistory.clear();
}

const std::vector<MessageBoxRequest>& MessageBoxHistory() {
    return g_boxHistory;
}

namespace {
PresetAnswer* g_presetAnswers = nullptr;
}  // namespace

// Presets form a stack through m_outer. Each constructor pushes itself and each destructor
// restores the outer one, so presets must be destroyed in reverse order of creation.
PresetAnswer::PresetAnswer(std::string text, int answer)
    : m_text(std::move(text)), m_answer(answer), m_outer(g_presetAnswers) {
    g_presetAnswers = this;
}

PresetAnswer::~PresetAnswer() {
    g_presetAnswers = m_outer;
}

int MessageBox(const std::string& text, unsigned type) {
    // Only yes/no questions take preset answers. The innermost unused preset with exactly this
    // text answers, and only once. Such an answer is neither recorded nor shown.
    const bool question = (type & 0xF) == MB_YESNO;
    for (PresetAnswer* preset = g_presetAnswers; preset && question; preset = preset->m_outer)
        if (!preset->m_used && preset->m_text == text) {
            preset->m_used = true;
            return preset->m_answer;
        }
    MessageBoxRequest request{ApplicationTitle(), text, type};
    g_boxHistory.push_back(request);
    const int stopsBefore = g_stopsTaken;
    // The box runs its own loop, in which ticks are delivered again.
    const int savedDepth = g_handlerDepth;
    g_handlerDepth = 0;
    OpenQuestion open{request.caption, 0};
    if (question)
        g_openQuestions.push_back(&open);
    QueueFlush();  // input held before the box opened goes to it, or is dropped where it blocks
    ++g_innerLoops;
    int result;
    if (g_responder) {
        result = g_responder(request);
    } else {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The icon is taken from the second nibble of type; values not listed leave the box
        // without an icon.
        switch (type & 0xF0) {
            case 0x10:
                icon = QMessageBox::Critical;
                break;
            case MB_ICONQUESTION:
                icon = QMessageBox::Question;
                break;
            case MB_ICONEXCLAMATION:
                icon = QMessageBox::Warning;
                break;
            case MB_ICONINFORMATION:
                icon = QMessageBox::Information;
                break;
            default:
                break;
        }
        QWidget* parent = QApplication::activeWindow();
        QMessageBox box(icon, ToQt(request.caption), ToQt(text),
                        question ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, parent);
        if (type & MB_TOPMOST)
            box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.setObjectName(QStringLiteral("ravlenMessageBox"));
        const int r = box.exec();
        // Any button code other than Yes or No, Ok included, becomes IDOK.
        result = r == QMessageBox::Yes ? IDYES : r == QMessageBox::No ? IDNO : IDOK;
    }
    --g_innerLoops;
    if (DialogWindow* main = DialogWindow::MainDialog())
        main->ResumeHeldEvents();
    if (question) {
        // An answer stored through AnswerOpenQuestion or AnswerOpenQuestionsNo while the box was
        // open replaces what the box or responder returned.
        g_openQuestions.erase(std::remove(g_openQuestions.begin(), g_openQuestions.end(), &open),
                              g_openQuestions.end());
        if (open.answer)
            result = open.answer;
    }
    // The depth is restored before any throw. A box opened outside any handler (depth 0) just
    // returns its result, because there is no handler to end.
    g_handlerDepth = savedDepth;
    // A stop taken while the box was open ends the handler that asked, as in a pause.
    if (g_stopsTaken != stopsBefore && savedDepth > 0)
        throw StopUnwind{};
    return result;
}

bool AnswerOpenQuestion(const std::string& title, int answer) {
    bool found = false;
    for (OpenQuestion* q : g_openQuestions)
        if (q->caption == title && q->answer == 0) {
            q->answer = answer;
            found = true;
        }
    // Every unanswered question with this caption gets the answer. With real boxes, each visible
    // one with that title is closed, and any answer other than IDNO closes it as Yes.
    if (!g_responder && found) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible() && FromQt(box->windowTitle()) == title)
                box->done(answer == IDNO ? QMessageBox::No : QMessageBox::Yes);
        }
    }
    return found;
}

}  // namespace platform
