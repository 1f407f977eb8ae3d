// The timed exposure's window: how long, at which kV and uA, Start and Stop, the countdown
// and how the last exposure went. It never blocks: what the operator is told stays in the
// window, under the countdown. Closing it only hides it; the exposure goes on.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class TimedExposure;
class CTubeControlDlg;

class ExposureWindow : public QWidget {
    Q_OBJECT
public:
    ExposureWindow(TimedExposure& exposure, CTubeControlDlg& dlg, QWidget* parent);
    void Refresh();

    QLineEdit* DurationEdit() const { return m_duration; }
    QLineEdit* KvEdit() const { return m_kv; }
    QLineEdit* UaEdit() const { return m_ua; }
    QPushButton* StartButton() const { return m_start; }
    QPushButton* StopButton() const { return m_stop; }
    QString Countdown() const;
    QString Message() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void StartClicked();

    TimedExposure& m_exposure;
    CTubeControlDlg& m_dlg;
    QLineEdit* m_duration;
    QLineEdit* m_kv;
    QLineEdit* m_ua;
    QPushButton* m_start;
    QPushButton* m_stop;
    QLabel* m_countdown;
    QLabel* m_message;
    // What the operator was told by the window itself (input refused), until the exposure
    // has news of its own.
    QString m_refusal;
};
