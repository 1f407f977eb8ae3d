/*
 * Drives the Condition Tube window, with its recommendation, profile chooser, step table, stay
 * choice, progress and Start and Stop buttons. When no run is going, the table shows the runner's
 * plan for the chosen profile, and the recommendation comes from tube care's idle time. During a
 * run it shows the runner's own steps, with the current one selected. Refresh reads tube care and
 * the runner into the widgets. It runs on the runner's Changed signal while the window is visible,
 * on profile changes, and after Start or Stop. Setting m_shownStep to -2 forces the table to be
 * rebuilt at the next Refresh.
 */
#include "ui/conditioning_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/tube_control_dlg.h"
#include "care/conditioning_runner.h"
#include "care/tube_care.h"
#include "platform/dialog_window.h"
#include "ui/xray_indication.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Two days or more are shown in days, anything less in whole hours. For example, 200000 s gives "2
// days", while 100000 s gives 1 day and is shown as "27 hours".
QString IdleText(long long seconds) {
    const long long days = seconds / (24 * 3600);
    return days >= 2 ? QStringLiteral("%1 days").arg(days) : QStringLiteral("%1 hours").arg(seconds / 3600);
}

}  // namespace

ConditioningWindow::ConditioningWindow(TubeCare& care, QWidget* parent)
    : QWidget(parent, Qt::Window), m_care(care) {
    setWindowTitle(QStringLiteral("Condition Tube"));
    setObjectName(QStringLiteral("conditioningWindow"));
    m_profiles = m_care.Profiles();

    auto* layout = new QVBoxLayout(this);
    xray::AddLine(layout, this);
    m_recommendation = new QLabel(this);
    m_recommendation->setWordWrap(true);
    layout->addWidget(m_recommendation);

    auto* form = new QFormLayout;
    m_profile = new QComboBox(this);
    form->addRow(QStringLiteral("&Profile"), m_profile);
    layout->addLayout(form);
    m_problems = new QLabel(this);
    m_problems->setWordWrap(true);
    m_problems->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_problems->setStyleSheet(QStringLiteral("color: #b00000"));
    m_problems->hide();
    layout->addWidget(m_problems);

    m_steps = new QTableWidget(0, 5, this);
    m_steps->setHorizontalHeaderLabels({QStringLiteral("Step"), QStringLiteral("kV"), QStringLiteral("uA"),
                                        QStringLiteral("Hold"), QStringLiteral("What")});
    m_steps->verticalHeader()->hide();
    m_steps->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_steps->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_steps->setSelectionMode(QAbstractItemView::SingleSelection);
    m_steps->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_steps, 1);

    m_stay = new QCheckBox(QStringLiteral("Stay at the &last step when done (else HV OFF)"), this);
    layout->addWidget(m_stay);

    auto* progressForm = new QFormLayout;
    m_timeLeft = new QLabel(this);
    progressForm->addRow(QStringLiteral("Time left"), m_timeLeft);
    m_progress = new QProgressBar(this);
    // A range of 0 to 1000 gives tenths of a percent, as Refresh computes them.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    progressForm->addRow(QStringLiteral("Progress"), m_progress);
    m_readings = new QLabel(this);
    progressForm->addRow(QStringLiteral("Readings"), m_readings);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    progressForm->addRow(QStringLiteral("Status"), m_status);
    layout->addLayout(progressForm);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_start = new QPushButton(QStringLiteral("&Start"), this);
    m_stop = new QPushButton(QStringLiteral("S&top"), this);
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    layout->addLayout(buttons);

    // With no name to keep, the first profile is chosen.
    FillProfiles(QString());
    // activated fires only on the operator's own pick, unlike currentIndexChanged. m_picked
    // records that pick, and from then on Refresh no longer preselects a profile.
    connect(m_profile, &QComboBox::activated, this, [this] { m_picked = true; });
    connect(m_profile, &QComboBox::currentIndexChanged, this, [this] {
        m_shownStep = -2;
        FillSteps();
        Refresh();
    });
    connect(m_start, &QPushButton::clicked, this, [this] { PressStart(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { PressStop(); });
    // The stop at every moment, also while a handler of the dialog pauses.
    platform::DialogWindow::AddStopButton(m_stop);
    connect(&m_care, &TubeCare::ProfilesRead, this, [this] { TakeProfiles(); });
    // Changes that arrive while the window is hidden are not shown; the Show method's Refresh
    // catches up.
    connect(&m_care.Conditioning(), &ConditioningRunner::Changed, this, [this] {
        if (isVisible())
            Refresh();
    });
    resize(560, 600);
}

ConditioningWindow::~ConditioningWindow() = default;

void ConditioningWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Edited since the last look, perhaps.
    m_care.ReadUserProfiles();
}

// Stop here is the runner's Stop, with its own reason, not the PressStop the button uses.
void ConditioningWindow::closeEvent(QCloseEvent* event) {
    // Nobody would see the run any more: closing is the stop.
    m_care.Conditioning().Stop("stopped: the window was closed");
    event->accept();
}

void ConditioningWindow::TakeProfiles() {
    // The name is taken before m_profiles is replaced. Chosen indexes m_profiles by the combo's
    // index, so afterwards it would name whatever profile sits at that index in the new list.
    const QString chosen = ChosenProfile();
    m_profiles = m_care.Profiles();
    QStringList lines;
    for (const std::string& e : m_care.ProfileProblems())
        lines << Q(e);
    if (!lines.isEmpty())
        lines << QStringLiteral("Those lines are left out; the other profiles can be run.");
    m_problems->setText(lines.join(QLatin1Char('\n')));
    m_problems->setVisible(!lines.isEmpty());
    FillProfiles(chosen);
    Refresh();
}

void ConditioningWindow::FillProfiles(const QString& keep) {
    // Signals are blocked so that clearing and refilling the combo does not run the
    // currentIndexChanged handler part-way through; callers refresh afterwards.
    QSignalBlocker block(m_profile);
    m_profile->clear();
    for (const care::ConditioningProfile& p : m_profiles)
        m_profile->addItem(Q(p.name));
    const int kept = static_cast<int>(ProfileNames().indexOf(keep));
    // A name no longer in the list, or an empty one, falls back to the first profile.
    m_profile->setCurrentIndex(kept >= 0 ? kept : 0);
    m_shownStep = -2;
}

const care::ConditioningProfile* ConditioningWindow::Chosen() const {
    // The index is -1 when nothing is selected, for instance after Refresh preselects -1, and
    // Chosen then returns null.
    const int i = m_profile->currentIndex();
    return i >= 0 && i < static_cast<int>(m_profiles.size()) ? &m_profiles[static_cast<size_t>(i)] : nullptr;
}

void ConditioningWindow::FillSteps() {
    const ConditioningRunner& runner = m_care.Conditioning();
    std::vector<care::ConditioningStep> steps;
    // During a run the table shows the runner's steps, otherwise the plan for the chosen profile.
    // With neither, the table gets no rows.
    if (runner.Running())
        steps = runner.Steps();
    else if (const care::ConditioningProfile* p = Chosen())
        steps = runner.Plan(*p);
    m_steps->setRowCount(static_cast<int>(steps.size()));
    for (size_t i = 0; i < steps.size(); ++i) {
        const care::ConditioningStep& s = steps[i];
        const QString cells[] = {QString::number(i + 1), QString::number(s.kv), QString::number(s.ua),
                                 Q(care::HoldText(s.holdS)), Q(s.label)};
        for (int c = 0; c < 5; ++c)
            m_steps->setItem(static_cast<int>(i), c, new QTableWidgetItem(cells[c]));
    }
    // Sized to their contents, then "What" takes the rest of the width again: resizing the
    // columns leaves a stretched last section at its contents' width until the next resize.
    m_steps->horizontalHeader()->setStretchLastSection(false);
    m_steps->resizeColumnsToContents();
    // Every column and every row in view without scrolling: the window grows to the plan
    // rather than hiding its last step or what a step is for.
    int width = 2 * m_steps->frameWidth();
    for (int c = 0; c < m_steps->columnCount(); ++c)
        width += m_steps->horizontalHeader()->sectionSize(c);
    int height = 2 * m_steps->frameWidth() + m_steps->horizontalHeader()->sizeHint().height();
    for (int r = 0; r < m_steps->rowCount(); ++r)
        height += m_steps->rowHeight(r);
    m_steps->setMinimumSize(width, height);
    m_steps->horizontalHeader()->setStretchLastSection(true);
}

void ConditioningWindow::Refresh() {
    const ConditioningRunner& runner = m_care.Conditioning();
    const CTubeControlDlg& dlg = runner.Dialog();
    const bool running = runner.Running();

    // During a run the high voltage is on by the run itself: what it was started for stays.
    if (!running) {
        const care::TubeRecord record = m_care.Record();
        const std::optional<long long> idle = m_care.IdleSeconds();
        // An empty name means no profile is recommended.
        m_recommended = care::RecommendedProfile(idle);
        QString text;
        if (record.serial.empty())
            text = QStringLiteral(
                "Not connected: the tube's idle time is not known yet. Full is recommended until it is.");
        else if (!idle)
            text = QStringLiteral(
                "No HV OFF is on record for this tube: it counts as long idle. Full is recommended.");
        else if (m_recommended.empty())
            text = QStringLiteral(
                "The high voltage was on less than a day ago: no conditioning is needed. Any profile "
                "can still be run.");
        else
            text = QStringLiteral("Idle for %1 since the last HV OFF (%2): %3 is recommended.")
                       .arg(IdleText(*idle), Q(record.lastHvOff), Q(m_recommended));
        m_recommendation->setText(text);
        // The recommendation preselected, and nothing where none is needed: a run the window
        // says is not needed must be a choice, not what was already there.
        // Set quietly: this is the refresh that the change would ask for.
        const int preselect = m_recommended.empty()
                                  ? (!record.serial.empty() && idle ? -1 : m_profile->currentIndex())
                                  : static_cast<int>(ProfileNames().indexOf(Q(m_recommended)));
        // The blocker keeps the change from running the currentIndexChanged handler, which would
        // call Refresh again; -2 makes this Refresh rebuild the table itself.
        if (!m_picked && preselect != m_profile->currentIndex()) {
            QSignalBlocker quiet(m_profile);
            m_profile->setCurrentIndex(preselect);
            m_shownStep = -2;
        }
    }
    // FillProfiles fills the combo from m_profiles in the same order, so combo index i names
    // m_profiles[i]. During a run m_recommended keeps the value from before the run.
    for (int i = 0; i < m_profile->count(); ++i)
        m_profile->setItemText(i, Q(m_profiles[static_cast<size_t>(i)].name) +
                                      (m_profiles[static_cast<size_t>(i)].name == m_recommended
                                           ? QStringLiteral(" (recommended)")
                                           : QString()));

    const int step = running ? runner.StepIndex() : -1;
    // The table is rebuilt when forced, when a run starts or ends (its source switches between
    // plan and runner), or when it is empty.
    if (m_shownStep == -2 || running != m_showedRun || m_steps->rowCount() == 0)
        FillSteps();
    m_showedRun = running;
    // Selection is touched only when the step changes, so repeated refreshes on the same step
    // leave it alone.
    if (step != m_shownStep) {
        m_steps->clearSelection();
        if (step >= 0)
            m_steps->selectRow(step);
        m_shownStep = step;
    }

    const std::vector<care::ConditioningStep> planned =
        running ? runner.Steps()
                : (Chosen() ? runner.Plan(*Chosen()) : std::vector<care::ConditioningStep>{});
    const int total = care::PlannedSeconds(planned);
    if (running) {
        const int left = runner.SecondsLeft();
        m_timeLeft->setText(Q(care::HoldText(left)));
        // The value is per mille of the planned time spent. For example, a total of 600 s with 150
        // s left gives 1000 - 150000/600 = 750. The clamp keeps it within 0 to 1000 if the time
        // left exceeds the total.
        m_progress->setValue(total > 0 ? std::clamp(1000 - left * 1000 / total, 0, 1000) : 0);
        // std::max keeps the index at 0 should StepIndex be negative.
        const care::ConditioningStep& s = runner.Steps()[static_cast<size_t>(std::max(0, step))];
        // Nothing runs before the operator has said Yes to the question.
        if (!dlg.m_hvOn && step <= 0)
            m_status->setText(QStringLiteral("Waiting for HV ON: %1 starts once the question is answered Yes")
                                  .arg(Q(runner.ProfileName())));
        else
            m_status->setText(QStringLiteral("Running %1: step %2/%3, %4 kV %5 uA")
                                  .arg(Q(runner.ProfileName()))
                                  .arg(step + 1)
                                  .arg(runner.Steps().size())
                                  .arg(s.kv)
                                  .arg(s.ua));
    } else {
        m_timeLeft->setText(!Chosen()         ? QStringLiteral("choose a profile to see its steps")
                            : planned.empty() ? QStringLiteral("connect to see the steps on this tube")
                                              : QStringLiteral("%1 planned").arg(Q(care::HoldText(total))));
        m_progress->setValue(0);
        // With no earlier outcome the status is left as it was, so a refusal written by PressStart
        // stays visible.
        if (!runner.LastOutcome().empty())
            m_status->setText(
                QStringLiteral("Last run (%1): %2").arg(Q(runner.ProfileName()), Q(runner.LastOutcome())));
    }
    // The readings are copied from the dialog's monitor fields while its monitor runs, and show
    // "-" otherwise.
    m_readings->setText(dlg.m_monitorRunning
                            ? QStringLiteral("%1  %2").arg(Q(dlg.GetDlgItemText(IDC_HV_MONITOR)),
                                                           Q(dlg.GetDlgItemText(IDC_UA_MONITOR)))
                            : QStringLiteral("-"));
    // While a run is going, the profile and stay choice cannot change and only Stop is available.
    m_profile->setEnabled(!running);
    m_stay->setEnabled(!running);
    m_start->setEnabled(!running);
    m_stop->setEnabled(running);
}

void ConditioningWindow::PressStart() {
    const care::ConditioningProfile* p = Chosen();
    if (!p)
        return;
    std::string why;
    // When the runner refuses, its reason is shown. Either way the table is rebuilt, since a
    // started run switches the table to the runner's steps.
    if (!m_care.Conditioning().Start(*p, m_stay->isChecked(), why))
        m_status->setText(Q(why));
    else
        m_status->clear();
    m_shownStep = -2;
    Refresh();
}

void ConditioningWindow::PressStop() {
    m_care.Conditioning().PressStop("stopped by the operator");
    Refresh();
}

QStringList ConditioningWindow::ProfileNames() const {
    QStringList names;
    for (const care::ConditioningProfile& p : m_profiles)
        names << Q(p.name);
    return names;
}

// Counts as the operator's pick, so Refresh stops preselecting. An unknown name is ignored. The
// index change is not blocked, so it rebuilds the table and refreshes when the index actually
// moves.
void ConditioningWindow::ChooseProfile(const QString& name) {
    const QStringList names = ProfileNames();
    if (names.contains(name)) {
        m_picked = true;
        m_profile->setCurrentIndex(static_cast<int>(names.indexOf(name)));
    }
}

QString ConditioningWindow::ChosenProfile() const {
    const care::ConditioningProfile* p = Chosen();
    return p ? Q(p->name) : QString();
}

QString ConditioningWindow::Recommendation() const {
    return m_recommendation->text();
}

QString ConditioningWindow::Status() const {
    return m_status->text();
}

QString ConditioningWindow::ProfileProblems() const {
    // isVisible is also false while the window itself is not shown, so the result is empty then as
    // well.
    return m_problems->isVisible() ? m_problems->text() : QString();
}

void ConditioningWindow::SetStayAtLastStep(bool stay) {
    m_stay->setChecked(stay);
}

QString ConditioningWindow::TimeLeft() const {
    return m_timeLeft->text();
}

QString ConditioningWindow::Readings() const {
    return m_readings->text();
}
