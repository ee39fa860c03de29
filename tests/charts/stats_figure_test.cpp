// The statistics page's figure built from query results, without a display: slice colours
// and order, bar colours at 5 and 6, the health values, the empty-data and failure texts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"
#include "ui/pages/stats_figure.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui::stats_figure {
namespace {

using charts::Colour;

// Goes through the same parser that the expected slice, bar and note colours are compared by, so
// two colours match only if their parsed forms are equal. It takes theme entries and plain
// literals such as "#888888" alike.
Colour theme(std::string_view colour) {
    return Colour::hex(colour);
}

// The note written in place of a chart, or nullptr when the chart has a body.
const charts::Note* note_of(const charts::Chart& chart) {
    // The pointer points into the chart passed in, so that chart must outlive it; call this on a
    // named chart, not on a temporary whose note is read later.
    return std::get_if<charts::Note>(&chart.body);
}

// The counts add up to 110, so 90 gives 81.8% and 3 gives 2.7%. The rows are deliberately
// unsorted: slices must come out in the order given, not by size or name. A count of zero keeps
// its slice and shows 0.0%, and the last two statuses share the plain foreground colour.
TEST(StatsFigure, StatusPieKeepsTheQueryOrderAndColoursByStatus) {
    charts::Chart chart = device_status_pie(
        {{"告警", 3}, {"在线", 90}, {"离线", 5}, {"维护中", 2}, {"报废", 0}, {"退役", 10}});
    EXPECT_EQ(chart.title, "设备状态分布");
    const auto& pie = std::get<charts::PieChart>(chart.body);
    struct Expected {
        std::string label;
        Colour colour;
        std::string percent;
    };
    const std::vector<Expected> expected{
        {"告警", theme(THEME.fg_red), "2.7%"},   {"在线", theme(THEME.fg_green), "81.8%"},
        {"离线", theme("#888888"), "4.5%"},      {"维护中", theme(THEME.fg_yellow), "1.8%"},
        {"报废", theme(THEME.fg_white), "0.0%"}, {"退役", theme(THEME.fg_white), "9.1%"},
    };
    std::vector<charts::Wedge> wedges = charts::pie_wedges(pie);
    // A fatal check, because the loop below indexes the slices by the length of the expected list.
    ASSERT_EQ(pie.slices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(pie.slices[i].label, expected[i].label);
        EXPECT_EQ(pie.slices[i].colour, expected[i].colour);
        EXPECT_EQ(wedges[i].percent, expected[i].percent);
    }
    EXPECT_EQ(pie.start_angle, 90);
    EXPECT_TRUE(pie.counter_clockwise);
    EXPECT_EQ(pie.text_colour, theme(THEME.fg_white));
    EXPECT_EQ(pie.text_size, 9);
    // The first slice starts straight up; the next one begins where it ends.
    EXPECT_DOUBLE_EQ(wedges[0].start, 90);
    // Compared with a tolerance because the shared edge is a computed angle: 3 of 110 is about 9.8
    // degrees of the circle.
    EXPECT_NEAR(wedges[1].start, wedges[0].end, 1e-9);
}

// A single slice must span the whole 360 degrees; an end angle wrapped back into one turn would
// equal the start and leave nothing to draw.
TEST(StatsFigure, OneStatusIsOneFullSlice) {
    charts::Chart chart = device_status_pie({{"在线", 12}});
    const auto& pie = std::get<charts::PieChart>(chart.body);
    std::vector<charts::Wedge> wedges = charts::pie_wedges(pie);
    ASSERT_EQ(wedges.size(), 1u);
    EXPECT_EQ(wedges[0].percent, "100.0%");
    EXPECT_DOUBLE_EQ(wedges[0].end - wedges[0].start, 360);
}

// Three successes among five records give 60.0%. The skipped record counts in the total and takes
// the plain foreground colour, neither red nor green.
TEST(StatsFigure, HealPieColoursByResult) {
    charts::Chart chart = heal_success_pie({{"失败", 1}, {"成功", 3}, {"跳过", 1}});
    EXPECT_EQ(chart.title, "自愈成功率统计");
    const auto& pie = std::get<charts::PieChart>(chart.body);
    ASSERT_EQ(pie.slices.size(), 3u);
    EXPECT_EQ(pie.slices[0].colour, theme(THEME.fg_red));
    EXPECT_EQ(pie.slices[1].colour, theme(THEME.fg_green));
    EXPECT_EQ(pie.slices[2].colour, theme(THEME.fg_white));
    EXPECT_EQ(charts::pie_wedges(pie)[1].percent, "60.0%");
    EXPECT_EQ(pie.text_size, 10);
}

// The values 6 and 5 sit on either side of the limit: 6 is the smallest whole count that turns
// red, while 5 itself stays yellow.
TEST(StatsFigure, BarsAreRedAboveFiveAndYellowAtFiveOrBelow) {
    charts::Chart chart =
        fault_type_bars({{"CPU过热", 7}, {"内存不足", 6}, {"磁盘空间不足", 5}, {"网络延迟", 1}});
    EXPECT_EQ(chart.title, "故障类型统计");
    const auto& bars = std::get<charts::BarChart>(chart.body);
    std::vector<std::pair<std::string, Colour>> seen;
    // Collecting label and fill in pairs lets one comparison cover the number of bars, their order
    // and their colours.
    for (const charts::Bar& bar : bars.bars) seen.emplace_back(bar.label, bar.fill);
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, Colour>>{{"CPU过热", theme(THEME.fg_red)},
                                                           {"内存不足", theme(THEME.fg_red)},
                                                           {"磁盘空间不足", theme(THEME.fg_yellow)},
                                                           {"网络延迟", theme(THEME.fg_yellow)}}));
    EXPECT_EQ(bars.bars[2].value, 5);
    EXPECT_EQ(bars.edge, theme(THEME.border));
    EXPECT_EQ(bars.y_label, "故障数量");
    EXPECT_EQ(bars.y_label_colour, theme(THEME.fg_gray));
    EXPECT_EQ(bars.label_rotation, 20);
}

TEST(StatsFigure, EmptyDataTexts) {
    struct Case {
        charts::Chart chart;
        std::string title;
        std::string text;
    };
    // Each builder gets an empty result. The title must survive, and each chart has its own
    // wording, so the texts cannot be swapped between charts.
    const std::vector<Case> cases{
        {device_status_pie({}), "设备状态分布", "暂无数据"},
        {fault_type_bars({}), "故障类型统计", "暂无故障数据"},
        {heal_success_pie({}), "自愈成功率统计", "暂无自愈记录"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.chart.title, c.title);
        const charts::Note* note = note_of(c.chart);
        ASSERT_NE(note, nullptr) << c.title;
        EXPECT_EQ(note->text, c.text);
        EXPECT_EQ(note->colour, theme(THEME.fg_gray));
    }
}

TEST(StatsFigure, HealthValuesStayInRangeAndTodayIsTheAverage) {
    struct Case {
        std::optional<double> average;
        double today;
    };
    const std::vector<Case> cases{
        {std::nullopt, 85}, {87.25, 87.25}, {99.5, 99.5}, {2.0, 2.0}, {100.0, 100.0}, {0.0, 0.0},
    };
    // One generator serves all the draws, and its state must move on between calls; the closing
    // inequality would fail if each call started from the same state.
    random::Generator rng(7);
    for (const Case& c : cases) {
        double base = c.average.value_or(85);
        for (int draw = 0; draw < 200; ++draw) {
            std::array<double, 7> values = health_values(c.average, rng);
            EXPECT_EQ(values[6], c.today);
            for (std::size_t day = 0; day < 6; ++day) {
                EXPECT_GE(values[day], std::max(0.0, base - 8)) << day;
                EXPECT_LE(values[day], std::min(100.0, base + 8)) << day;
            }
        }
    }
    // The offsets are drawn anew each time.
    EXPECT_NE(health_values(80.0, rng), health_values(80.0, rng));
}

// Seven days including today means offsets -6 to 0, oldest first. The labels drop the first five
// characters of the date text, which leaves month and day.
TEST(StatsFigure, HealthLineOverTheLastSevenDays) {
    std::vector<std::string> days = last_seven_days();
    ASSERT_EQ(days.size(), 7u);
    EXPECT_EQ(days.back(), local_time::today_text().substr(5));
    EXPECT_EQ(days.front(), local_time::date_from_today(-6).substr(5));
    charts::Chart chart = health_trend_line(days, {80, 81, 82, 83, 84, 85, 86});
    EXPECT_EQ(chart.title, "设备健康度趋势（近7天）");
    const auto& line = std::get<charts::LineChart>(chart.body);
    EXPECT_EQ(line.x_labels, days);
    EXPECT_EQ(line.values, (std::vector<double>{80, 81, 82, 83, 84, 85, 86}));
    EXPECT_EQ(line.y_min, 0);
    EXPECT_EQ(line.y_max, 105);
    EXPECT_EQ(line.y_label, "平均健康度");
    EXPECT_EQ(line.line, theme(THEME.fg_green));
    // The band reuses the line's green at an opacity of 0.15, so a change of the theme's green
    // must reach both.
    EXPECT_EQ(line.band, Colour::hex(THEME.fg_green, 0.15));
    EXPECT_EQ(line.band_depth, 5);
    EXPECT_EQ(line.grid, Colour::hex(THEME.border, 0.2));
}

// A builder that throws must yield a chart, not pass the exception on. The title comes from the
// argument, since the builder returned nothing to take it from, and the exception's text follows
// the fixed prefix.
TEST(StatsFigure, AFailureShowsInItsChartAlone) {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void.
    charts::Chart failed = guarded("故障类型统计", []() -> charts::Chart {
        throw std::runtime_error("no such column: fault_type");
    });
    EXPECT_EQ(failed.title, "故障类型统计");
    ASSERT_NE(note_of(failed), nullptr);
    EXPECT_EQ(note_of(failed)->text, "加载失败: no such column: fault_type");
    EXPECT_EQ(note_of(failed)->colour, theme(THEME.fg_red));

    // A builder that succeeds has its chart handed through with the body intact.
    charts::Chart fine = guarded("设备状态分布", [] { return device_status_pie({{"在线", 1}}); });
    EXPECT_TRUE(std::holds_alternative<charts::PieChart>(fine.body));
}

}  // namespace
}  // namespace nimbrel::ui::stats_figure
