// The conditioning window: the profile that the tube's idle time calls for, the steps of the
// chosen profile on the connected model, and a run's progress with the live readings. The
// operator's own profiles are tube care's, read again whenever the window is opened. Closing
// the window while a run is under way stops the run.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "care/conditioning_plan.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class TubeCare;

class ConditioningWindow : public QWidget {
    Q_OBJECT
public:
    ConditioningWindow(TubeCare& care, QWidget* parent);
    ~ConditioningWindow() override;
    void Refresh();

    // For tests and the operator alike: what the window offers and says.
    QStringList ProfileNames() const;
    void ChooseProfile(const QString& name);
    QString ChosenProfile() const;
    QString Recommendation() const;
    QString Status() const;
    QString ProfileProblems() const;
    void SetStayAtLastStep(bool stay);
    void PressStart();
    void PressStop();
    const QTableWidget& StepTable() const { return *m_steps; }
    const QProgressBar& Progress() const { return *m_progress; }
    QString TimeLeft() const;
    QString Readings() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void TakeProfiles();
    void FillProfiles(const QString& keep);
    void FillSteps();
    const care::ConditioningProfile* Chosen() const;

    TubeCare& m_care;
    std::vector<care::ConditioningProfile> m_profiles;
    std::string m_recommended;
    QLabel* m_recommendation;
    QComboBox* m_profile;
    QLabel* m_problems;
    QTableWidget* m_steps;
    QCheckBox* m_stay;
    QLabel* m_timeLeft;
    QProgressBar* m_progress;
    QLabel* m_readings;
    QLabel* m_status;
    QPushButton* m_start;
    QPushButton* m_stop;
    int m_shownStep = -2;
    bool m_showedRun = false;
    // The operator picked a profile: the recommendation no longer moves the choice.
    bool m_picked = false;
};
