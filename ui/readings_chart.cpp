#include "ui/readings_chart.h"

#include <QAreaSeries>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QFile>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStaticText>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/file_worker.h"
#include "platform/output_file.h"
#include "platform/return_line.h"
#include "record/chart_model.h"
#include "ui/file_chooser.h"
#include "ui/xray_indication.h"

namespace {

const QColor kHvOnShade(255, 80, 40, 60);
const QColor kInterlockShade(90, 90, 200, 70);
// The power readout's colours, faded to stay behind the trace; opaque, since blending whole
// bands on every repaint would cost more than the tick may.
const QColor kGreenBand(205, 255, 205);
const QColor kYellowBand(255, 255, 170);
const QColor kRedBand(255, 205, 205);

// A filled band between two heights over [from, to] spans; the upper edge drops to the lower
// one between spans, so that one series draws them all.
struct Band {
    QLineSeries* upper;
    QLineSeries* lower;
    QAreaSeries* area;
};

Band MakeBand(QChart* chart, const QString& name, const QColor& colour, bool inLegend) {
    Band b{new QLineSeries, new QLineSeries, nullptr};
    b.area = new QAreaSeries(b.upper, b.lower);
    // The area does not own the lines it spans; the chart owns the area.
    b.upper->setParent(b.area);
    b.lower->setParent(b.area);
    b.area->setName(name);
    b.area->setBrush(colour);
    b.area->setPen(Qt::NoPen);
    chart->addSeries(b.area);
    if (!inLegend)
        for (QLegendMarker* m : chart->legend()->markers(b.area))
            m->setVisible(false);
    return b;
}

// Where a moment of the session stands across the plots: 0 at the window's left edge, 1 at
// its right. The axes keep that range for good, so that the window moving on changes only
// the points and the time labels: a new axis range lays the axis out again and sets its
// labels as rich text, which cost several times the tick's budget on each refresh.
struct TimeScale {
    double x0 = 0;    // session seconds at the left edge
    double span = 1;  // seconds across

    double X(double seconds) const { return (seconds - x0) / span; }
    double Seconds(double x) const { return x0 + x * span; }
};

void FillSpans(const Band& band, const std::vector<record::Span>& spans, const TimeScale& scale, double x1,
               double lo, double hi) {
    const double x0 = scale.x0;
    QList<QPointF> upper;
    upper.reserve(static_cast<qsizetype>(spans.size() * 4 + 2));
    upper.append({scale.X(x0), lo});
    for (const record::Span& s : spans) {
        const double from = std::max(s.from, x0);
        const double to = std::min(s.to, x1);
        if (to < from)
            continue;
        upper.append({scale.X(from), lo});
        upper.append({scale.X(from), hi});
        upper.append({scale.X(to), hi});
        upper.append({scale.X(to), lo});
    }
    upper.append({scale.X(x1), lo});
    band.upper->replace(upper);
    band.lower->replace(QList<QPointF>{{scale.X(x0), lo}, {scale.X(x1), lo}});
}

// Room around each plot area: the value labels at the left, the title and the legend above,
// the time labels below, the last time label's overhang at the right.
constexpr qreal kPlotLeft = 56;
constexpr qreal kPlotTop = 66;
constexpr qreal kPlotRight = 32;
constexpr qreal kPlotBottom = 30;
constexpr int kTimeLabels = 6;
constexpr qreal kTimeLabelGap = 4;

// Texts that keep their laid-out form from one paint to the next: the plots are repainted
// whole on every refresh, and laying text out anew for each paint cost a third of the tick.
// The time labels: each centred under its line of the grid.
class TimeLabelRow : public QGraphicsItem {
public:
    TimeLabelRow(QGraphicsItem* parent, const QFont& font, const QBrush& colour)
        : QGraphicsItem(parent), m_font(font), m_colour(colour), m_texts(kTimeLabels) {
        for (QStaticText& t : m_texts)
            t.setTextFormat(Qt::PlainText);
    }

    void SetTexts(const QStringList& texts) {
        bool changed = false;
        for (int i = 0; i < kTimeLabels; ++i)
            if (m_texts[i].text() != texts[i]) {
                m_texts[i].setText(texts[i]);
                m_texts[i].prepare(QTransform(), m_font);
                changed = true;
            }
        if (changed)
            update();
    }

    void Place(const QRectF& plotArea) {
        prepareGeometryChange();
        m_area = plotArea;
    }

    QStringList Texts() const {
        QStringList texts;
        for (const QStaticText& t : m_texts)
            texts.append(t.text());
        return texts;
    }

    QRectF boundingRect() const override {
        const qreal half = QFontMetricsF(m_font).horizontalAdvance(QStringLiteral("00:00:00")) / 2 + 2;
        return QRectF(m_area.left() - half, m_area.bottom(), m_area.width() + 2 * half,
                      kTimeLabelGap + QFontMetricsF(m_font).height() + 2);
    }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setFont(m_font);
        painter->setPen(QPen(m_colour, 1));
        for (int i = 0; i < kTimeLabels; ++i) {
            const qreal at = m_area.left() + m_area.width() * i / (kTimeLabels - 1);
            painter->drawStaticText(
                QPointF(at - m_texts[i].size().width() / 2, m_area.bottom() + kTimeLabelGap), m_texts[i]);
        }
    }

private:
    QFont m_font;
    QBrush m_colour;
    std::vector<QStaticText> m_texts;
    QRectF m_area;
};

// A trace reduced to the lowest and the highest point of each bucket, in time order: a few
// pixels per bucket look the same, no spike is lost, and the chart draws a fraction of the
// points (its cost on every repaint grows with them).
class Envelope {
public:
    Envelope(double x0, double bucketWidth) : m_x0(x0), m_width(bucketWidth) {}

    void Add(double x, double y) {
        const double bucket = std::floor((x - m_x0) / m_width);
        if (m_count == 0 || bucket != m_bucket) {
            Flush();
            m_bucket = bucket;
            m_low = m_high = QPointF(x, y);
            m_count = 1;
            return;
        }
        if (y < m_low.y())
            m_low = QPointF(x, y);
        if (y > m_high.y())
            m_high = QPointF(x, y);
        ++m_count;
    }

    QList<QPointF> Take() {
        Flush();
        return std::move(m_points);
    }

private:
    void Flush() {
        if (m_count == 0)
            return;
        if (m_low == m_high) {
            m_points.append(m_low);
        } else {
            m_points.append(m_low.x() < m_high.x() ? m_low : m_high);
            m_points.append(m_low.x() < m_high.x() ? m_high : m_low);
        }
        m_count = 0;
    }

    double m_x0, m_width;
    double m_bucket = 0;
    int m_count = 0;
    QPointF m_low, m_high;
    QList<QPointF> m_points;
};

// A setpoint as steps: a point where it changes, on both levels, and one at the end.
class Steps {
public:
    void Add(double x, double y) {
        if (m_points.isEmpty()) {
            m_points.append({x, y});
        } else if (y != m_last.y()) {
            m_points.append({x, m_last.y()});
            m_points.append({x, y});
        }
        m_last = {x, y};
    }

    QList<QPointF> Take() {
        if (!m_points.isEmpty() && m_points.back() != m_last)
            m_points.append(m_last);
        return std::move(m_points);
    }

private:
    QPointF m_last;
    QList<QPointF> m_points;
};

// A top for an axis that starts at zero: the largest value with some room, on a round step.
double NiceTop(double largest, double atLeast) {
    const double top = std::max(largest * 1.1, atLeast);
    const double step = std::pow(10.0, std::floor(std::log10(top))) / 2;
    return std::ceil(top / step) * step;
}

// A setpoint as the operator typed it: 30, 12.5, 133.3.
QString SetpointText(float value) {
    QString text = QString::number(static_cast<double>(value), 'f', 1);
    if (text.endsWith(QStringLiteral(".0")))
        text.chop(2);
    return text;
}

// What a picture of the chart must say to be understood on its own: when, which controller,
// at which setpoints (each pair the high voltage was on at within the window, in order).
QString TitleOf(const record::ChartModel& model, size_t from, size_t to, const QDateTime& left,
                const QDateTime& right) {
    const QString date = QStringLiteral("yyyy-MM-dd ");
    const QString time = QStringLiteral("HH:mm:ss");
    QString title = QStringLiteral("%1 to %2")
                        .arg(left.toString(date + time),
                             right.toString(left.date() == right.date() ? time : date + time));
    title += model.serialNumber.empty()
                 ? QStringLiteral(" \u00b7 no controller connected")
                 : QStringLiteral(" \u00b7 serial number %1 \u00b7 model %2")
                       .arg(QString::fromStdString(model.serialNumber), QString::fromStdString(model.model));
    constexpr int kNamed = 4;
    QStringList setpoints;
    int more = 0;
    const record::ChartSample* named = nullptr;
    const auto& samples = model.Samples();
    for (size_t i = from; i < to; ++i) {
        const record::ChartSample& s = samples[i];
        if (!s.hvOn || (named && named->kvSetpoint == s.kvSetpoint && named->uaSetpoint == s.uaSetpoint))
            continue;
        named = &s;
        if (setpoints.size() < kNamed)
            setpoints.append(
                QStringLiteral("%1 kV %2 uA").arg(SetpointText(s.kvSetpoint), SetpointText(s.uaSetpoint)));
        else
            ++more;
    }
    if (setpoints.isEmpty())
        return title + QStringLiteral(" \u00b7 high voltage off");
    title += QStringLiteral(" \u00b7 setpoints ") + setpoints.join(QStringLiteral(", "));
    if (more > 0)
        title += QStringLiteral(" and %1 more").arg(more);
    return title;
}

}  // namespace

// The line over the plots. Its size never follows its text: a new text, which every refresh
// brings, must neither lay the plots out again nor lay the text out more than once.
class ReadingsChart::TitleLine : public QWidget {
public:
    explicit TitleLine(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("chartTitle"));
        QFont bold = font();
        bold.setBold(true);
        setFont(bold);
        m_text.setTextFormat(Qt::PlainText);
        m_text.setTextOption(QTextOption(Qt::AlignHCenter));
        // Room for two lines always: a title wider than the window wraps instead of losing
        // its date at the left and its setpoints at the right, and the plots never move.
        setFixedHeight(2 * fontMetrics().lineSpacing() + 8);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    void SetText(const QString& text) {
        if (text == m_text.text())
            return;
        m_text.setText(text);
        Prepare();
        update();
    }
    QString Text() const { return m_text.text(); }
    // Where the text stands, as painted: inside the line when it shows whole.
    QRectF TextRect() const {
        const QSizeF size = m_text.size();
        return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.setPen(Qt::black);
        painter.setFont(font());
        painter.drawStaticText(TextRect().topLeft(), m_text);
    }
    void resizeEvent(QResizeEvent*) override { Prepare(); }

private:
    // One line where it fits; else wrapped at the width the line has.
    void Prepare() {
        const qreal room = std::max(1, width() - 8);
        m_text.setTextWidth(-1);
        m_text.prepare(QTransform(), font());
        if (m_text.size().width() > room) {
            m_text.setTextWidth(room);
            m_text.prepare(QTransform(), font());
        }
    }

    QStaticText m_text;
};

struct ReadingsChart::Plot {
    QString title;
    QChart* chart;
    QChartView* view;
    QValueAxis* x;  // 0 to 1 across the window (TimeScale)
    QValueAxis* y;
    TimeLabelRow* timeLabels = nullptr;
    Band hvOn;
    Band interlockOpen;
    std::vector<Band> bands;  // the power readout's colours
    std::vector<QLineSeries*> lines;

    QLineSeries* AddLine(const QString& name, const QColor& colour) {
        auto* s = new QLineSeries;
        s->setName(name);
        // Thin solid pens: wide or dashed ones are stroked as outlines, which costs the tick
        // budget many times over on every repaint.
        QPen pen(colour);
        pen.setWidth(1);
        pen.setCosmetic(true);
        s->setPen(pen);
        chart->addSeries(s);
        s->attachAxis(x);
        s->attachAxis(y);
        lines.push_back(s);
        return s;
    }

    void Attach(const Band& b) {
        b.area->attachAxis(x);
        b.area->attachAxis(y);
    }
};

std::unique_ptr<ReadingsChart::Plot> ReadingsChart::MakePlot(const QString& title, const QString& unit,
                                                             bool powerBands) {
    auto p = std::make_unique<Plot>();
    p->title = title;
    p->chart = new QChart;
    p->chart->setTitle(QStringLiteral("%1 (%2)").arg(title, unit));
    p->chart->legend()->setAlignment(Qt::AlignTop);
    // The plot areas are placed by hand, all with the same left and right edges, so that a
    // moment stands at the same place in all four plots whatever their labels' widths.
    QChart* chart = p->chart;
    Plot* plot = p.get();
    connect(chart, &QGraphicsWidget::geometryChanged, this, [chart, plot] {
        const QSizeF size = chart->size();
        chart->setPlotArea(QRectF(kPlotLeft, kPlotTop, size.width() - kPlotLeft - kPlotRight,
                                  size.height() - kPlotTop - kPlotBottom));
        if (plot->timeLabels)
            plot->timeLabels->Place(chart->plotArea());
    });
    p->chart->setMargins(QMargins(4, 0, 4, 0));
    p->x = new QValueAxis;
    p->x->setRange(0, 1);
    p->x->setTickCount(kTimeLabels);
    p->x->setLabelsVisible(false);
    p->y = new QValueAxis;
    p->y->setLabelFormat(QStringLiteral("%.0f"));
    p->chart->addAxis(p->x, Qt::AlignBottom);
    p->chart->addAxis(p->y, Qt::AlignLeft);
    // In the looks the chart's theme gave the axis labels, which it gives as they are added.
    p->timeLabels = new TimeLabelRow(p->chart, p->y->labelsFont(), p->y->labelsBrush());
    // Series draw in the order they were added: the readout's bands lie at the bottom, the
    // translucent spans over them, the traces on top.
    if (powerBands) {
        for (const auto& [name, colour] : {std::pair{QStringLiteral("power low"), kGreenBand},
                                           std::pair{QStringLiteral("near the limit"), kYellowBand},
                                           std::pair{QStringLiteral("at the limit"), kRedBand}}) {
            // In the legend: the colours mean what the power readout's colours mean.
            p->bands.push_back(MakeBand(p->chart, name, colour, true));
            p->Attach(p->bands.back());
        }
    }
    p->hvOn = MakeBand(p->chart, QStringLiteral("high voltage on"), kHvOnShade, true);
    p->interlockOpen = MakeBand(p->chart, QStringLiteral("interlock open"), kInterlockShade, true);
    p->Attach(p->hvOn);
    p->Attach(p->interlockOpen);
    // The view paints the white behind the chart once; the chart need not paint it again.
    p->chart->setBackgroundVisible(false);
    p->chart->setDropShadowEnabled(false);
    p->view = new QChartView(p->chart);
    p->view->setOptimizationFlags(QGraphicsView::DontSavePainterState |
                                  QGraphicsView::DontAdjustForAntialiasing);
    p->view->setBackgroundBrush(Qt::white);
    p->view->setRenderHint(QPainter::Antialiasing, false);
    p->view->setMinimumHeight(150);
    return p;
}

std::vector<ReadingsChart::Plot*> ReadingsChart::Plots() const {
    return {m_kv.get(), m_ua.get(), m_power.get(), m_temperature.get()};
}

// The plots' widgets belong to the window; the structures only point at them.
ReadingsChart::~ReadingsChart() {
    m_saved->Close();
}

ReadingsChart::ReadingsChart(const record::ChartModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_model(model),
      m_saver(std::make_unique<platform::FileWorker>(1)),
      m_saved(platform::ReturnLine::To(this)) {
    setWindowTitle(QStringLiteral("Readings Chart"));
    setObjectName(QStringLiteral("readingsChart"));

    m_plots = new QWidget(this);
    auto* plots = new QVBoxLayout(m_plots);
    plots->setContentsMargins(0, 0, 0, 0);
    plots->setSpacing(0);
    // Over the plots, so that a saved picture says what it shows. Its size never follows its
    // text: a new text must not lay the four plots out again.
    m_title = new TitleLine(m_plots);
    plots->addWidget(m_title);
    m_kv = MakePlot(QStringLiteral("Tube voltage"), QStringLiteral("kV"));
    m_kv->AddLine(QStringLiteral("kV setpoint"), QColor(0, 0, 0));
    m_kv->AddLine(QStringLiteral("kV"), QColor(20, 70, 200));
    m_ua = MakePlot(QStringLiteral("Emission current"), QStringLiteral("uA"));
    m_ua->AddLine(QStringLiteral("uA setpoint"), QColor(0, 0, 0));
    m_ua->AddLine(QStringLiteral("uA"), QColor(0, 130, 60));
    m_power = MakePlot(QStringLiteral("Power"), QStringLiteral("mW"), true);
    m_power->AddLine(QStringLiteral("mW"), QColor(120, 40, 0));
    m_temperature = MakePlot(QStringLiteral("Board temperature"), QStringLiteral("\u00b0C"));
    m_temperature->AddLine(QStringLiteral("\u00b0C"), QColor(160, 0, 120));
    for (Plot* p : Plots())
        plots->addWidget(p->view);

    m_scroll = new QScrollBar(Qt::Horizontal, this);
    m_scroll->setRange(0, 0);
    m_scroll->setPageStep(static_cast<int>(kWindowSeconds));
    m_scroll->setSingleStep(10);
    connect(m_scroll, &QScrollBar::valueChanged, this, [this](int) {
        if (m_refreshing)
            return;
        m_following = m_scroll->value() >= m_scroll->maximum();
        Refresh();
    });

    auto* save = new QPushButton(QStringLiteral("Save as PNG..."), this);
    connect(save, &QPushButton::clicked, this, [this] { SavePicture(); });
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    m_saveState = new QLabel(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_saveState, 1);
    buttons->addWidget(save);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    xray::AddLine(layout, this);
    layout->addWidget(m_plots, 1);
    layout->addWidget(m_scroll);
    layout->addLayout(buttons);
    // Narrower, the time labels under the plots give way to dots: a window placed where room
    // is short had better cover more of the others than show a chart nobody can read.
    const int timeLabel = fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 16;
    const QMargins margins = layout->contentsMargins();
    setMinimumWidth(static_cast<int>(kPlotLeft + kPlotRight) + kTimeLabels * timeLabel + margins.left() +
                    margins.right());
    resize(760, 820);
}

void ReadingsChart::Refresh() {
    const record::ChartModel& model = m_model;
    const auto& samples = model.Samples();
    if (samples.empty())
        return;
    // A session shorter than the window fills the width; a longer one shows its last ten
    // minutes, the newest sample at the right edge, unless scrolled back. The scroll bar's
    // end moves on in steps: a new range repaints it, which costs a good part of a tick.
    const double last = samples.back().seconds;
    const double span = std::clamp(last, kShortestSeconds, kWindowSeconds);
    const double latestStart = std::max(0.0, last - kWindowSeconds);
    const int scrollMax = static_cast<int>(std::ceil(latestStart / kScrollStepSeconds) * kScrollStepSeconds);
    m_refreshing = true;
    if (m_scroll->maximum() != scrollMax)
        m_scroll->setRange(0, scrollMax);
    if (m_following)
        m_scroll->setValue(scrollMax);
    m_refreshing = false;
    m_windowStart = m_following ? latestStart : std::min<double>(m_scroll->value(), latestStart);
    m_windowEnd = m_windowStart + span;
    const double x0 = m_windowStart;
    const double x1 = m_windowEnd;

    // One sample on each side beyond the window, so that the traces run to its edges.
    size_t from = model.FirstAtOrAfter(x0);
    if (from > 0)
        --from;
    const size_t to = std::min(samples.size(), model.FirstAtOrAfter(x1) + 1);
    const double origin = static_cast<double>(m_model.sessionStartMs);
    const TimeScale scale{x0, span};

    const double bucket = 1.0 / kBuckets;
    Envelope kv(0, bucket), ua(0, bucket), power(0, bucket), temperature(0, bucket);
    Steps kvSet, uaSet;
    double kvTop = 0, uaTop = 0, powerTop = 0;
    double tLow = INFINITY, tHigh = -INFINITY;
    for (size_t i = from; i < to; ++i) {
        const record::ChartSample& s = samples[i];
        const double x = scale.X(s.seconds);
        kv.Add(x, s.kv);
        ua.Add(x, s.ua);
        power.Add(x, static_cast<double>(s.powerMw));
        kvSet.Add(x, s.kvSetpoint);
        uaSet.Add(x, s.uaSetpoint);
        if (!std::isnan(s.temperatureC)) {
            temperature.Add(x, s.temperatureC);
            tLow = std::min<double>(tLow, s.temperatureC);
            tHigh = std::max<double>(tHigh, s.temperatureC);
        }
        kvTop = std::max({kvTop, static_cast<double>(s.kv), static_cast<double>(s.kvSetpoint)});
        uaTop = std::max({uaTop, static_cast<double>(s.ua), static_cast<double>(s.uaSetpoint)});
        powerTop = std::max(powerTop, static_cast<double>(s.powerMw));
    }
    m_kv->lines[0]->replace(kvSet.Take());
    m_kv->lines[1]->replace(kv.Take());
    m_ua->lines[0]->replace(uaSet.Take());
    m_ua->lines[1]->replace(ua.Take());
    m_power->lines[0]->replace(power.Take());
    m_temperature->lines[0]->replace(temperature.Take());

    if (tLow > tHigh) {
        tLow = 20;
        tHigh = 30;
    }
    const double tBottom = std::floor(tLow) - 2;
    const double tTop = std::ceil(tHigh) + 2;
    // A new range lays the whole plot out again: only when it really changed.
    auto setY = [](Plot* p, double low, double high) {
        if (p->y->min() == low && p->y->max() == high)
            return;
        p->y->setRange(low, high);
        // Labels on round values: at most six intervals of 1, 2 or 5 times a power of ten.
        const double span = high - low;
        double interval = std::pow(10.0, std::floor(std::log10(span / 6)));
        for (double factor : {1.0, 2.0, 5.0, 10.0})
            if (span / (interval * factor) <= 6) {
                interval *= factor;
                break;
            }
        p->y->setTickType(QValueAxis::TicksDynamic);
        p->y->setTickAnchor(0);
        p->y->setTickInterval(interval);
    };
    setY(m_kv.get(), 0, NiceTop(kvTop, 10));
    setY(m_ua.get(), 0, NiceTop(uaTop, 10));
    const double redLimit = model.redLimitMw;
    setY(m_power.get(), 0, NiceTop(powerTop, redLimit * 1.05));
    setY(m_temperature.get(), tBottom, tTop);

    const std::vector<record::Span> hv = record::SpansWhere(samples, from, to, record::HvOn);
    const std::vector<record::Span> open = record::SpansWhere(samples, from, to, record::InterlockOpen);
    auto timeAt = [origin](double seconds) {
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(origin + seconds * 1000.0)));
    };
    const QDateTime left = timeAt(x0);
    const QDateTime right = timeAt(x1);
    QStringList times;
    for (int i = 0; i < kTimeLabels; ++i)
        times.append(timeAt(scale.Seconds(static_cast<double>(i) / (kTimeLabels - 1)))
                         .toString(QStringLiteral("HH:mm:ss")));
    for (Plot* p : Plots()) {
        const double lo = p->y->min();
        const double hi = p->y->max();
        FillSpans(p->hvOn, hv, scale, x1, lo, hi);
        FillSpans(p->interlockOpen, open, scale, x1, lo, hi);
        p->timeLabels->SetTexts(times);
    }
    const double powerHi = m_power->y->max();
    const double bandEdges[] = {10, static_cast<double>(model.greenLimitMw), redLimit,
                                std::max(powerHi, redLimit)};
    const std::vector<record::Span> whole{{x0, x1}};
    for (size_t b = 0; b < m_power->bands.size(); ++b)
        FillSpans(m_power->bands[b], whole, scale, x1, bandEdges[b], std::min(bandEdges[b + 1], powerHi));

    const QString title = TitleOf(model, from, to, left, right);
    m_title->SetText(title);
}

QString ReadingsChart::Title() const {
    return m_title->Text();
}

QRectF ReadingsChart::TitleTextRect() const {
    return m_title->TextRect();
}

double ReadingsChart::SecondsAt(double x) const {
    return m_windowStart + x * (m_windowEnd - m_windowStart);
}

QStringList ReadingsChart::TimeLabels(const QString& plot) const {
    QStringList texts;
    for (Plot* p : Plots())
        if (p->title == plot)
            texts = p->timeLabels->Texts();
    return texts;
}

void ReadingsChart::SaveAsPng(const QString& path) {
    // One picture at a time: the one before may be stuck on its way to the disk.
    if (m_saving) {
        m_saveState->setText(
            QStringLiteral("Could not save %1 (the picture before is still being written)").arg(path));
        return;
    }
    QImage picture = m_plots->grab().toImage();
    picture.setText(QStringLiteral("Title"), m_title->Text());
    const std::string file = QFile::encodeName(path).toStdString();
    auto write = [picture, file, saved = m_saved, self = this, path] {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        std::string error = "the picture could not be made";
        const bool ok =
            picture.save(&buffer, "PNG") &&
            platform::ReplaceFileContents(file, std::string_view(png.constData(), png.size()), error);
        const QString state =
            ok ? QStringLiteral("Saved %1").arg(path)
               : QStringLiteral("Could not save %1 (%2)").arg(path, QString::fromStdString(error));
        saved->Post([self, state] {
            self->m_saving = false;
            self->m_saveState->setText(state);
        });
    };
    m_saving = m_saver->TryPost(std::move(write));
    m_saveState->setText(QStringLiteral("Saving %1...").arg(path));
}

QString ReadingsChart::SaveState() const {
    return m_saveState->text();
}

void ReadingsChart::SavePicture() {
    QPointer<ReadingsChart> self(this);
    ChooseFile(this, QStringLiteral("Save Readings Chart"), QStringLiteral("PNG images (*.png)"),
               QStringLiteral("png"), [self](const QString& file) {
                   if (!self || file.isEmpty())
                       return;
                   self->SaveAsPng(file);
               });
}

QLineSeries* ReadingsChart::Line(const QString& plot, const QString& name) const {
    for (Plot* p : Plots())
        if (p->title == plot)
            for (QLineSeries* s : p->lines)
                if (s->name() == name)
                    return s;
    return nullptr;
}

QAreaSeries* ReadingsChart::Area(const QString& plot, const QString& name) const {
    for (Plot* p : Plots())
        if (p->title == plot) {
            if (p->hvOn.area->name() == name)
                return p->hvOn.area;
            if (p->interlockOpen.area->name() == name)
                return p->interlockOpen.area;
            for (const Band& b : p->bands)
                if (b.area->name() == name)
                    return b.area;
        }
    return nullptr;
}
