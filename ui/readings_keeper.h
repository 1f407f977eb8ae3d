// The operator's record beside the main dialog: the readings file and the chart. It hears of
// every monitor tick once the window shows it, and reaches the operator through two items of
// the window menu, its own windows and the --record option. Nothing here touches the board,
// a pause or the activity log, and a failure here stays here: recording stops, the operator
// is told in a message that leaves the ticks running, and the tube goes on as before.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/tick_observer.h"
#include "platform/return_line.h"
#include "record/chart_model.h"
#include "record/recorder.h"

class CTubeControlDlg;
class QMessageBox;
class QWidget;
class ReadingsChart;

class ReadingsKeeper : public QObject, public TickObserver {
    Q_OBJECT
public:
    // Adds the two window-menu items and starts recording into the file named at start-up.
    explicit ReadingsKeeper(CTubeControlDlg& dlg);
    ~ReadingsKeeper() override;

    void OnTickShown(const CTubeControlDlg& dlg, const TickShown& shown) noexcept override;
    // True when the command was one of the record's own.
    bool OnSysCommand(unsigned command);

    // Recording starts at once; should the file turn out not to take rows (it cannot be
    // opened, or is no regular file), the operator is told and the check mark goes.
    void StartRecording(const std::string& path);
    void StopRecording();
    bool IsRecording() const { return m_recorder.IsRecording(); }
    const std::string& RecordPath() const { return m_recorder.Path(); }

    void ShowChart();
    ReadingsChart* Chart() const;
    const record::ChartModel& Model() const { return m_model; }

    // The last message the operator was given, and its box while it is open.
    const QString& LastMessage() const { return m_lastMessage; }
    QMessageBox* MessageBoxShown() const;

    // Takes what the recorder's writer reported and tells the operator.
    void TakeRecorderNews();

private:
    void Tell(const QString& text);
    void UpdateMenu();

    CTubeControlDlg& m_dlg;
    // The way from the recorder's writer thread to this object, closed when it goes.
    std::shared_ptr<platform::ReturnLine> m_news;
    record::Recorder m_recorder;
    record::ChartModel m_model;
    bool m_sessionStarted = false;
    uint64_t m_sessionStartUs = 0;
    static constexpr double kChartRefreshSeconds = 2;
    double m_chartShownSeconds = 0;
    QPointer<ReadingsChart> m_chart;
    QPointer<QMessageBox> m_messageBox;
    QString m_lastMessage;
};
