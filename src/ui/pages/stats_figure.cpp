/*
 * Turns query results into chart descriptions without drawing them. Each builder takes plain data
 * and returns a titled chart, or a grey note when there are no groups to show. The statistics page
 * starts from empty_figure and then replaces the charts one by one, running each query and builder
 * inside guarded, so one failing query spoils only its own area.
 */
#include "ui/pages/stats_figure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "config.hpp"
#include "core/model/device_status.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui::stats_figure {
namespace {

using charts::Colour;

// An alpha below 1 makes the colour translucent, as for the band and grid of the health line.
Colour theme(std::string_view colour, double alpha = 1.0) {
    return Colour::hex(colour, alpha);
}

// The text written in place of a chart without data.
charts::Chart note(std::string_view title, std::string_view text) {
    return {std::string(title), charts::Note{std::string(text), theme(THEME.fg_gray)}};
}

// Slices keep the order of `groups`, and colour_of is asked once per group with its name. Both
// callers deal with an empty list beforehand.
charts::PieChart pie(const std::vector<GroupCount>& groups, double text_size,
                     const std::function<Colour(const std::string&)>& colour_of) {
    charts::PieChart chart;
    for (const GroupCount& group : groups) {
        chart.slices.push_back(
            {group.name, static_cast<double>(group.count), colour_of(group.name)});
    }
    chart.start_angle = 90;
    chart.counter_clockwise = true;
    chart.text_colour = theme(THEME.fg_white);
    chart.text_size = text_size;
    chart.edge = theme(THEME.bg_medium);
    return chart;
}

}  // namespace

charts::Style style() {
    charts::Style s;
    s.figure_background = theme(THEME.bg_dark);
    s.plot_background = theme(THEME.bg_medium);
    s.frame = theme(THEME.border);
    s.tick = theme(THEME.fg_gray);
    s.title = theme(THEME.fg_white);
    s.title_size = 12;
    s.title_bold = true;
    s.outer_margin = 3.0;
    s.row_gap = 5.0;
    s.column_gap = 3.0;
    return s;
}

charts::Figure empty_figure() {
    charts::Figure figure;
    figure.style = style();
    // The page replaces these by index (0 status, 1 faults, 2 health, 3 heals), so the order here
    // must stay in step with it.
    figure.charts = {note(STATUS_PIE_TITLE, ""), note(FAULT_BARS_TITLE, ""),
                     note(HEALTH_LINE_TITLE, ""), note(HEAL_PIE_TITLE, "")};
    return figure;
}

charts::Chart device_status_pie(const std::vector<GroupCount>& groups) {
    if (groups.empty()) return note(STATUS_PIE_TITLE, "暂无数据");
    return {std::string(STATUS_PIE_TITLE), pie(groups, 9, [](const std::string& status) {
                if (status == device_status::ONLINE) return theme(THEME.fg_green);
                if (status == device_status::OFFLINE) return theme("#888888");
                if (status == device_status::ALARM) return theme(THEME.fg_red);
                if (status == device_status::MAINTENANCE) return theme(THEME.fg_yellow);
                // A status outside the four known ones still gets its slice, in white, so the pie
                // accounts for every group.
                return theme(THEME.fg_white);
            })};
}

charts::Chart fault_type_bars(const std::vector<GroupCount>& groups) {
    if (groups.empty()) return note(FAULT_BARS_TITLE, "暂无故障数据");
    charts::BarChart chart;
    for (const GroupCount& group : groups) {
        // The limit itself is still yellow: 5 records give a yellow bar, 6 a red one.
        chart.bars.push_back({group.name, static_cast<double>(group.count),
                              theme(group.count > RED_BAR_ABOVE ? THEME.fg_red : THEME.fg_yellow)});
    }
    chart.edge = theme(THEME.border);
    chart.value_colour = theme(THEME.fg_white);
    chart.value_size = 9;
    chart.value_bold = true;
    chart.y_label = "故障数量";
    chart.y_label_colour = theme(THEME.fg_gray);
    chart.label_rotation = 20;
    return {std::string(FAULT_BARS_TITLE), chart};
}

std::vector<std::string> last_seven_days() {
    std::vector<std::string> days;
    // Counts down from 6 to 0, so the oldest day comes first and today last, the same order as
    // health_values.
    for (int back = 6; back >= 0; --back) {
        // "%Y-%m-%d" → "%m-%d"
        days.push_back(local_time::date_from_today(-back).substr(5));
    }
    return days;
}

// Only today's point is the measured average; the six before it are random offsets around it,
// drawn anew on each call, so they change between refreshes even when the average does not.
std::array<double, 7> health_values(std::optional<double> average, random::Generator& rng) {
    // The fallback replaces a missing average only; a real average of 0 stays 0.
    double base = average.value_or(FALLBACK_HEALTH);
    std::array<double, 7> values{};
    for (std::size_t day = 0; day < 6; ++day) {
        values[day] = base + random::uniform_real(rng, -HEALTH_OFFSET, HEALTH_OFFSET);
    }
    values[6] = base;
    // Offsets can leave the scale: an average of 96 with an offset of +7 gives 103, which is cut
    // to 100. Today's value passes through the same limit.
    for (double& value : values) value = std::clamp(value, 0.0, 100.0);
    return values;
}

charts::Chart health_trend_line(const std::vector<std::string>& days,
                                const std::array<double, 7>& values) {
    charts::LineChart chart;
    // Labels and values are paired by position, so `days` should hold seven entries, oldest first.
    chart.x_labels = days;
    chart.values.assign(values.begin(), values.end());
    chart.y_min = 0;
    // Values end at 100, so the extra 5 keeps a point at full health off the upper edge of the
    // plot.
    chart.y_max = 105;
    chart.y_label = "平均健康度";
    chart.y_label_colour = theme(THEME.fg_gray);
    chart.line = theme(THEME.fg_green);
    chart.line_width = 2;
    chart.marker_size = 6;
    chart.marker_fill = theme(THEME.fg_white);
    chart.band = theme(THEME.fg_green, 0.15);
    chart.band_depth = 5;
    chart.value_colour = theme(THEME.fg_white);
    chart.value_size = 8;
    chart.value_offset = 10;
    chart.grid = theme(THEME.border, 0.2);
    return {std::string(HEALTH_LINE_TITLE), chart};
}

charts::Chart heal_success_pie(const std::vector<GroupCount>& groups) {
    if (groups.empty()) return note(HEAL_PIE_TITLE, "暂无自愈记录");
    // The result text must match exactly; anything but these two words becomes a white slice.
    return {std::string(HEAL_PIE_TITLE), pie(groups, 10, [](const std::string& result) {
                if (result == "成功") return theme(THEME.fg_green);
                if (result == "失败") return theme(THEME.fg_red);
                return theme(THEME.fg_white);
            })};
}

charts::Chart guarded(std::string_view title, const std::function<charts::Chart()>& build) {
    try {
        // The query has to run inside `build`: one made before the call would throw past this
        // handler. Only exceptions derived from std::exception become a note, others pass through.
        return build();
    } catch (const std::exception& e) {
        return {std::string(title),
                charts::Note{fmt::format("加载失败: {}", e.what()), theme(THEME.fg_red)}};
    }
}

}  // namespace nimbrel::ui::stats_figure
