/*
 * Turns a device's stored history into what the trend window shows: a figure, a hover text and
 * rows for export. load is the step that queries the database; it gathers points, faults, rule
 * bounds and maintenance spans into one TrendData. build_figure, hover_text and csv_rows then work
 * from that value, so a different range or choice of metrics can be served without another query.
 * Times are whole epoch seconds throughout and become local time only when formatted. A metric's
 * index links the shown flags, the default thresholds, the line colours and each point's values.
 */
#include "ui/windows/trend_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "config.hpp"
#include "core/alerting/maintenance_windows.hpp"
#include "database/db_manager.hpp"
#include "ui/pages/stats_figure.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui::trend_model {
namespace {

using charts::Colour;

// One line colour per metric, in DEFAULT_THRESHOLDS order: none of the reference lines'
// green and red, nor the markers' colours.
constexpr std::array<std::string_view, 7> kLineColours{
    THEME.fg_magenta, THEME.fg_blue, THEME.fg_cyan,   THEME.accent_hover,
    THEME.fg_white,   THEME.fg_magenta, THEME.fg_cyan};

local_time::Clock::time_point at(std::int64_t epoch) {
    return local_time::Clock::time_point(std::chrono::seconds(epoch));
}

// Seconds east of UTC of the local clock at `epoch` (strftime's "%z": "+0800").
std::int64_t utc_offset(std::int64_t epoch) {
    // Anything but a sign and four digits in length counts as no offset. "+0530" gives 5 * 3600 +
    // 30 * 60 = 19800, and "-0330" gives -12600.
    std::string z = local_time::format(at(epoch), "%z");
    if (z.size() != 5) return 0;
    int sign = z[0] == '-' ? -1 : 1;
    int hours = (z[1] - '0') * 10 + (z[2] - '0');
    int minutes = (z[3] - '0') * 10 + (z[4] - '0');
    return sign * (hours * 3600 + minutes * 60);
}

std::string number_text(double value) {
    return fmt::format("{:.1f}", value);
}

}  // namespace

TrendData load(std::int64_t device_id, std::int64_t from, std::int64_t to, int width) {
    DatabaseManager& db = get_db();
    TrendData data;
    data.from = from;
    data.to = to;
    // The width is raised to at least 1, so a window not yet laid out does not ask for a history
    // of zero width.
    data.series = history_queries::query_history(db, device_id, from, to, std::max(width, 1));
    data.faults = trend_queries::device_faults(db, device_id, from, to);
    data.rule_bounds = trend_queries::enabled_rule_bounds(db);
    using std::chrono::seconds;
    using std::chrono::sys_seconds;
    // A window may recur, so each one can add several spans under the same name, one for each
    // occurrence in the range.
    for (const alerting::MaintenanceWindow& window : alerting::windows_of_device(db, device_id)) {
        for (const alerting::Occurrence& o :
             alerting::occurrences(window, sys_seconds(seconds(from)), sys_seconds(seconds(to)))) {
            data.maintenance.push_back({o.start.time_since_epoch().count(),
                                        o.end.time_since_epoch().count(), window.name});
        }
    }
    // The spans were appended window by window, so those of different windows are mixed in time
    // until this sort.
    std::sort(data.maintenance.begin(), data.maintenance.end(),
              [](const MaintenanceSpan& a, const MaintenanceSpan& b) { return a.from < b.from; });
    return data;
}

// at() throws std::out_of_range for an index beyond the threshold table.
std::string metric_title(std::size_t metric) {
    const Threshold& t = DEFAULT_THRESHOLDS.at(metric);
    return fmt::format("{} ({})", t.name, t.unit);
}

Colour maintenance_colour() {
    return Colour::hex(THEME.fg_gray, 0.30);
}

Colour fault_colour(std::string_view level) {
    // As the alarm page colours its rows.
    if (level == "紧急") return Colour::hex(THEME.fg_red);
    if (level == "严重") return Colour::hex(THEME.fg_yellow);
    return Colour::hex(THEME.fg_white);
}

// Uses the same two level names as fault_colour; other levels share the lowest rank, as they share
// the white colour.
int fault_rank(std::string_view level) {
    if (level == "紧急") return 2;
    if (level == "严重") return 1;
    return 0;
}

// Picks the finest step that does not crowd the axis, then places ticks on round local times. With
// a day's range and a width of 800, at most 7 steps may fit: 3 hours gives 8, 6 hours gives 4, so
// the step is 6 hours and the labels are "%H:%M".
std::vector<charts::TimeTick> time_ticks(std::int64_t from, std::int64_t to, int width) {
    static constexpr std::int64_t kSteps[] = {
        60,        120,       300,       600,        900,        1800,       3600,
        2 * 3600,  3 * 3600,  6 * 3600,  12 * 3600,  86400,      2 * 86400,  7 * 86400,
        14 * 86400, 30 * 86400, 61 * 86400, 91 * 86400, 182 * 86400, 365 * 86400};
    // At least one second, so an empty or reversed range still gets a step.
    std::int64_t span = std::max<std::int64_t>(to - from, 1);
    // About one label per 110 pixels, but not fewer than 2 on a narrow chart.
    std::int64_t most = std::max(width / 110, 2);
    // The coarsest step stays in force when even it gives more steps than fit.
    std::int64_t step = kSteps[std::size(kSteps) - 1];
    for (std::int64_t candidate : kSteps) {
        if (span / candidate <= most) {
            step = candidate;
            break;
        }
    }
    // Steps of whole days need no clock time, and gain the year once the range passes 200 days.
    // Shorter steps show the date as well when the range is longer than a day.
    const char* format = step >= 86400   ? (span > 200 * 86400 ? "%Y-%m-%d" : "%m-%d")
                         : span <= 86400 ? "%H:%M"
                                         : "%m-%d %H:%M";
    // Round local times: steps counted from a local midnight (the offset of the range's start).
    std::int64_t offset = utc_offset(from);
    std::int64_t local_from = from + offset;
    // Rounds up to the next multiple of the step in local seconds, then goes back to UTC. With
    // `from` 1000, an offset of 28800 and a step of 21600, local 29800 rounds up to 43200, so the
    // first tick is 14400, which is 12:00 local time.
    std::int64_t first = (local_from / step + (local_from % step != 0 ? 1 : 0)) * step - offset;
    std::vector<charts::TimeTick> ticks;
    for (std::int64_t t = first; t <= to; t += step) {
        ticks.push_back({t, local_time::format(at(t), format)});
    }
    return ticks;
}

charts::TrendFigure build_figure(const TrendData& data, const Shown& shown, std::int64_t from,
                                 std::int64_t to, int width, const std::string& note) {
    charts::TrendFigure figure;
    figure.style = stats_figure::style();
    figure.style.tick_label_size = 8;
    figure.from = from;
    // Keeps the figure's range at least one second long.
    figure.to = std::max(to, from + 1);
    figure.bucket_seconds = data.series.plan.bucket_seconds;
    figure.grid = Colour::hex(THEME.border, 0.55);
    figure.note = note;
    figure.note_colour = Colour::hex(THEME.fg_gray);
    // A note from the caller takes precedence over the prompt to choose a metric, and further down
    // it also suppresses the charts' own no-data notes.
    if (note.empty() && std::none_of(shown.begin(), shown.end(), [](bool b) { return b; })) {
        figure.note = "请至少选择一个指标";
    }
    figure.ticks = time_ticks(figure.from, figure.to, width);
    for (std::size_t m = 0; m < shown.size(); ++m) {
        if (!shown[m]) continue;
        charts::TrendChart chart;
        chart.title = metric_title(m);
        chart.line = Colour::hex(kLineColours[m]);
        chart.band = Colour::hex(kLineColours[m], 0.22);
        const Threshold& normal = DEFAULT_THRESHOLDS[m];
        // Green lines mark the metric's default limits, red ones the bounds of enabled alarm
        // rules.
        for (double bound : {normal.min, normal.max}) {
            chart.references.push_back({bound, Colour::hex(THEME.fg_green, 0.7)});
        }
        for (double bound : data.rule_bounds[m]) {
            chart.references.push_back({bound, Colour::hex(THEME.fg_red, 0.75)});
        }
        chart.points.reserve(data.series.points.size());
        bool any_value = false;
        for (const history_queries::Point& point : data.series.points) {
            // A point without this metric is still added, with no value, so the gap in the data is
            // kept.
            charts::TrendPoint p{point.time, std::nullopt};
            if (const auto& value = point.metrics[m]) {
                p.value = charts::TrendValue{value->min, value->avg, value->max};
                // A bucket that began before the range still reaches into it.
                any_value |= point.time <= figure.to &&
                             point.time + figure.bucket_seconds >= figure.from;
            }
            chart.points.push_back(p);
        }
        if (!any_value && note.empty()) chart.note = std::string(NO_DATA);
        figure.charts.push_back(std::move(chart));
    }
    // Faults and maintenance spans are passed on for the whole loaded range, whichever metrics are
    // shown.
    for (const trend_queries::FaultMark& fault : data.faults) {
        figure.markers.push_back({fault.time, fault_colour(fault.level), fault_rank(fault.level)});
    }
    for (const MaintenanceSpan& span : data.maintenance) {
        figure.bands.push_back({span.from, span.to, maintenance_colour(), "🛠 " + span.name});
    }
    return figure;
}

std::string time_text(std::int64_t epoch) {
    return local_time::format(at(epoch));
}

std::string hover_text(const TrendData& data, const Shown& shown, std::int64_t time,
                       std::int64_t tolerance) {
    std::string out = time_text(time);
    const auto& points = data.series.points;
    // A width below 1 is taken as 1, so a point still matches at its own second.
    std::int64_t bucket = std::max<std::int64_t>(data.series.plan.bucket_seconds, 1);
    // The last point that began at or before `time`, when its bucket holds it.
    auto after = std::upper_bound(points.begin(), points.end(), time,
                                  [](std::int64_t t, const history_queries::Point& p) {
                                      return t < p.time;
                                  });
    const history_queries::Point* point = nullptr;
    if (after != points.begin() && time < std::prev(after)->time + bucket) {
        point = &*std::prev(after);
    }
    for (std::size_t m = 0; m < shown.size(); ++m) {
        if (!shown[m]) continue;
        const Threshold& t = DEFAULT_THRESHOLDS[m];
        std::string value = "—";
        if (point != nullptr && point->metrics[m]) {
            const auto& v = *point->metrics[m];
            // A bucket whose extremes are equal shows one number; otherwise an average of 21.5
            // between 20 and 23 reads "21.5 (20.0–23.0)", followed by the unit.
            value = v.min == v.max ? number_text(v.avg)
                                   : fmt::format("{} ({}–{})", number_text(v.avg),
                                                 number_text(v.min), number_text(v.max));
            value += std::string(t.unit);
        }
        out += fmt::format("\n{}: {}", t.name, value);
    }
    for (const trend_queries::FaultMark& fault : data.faults) {
        // The tolerance is inclusive and works both ways, so a marker can be hit from either side
        // of its exact second.
        if (std::llabs(fault.time - time) > tolerance) continue;
        out += fmt::format("\n[{}] {}: {}", fault.level, fault.type,
                           text::take_code_points(fault.desc, 60));
    }
    for (const MaintenanceSpan& span : data.maintenance) {
        // The end is exclusive: where one window ends as another starts, only the later one is
        // listed.
        if (span.from <= time && time < span.to) out += fmt::format("\n维护窗口: {}", span.name);
    }
    return out;
}

ExportRows csv_rows(const TrendData& data, const Shown& shown, std::int64_t from,
                    std::int64_t to) {
    ExportRows rows;
    std::int64_t bucket = std::max<std::int64_t>(data.series.plan.bucket_seconds, 1);
    for (const history_queries::Point& point : data.series.points) {
        // A bucket that began before `from` is shown where it reaches into the range.
        if (point.time + bucket <= from || point.time > to) continue;
        ExportRow row;
        row.emplace_back("时间", time_text(point.time));
        for (std::size_t m = 0; m < shown.size(); ++m) {
            if (!shown[m]) continue;
            std::string name(DEFAULT_THRESHOLDS[m].name);
            // A missing value still adds its three cells, left empty, so the rows all have the
            // same columns.
            const auto& value = point.metrics[m];
            row.emplace_back(name + "最小", value ? Scalar(value->min) : Scalar());
            row.emplace_back(name + "平均", value ? Scalar(value->avg) : Scalar());
            row.emplace_back(name + "最大", value ? Scalar(value->max) : Scalar());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace nimbrel::ui::trend_model
