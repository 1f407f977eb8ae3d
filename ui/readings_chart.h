// The readings chart: a window of its own beside the main one with the session as far as it
// has come, or its last ten minutes once it is longer (scrollable back to its beginning):
// measured voltage with its setpoint, measured current with its setpoint, the power on the
// readout's colour bands and the board temperature, each over shaded spans where the high
// voltage was on and where the interlock was open, under a title that names the date, the
// controller and the setpoints. Closing it only hides it.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

class QAreaSeries;
class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QScrollBar;
class QValueAxis;
namespace platform {
class FileWorker;
class ReturnLine;
}  // namespace platform
namespace record {
class ChartModel;
}  // namespace record

class ReadingsChart : public QWidget {
    Q_OBJECT
public:
    // The longest span shown at once, and the shortest (a session's first seconds).
    static constexpr double kWindowSeconds = 600;
    static constexpr double kShortestSeconds = 10;
    // The scroll bar's range grows in steps of this many seconds; at its end it follows.
    static constexpr double kScrollStepSeconds = 30;
    // Each trace shows at most two points per bucket of the window (5 s of ten minutes).
    static constexpr int kBuckets = 120;

    ReadingsChart(const record::ChartModel& model, QWidget* parent);
    ~ReadingsChart() override;

    // Brings the traces up to date; follows the newest sample unless scrolled back.
    void Refresh();
    // Saves the four plots as one picture. The picture is taken at once and written on a
    // thread of its own; the line beside the button tells how it went.
    void SaveAsPng(const QString& path);
    // What the line beside the save button says.
    QString SaveState() const;
    // Seconds of the session at the left and the right edge.
    double WindowStart() const { return m_windowStart; }
    double WindowEnd() const { return m_windowEnd; }
    // The line above the plots, which the saved picture carries too.
    QString Title() const;
    // Where the title's text stands, in the coordinates of its line (object "chartTitle").
    QRectF TitleTextRect() const;
    // The session seconds at a point's x in the plots, and the time labels under a plot.
    double SecondsAt(double x) const;
    QStringList TimeLabels(const QString& plot) const;
    QScrollBar* ScrollBar() const { return m_scroll; }
    // A trace or a shaded span by its legend name, in the plot of that title ("Tube voltage",
    // "Emission current", "Power", "Board temperature").
    QLineSeries* Line(const QString& plot, const QString& name) const;
    QAreaSeries* Area(const QString& plot, const QString& name) const;

private:
    struct Plot;
    std::unique_ptr<Plot> MakePlot(const QString& title, const QString& unit, bool powerBands = false);
    std::vector<Plot*> Plots() const;
    void SavePicture();

    const record::ChartModel& m_model;
    QWidget* m_plots = nullptr;
    class TitleLine;
    TitleLine* m_title = nullptr;
    std::unique_ptr<Plot> m_kv;
    std::unique_ptr<Plot> m_ua;
    std::unique_ptr<Plot> m_power;
    std::unique_ptr<Plot> m_temperature;
    QScrollBar* m_scroll = nullptr;
    QLabel* m_saveState = nullptr;
    std::unique_ptr<platform::FileWorker> m_saver;
    std::shared_ptr<platform::ReturnLine> m_saved;
    bool m_saving = false;  // a picture is on its way to its file
    bool m_following = true;
    bool m_refreshing = false;
    double m_windowStart = 0;
    double m_windowEnd = 0;
};
