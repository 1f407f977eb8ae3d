#include <gtest/gtest.h>

#include <QApplication>
#include <QAreaSeries>
#include <QChart>
#include <QDateTime>
#include <QImage>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>

#include <sys/stat.h>

#include "platform/file_worker.h"
#include "platform/output_file.h"
#include "tests/record/record_fixture.h"
#include "ui/readings_chart.h"

namespace {

using ChartTest = RecordTest;

// The x positions (session seconds) where a shaded span's upper edge stands at its top.
std::vector<double> ShadedSeconds(const ReadingsChart* chart, QAreaSeries* area) {
    std::vector<double> xs;
    double highest = -1e300;
    for (const QPointF& p : area->upperSeries()->points())
        highest = std::max(highest, p.y());
    for (const QPointF& p : area->upperSeries()->points())
        if (p.y() == highest && highest > area->lowerSeries()->points().front().y())
            xs.push_back(chart->SecondsAt(p.x()));
    return xs;
}

TEST_F(ChartTest, ShowsTheSessionsTracesAndSpansLiveAndSavesThemAsPng) {
    ConnectReady();  // ticks before the chart opens are in it too
    SetEdits("30", "100");
    Dlg().OnHvOn();
    Tick(3);
    Dlg().SendSysCommand(IDM_READINGS_CHART);
    ReadingsChart* chart = Keeper().Chart();
    ASSERT_NE(chart, nullptr);
    EXPECT_TRUE(chart->isVisible());
    EXPECT_FALSE(chart->isModal());
    const auto& samples = Keeper().Model().Samples();
    auto newestShown = [&] {
        return chart->SecondsAt(chart->Line("Tube voltage", "kV")->points().back().x());
    };
    EXPECT_DOUBLE_EQ(newestShown(), samples.back().seconds);

    // Live: a change shows with its tick; the traces alone catch up every other second.
    ravlen_sim_set_interlock(0, 0);
    Tick();
    EXPECT_DOUBLE_EQ(newestShown(), samples.back().seconds);
    const double opened = samples.back().seconds;
    Tick();
    EXPECT_DOUBLE_EQ(newestShown(), opened);
    Tick();
    EXPECT_DOUBLE_EQ(newestShown(), samples.back().seconds);
    EXPECT_EQ(chart->Line("Tube voltage", "kV")->points().back().y(), samples.back().kv);
    // The setpoint as a step line: it rose to 30 at HV ON and dropped at the interlock.
    const auto set = chart->Line("Tube voltage", "kV setpoint")->points();
    EXPECT_TRUE(std::any_of(set.begin(), set.end(), [](const QPointF& p) { return p.y() == 30.0; }));
    EXPECT_EQ(set.back().y(), 0.0);

    auto firstWhere = [&](auto holds) {
        return std::find_if(samples.begin(), samples.end(), holds)->seconds;
    };
    const double hvFrom = firstWhere([](const record::ChartSample& s) { return s.hvOn; });
    const double openFrom = firstWhere([](const record::ChartSample& s) { return !s.interlockClosed; });
    for (const char* plot : {"Tube voltage", "Emission current", "Power", "Board temperature"}) {
        SCOPED_TRACE(plot);
        const auto hv = ShadedSeconds(chart, chart->Area(plot, "high voltage on"));
        ASSERT_EQ(hv.size(), 2u);
        EXPECT_DOUBLE_EQ(hv[0], hvFrom);
        EXPECT_DOUBLE_EQ(hv[1], openFrom)
            << "the high voltage went off in the tick that saw the interlock open";
        const auto open = ShadedSeconds(chart, chart->Area(plot, "interlock open"));
        ASSERT_EQ(open.size(), 2u);
        EXPECT_DOUBLE_EQ(open[0], openFrom);
        EXPECT_DOUBLE_EQ(open[1], samples.back().seconds);
    }
    // The power readout's colours say in the legend what they mean.
    for (const char* band : {"power low", "near the limit", "at the limit"}) {
        QAreaSeries* area = chart->Area("Power", band);
        ASSERT_NE(area, nullptr) << band;
        const QList<QLegendMarker*> markers = area->chart()->legend()->markers(area);
        ASSERT_EQ(markers.size(), 1) << band;
        EXPECT_TRUE(markers[0]->isVisible()) << band;
    }

    // A picture of it says on its own when it was taken, of which controller, at what.
    EXPECT_TRUE(std::regex_match(
        chart->Title().toStdString(),
        std::regex("2026-03-09 \\d\\d:\\d\\d:\\d\\d to \\d\\d:\\d\\d:\\d\\d \u00b7 "
                   "serial number 00012345 \u00b7 model Ravlen \u00b7 setpoints 30 kV 100 uA")))
        << chart->Title().toStdString();
    // The title whole, from the narrowest the chart allows to a wide window.
    const QWidget* titleLine = chart->findChild<QWidget*>(QStringLiteral("chartTitle"));
    ASSERT_NE(titleLine, nullptr);
    for (int width : {chart->minimumWidth(), chart->minimumWidth() + 150, 1400}) {
        chart->resize(width, chart->height());
        QApplication::processEvents();
        SCOPED_TRACE("chart " + std::to_string(chart->width()) + " px wide");
        EXPECT_TRUE(QRectF(titleLine->rect()).contains(chart->TitleTextRect()))
            << "title at " << chart->TitleTextRect().x() << " width " << chart->TitleTextRect().width()
            << " in a line " << titleLine->width() << " wide";
    }
    chart->SaveAsPng("chart.png");
    Settle();
    EXPECT_EQ(chart->SaveState(), "Saved chart.png");
    QImage picture("chart.png");
    EXPECT_FALSE(picture.isNull());
    EXPECT_GT(picture.width(), 300);
    EXPECT_EQ(picture.text(QStringLiteral("Title")), chart->Title());

    // Closed, it only hides; the ticks and the model go on.
    chart->close();
    EXPECT_FALSE(chart->isVisible());
    const size_t before = samples.size();
    Tick();
    EXPECT_EQ(samples.size(), before + 1);
    EXPECT_TRUE(Dlg().IsTimerRunning(1));
}

// The picture is written on a thread of its own, into a regular file only; one stuck on its
// way to the disk holds up neither the window nor the next tick.
TEST_F(ChartTest, SavesThePictureOffTheWindowsThreadAndOnlyIntoARegularFile) {
    ConnectReady();
    Dlg().SendSysCommand(IDM_READINGS_CHART);
    ReadingsChart* chart = Keeper().Chart();
    ASSERT_EQ(mkfifo("pipe.png", 0644), 0);
    chart->SaveAsPng("pipe.png");
    Settle();
    EXPECT_EQ(chart->SaveState(), "Could not save pipe.png (it is a named pipe, not a regular file)");

    platform::HoldFileSystemForTests(true);
    chart->SaveAsPng("first.png");
    EXPECT_EQ(chart->SaveState(), "Saving first.png...");
    chart->SaveAsPng("second.png");
    EXPECT_EQ(chart->SaveState(), "Could not save second.png (the picture before is still being written)");
    Tick();
    EXPECT_TRUE(Dlg().IsTimerRunning(1));
    platform::HoldFileSystemForTests(false);
    Settle();
    EXPECT_EQ(chart->SaveState(), "Saved first.png");
    EXPECT_FALSE(QImage("first.png").isNull());
    EXPECT_FALSE(std::filesystem::exists("second.png"));
}

// A short session fills the width; a long one shows its last ten minutes with the newest
// reading at the right edge, unless the operator scrolled back.
TEST_F(ChartTest, ShowsTheSessionAsFarAsItCameThenTenMinutesUpToTheNewest) {
    ConnectReady();
    Tick(60);
    Dlg().SendSysCommand(IDM_READINGS_CHART);
    ReadingsChart* chart = Keeper().Chart();
    const auto& samples = Keeper().Model().Samples();
    const int64_t origin = Keeper().Model().sessionStartMs;
    auto newest = [&] { return samples.back().seconds; };
    // The labels under the plots: the clock times at the grid's six lines.
    auto timeLabelsFit = [&] {
        const QStringList labels = chart->TimeLabels("Board temperature");
        const double from = chart->WindowStart(), to = chart->WindowEnd();
        bool fit = labels.size() == 6;
        for (int i = 0; fit && i < 6; ++i) {
            const double seconds = from + (to - from) * i / 5;
            fit = labels[i] == QDateTime::fromMSecsSinceEpoch(std::llround(origin + seconds * 1000))
                                   .toString(QStringLiteral("HH:mm:ss"));
        }
        return fit && chart->TimeLabels("Tube voltage") == labels;
    };
    ASSERT_GT(newest(), 60);
    ASSERT_LT(newest(), ReadingsChart::kWindowSeconds);
    EXPECT_EQ(chart->WindowStart(), 0.0);
    EXPECT_EQ(chart->WindowEnd(), newest());
    EXPECT_TRUE(timeLabelsFit()) << chart->TimeLabels("Board temperature").join(' ').toStdString();
    const auto kv = chart->Line("Tube voltage", "kV")->points();
    EXPECT_EQ(kv.front().x(), 0.0);
    EXPECT_DOUBLE_EQ(kv.back().x(), 1.0) << "the trace runs across the whole width";
    EXPECT_EQ(chart->ScrollBar()->maximum(), 0);
    EXPECT_NE(chart->Title().indexOf(QStringLiteral("high voltage off")), -1) << chart->Title().toStdString();

    // The traces move on every other second: the right edge is the newest reading they show,
    // at most a tick behind the newest of all.
    auto followsTheNewest = [&] {
        const double shown = chart->SecondsAt(chart->Line("Tube voltage", "kV")->points().back().x());
        return std::abs(chart->WindowEnd() - shown) < 1e-6 && newest() - shown <= 1.0 &&
               chart->WindowEnd() - chart->WindowStart() == ReadingsChart::kWindowSeconds && timeLabelsFit();
    };
    for (int tick = 0; tick < 4; ++tick) {
        Tick(tick == 0 ? 1200 : 1);
        EXPECT_TRUE(followsTheNewest()) << "after tick " << tick << ", newest " << newest();
    }

    chart->ScrollBar()->setValue(0);
    EXPECT_EQ(chart->WindowStart(), 0.0);
    EXPECT_EQ(chart->WindowEnd(), ReadingsChart::kWindowSeconds);
    Tick(5);
    EXPECT_EQ(chart->WindowStart(), 0.0) << "a look back stays put while ticks arrive";
    chart->ScrollBar()->setValue(chart->ScrollBar()->maximum());
    EXPECT_TRUE(followsTheNewest());
    Tick(2);
    EXPECT_TRUE(followsTheNewest());
}

}  // namespace
