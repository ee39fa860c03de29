// The trend figure without a display: where its lines break (gaps stay gaps, values the
// samples lack are not drawn), and where it puts the plots and the time axis.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "charts/trend_figure.hpp"

namespace nimbrel::charts {
namespace {

// Points every `step` seconds from 0 for each entry of `pattern`: '#' a value, '.' a bucket
// with samples but no value of the metric, ' ' no point at all (no samples).
std::vector<TrendPoint> points(const std::string& pattern, std::int64_t step) {
    std::vector<TrendPoint> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == ' ') continue;
        TrendPoint p{static_cast<std::int64_t>(i) * step, std::nullopt};
        if (pattern[i] == '#') p.value = TrendValue{1, 2, 3};
        out.push_back(p);
    }
    return out;
}

TEST(TrendFigure, LinesBreakAtGapsAndAtMissingValues) {
    struct Case {
        const char* name;
        std::string pattern;
        std::int64_t step;    // between neighbouring points
        std::int64_t bucket;  // the plan's bucket width
        std::vector<charts::Run> runs;
    };
    const Case cases[] = {
        {"steady", "##########", 60, 60, {{0, 10}}},
        {"outage", "####      ####", 60, 60, {{0, 4}, {4, 8}}},
        {"a short hiccup is no gap", "#### #####", 60, 60, {{0, 9}}},
        {"metric missing", "###..###", 60, 60, {{0, 3}, {5, 8}}},
        {"lone point", "###    #    ###", 60, 60, {{0, 3}, {3, 4}, {4, 7}}},
        // Raw samples every 5 s on one-second buckets: the usual step, not the bucket, counts.
        {"samples sparser than buckets", "########", 5, 1, {{0, 8}}},
        {"gap between sparse samples", "####          ####", 5, 1, {{0, 4}, {4, 8}}},
        {"nothing", "", 60, 60, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_runs(points(c.pattern, c.step), c.bucket), c.runs);
    }
}

TEST(TrendFigure, PlotsShareTheTimeAxisAndFillTheHeight) {
    TrendFigure figure;
    figure.from = 1000;
    figure.to = 4600;
    figure.bucket_seconds = 60;
    figure.charts.resize(3);
    figure.charts[0].points = points("#####", 60);
    const int width = 900, height = 600;
    TrendLayout layout = trend_layout(figure, width, height);
    ASSERT_EQ(layout.plots.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(layout.plots[i].x, layout.left);
        EXPECT_EQ(layout.plots[i].w, layout.right - layout.left);
        if (i > 0) {
            EXPECT_GT(layout.plots[i].y, layout.plots[i - 1].y + layout.plots[i - 1].h);
        }
    }
    EXPECT_EQ(layout.axis_y, layout.plots[2].y + layout.plots[2].h);
    EXPECT_LT(layout.axis_y, height);
    EXPECT_DOUBLE_EQ(layout.x_of(1000), layout.left);
    EXPECT_DOUBLE_EQ(layout.x_of(4600), layout.right);
    EXPECT_NEAR(layout.time_at(layout.x_of(2345)), 2345, 1e-6);

    Image image = render_trend(figure, width, height);
    EXPECT_EQ(image.width(), width);
    EXPECT_EQ(image.height(), height);
}

// A band shades its stretch of time through every plot and nothing beside it.
TEST(TrendFigure, ABandShadesItsTimeThroughEveryPlot) {
    TrendFigure figure;
    figure.from = 1000;
    figure.to = 4600;
    figure.bucket_seconds = 60;
    figure.charts.resize(2);
    const int width = 900, height = 600;
    Image plain = render_trend(figure, width, height);
    figure.bands.push_back({2000, 3000, Colour::hex("#ffffff", 0.3), "🛠 机柜断电"});
    figure.bands.push_back({5000, 6000, Colour::hex("#ffffff", 0.3), "out of range"});
    Image banded = render_trend(figure, width, height);
    TrendLayout layout = trend_layout(figure, width, height);
    for (const PlotArea& plot : layout.plots) {
        const int y = static_cast<int>(plot.y + plot.h - 4);
        const int inside = static_cast<int>(layout.x_of(2600));
        const int outside = static_cast<int>(layout.x_of(3800));
        EXPECT_GT(banded.pixel(inside, y).r, plain.pixel(inside, y).r + 0.1);
        EXPECT_EQ(banded.pixel(outside, y), plain.pixel(outside, y));
    }
    // Past the range's end: nothing drawn.
    const int last = static_cast<int>(layout.right) - 2;
    const int y = static_cast<int>(layout.plots[0].y + layout.plots[0].h / 2);
    EXPECT_EQ(banded.pixel(last, y), plain.pixel(last, y));
}

TEST(TrendFigure, ValueRangeCoversPointsInRangeAndReferenceLines) {
    TrendChart chart;
    chart.points = {{0, TrendValue{-50, 0, 500}},  // long before the range: left out
                    {3600, TrendValue{40, 45, 50}},
                    {7200, std::nullopt}};
    chart.references = {{75, {}}};
    auto [lo, hi] = value_range(chart, 3000, 8000, 600);
    EXPECT_LT(lo, 40);
    EXPECT_GT(lo, 35);
    EXPECT_GT(hi, 75);
    EXPECT_LT(hi, 80);
    EXPECT_EQ(value_range(TrendChart{}, 0, 10, 1), std::make_pair(0.0, 1.0));
}

}  // namespace
}  // namespace nimbrel::charts
