// The trend window's data and what it makes of it, without Tk: the ranges it offers, the
// figure it draws (src/charts), the time labels, the hover text and the CSV rows it exports.
// Any thread; one TrendData is not shared between threads without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charts/trend_figure.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/trend_queries.hpp"
#include "utils/excel_helper.hpp"

namespace nimbrel::ui::trend_model {

struct RangeChoice {
    std::string_view label;
    std::int64_t seconds;
};
inline constexpr std::array<RangeChoice, 6> RANGES{{
    {"1小时", 3600},
    {"6小时", 6 * 3600},
    {"24小时", 24 * 3600},
    {"7天", 7 * 86400},
    {"30天", 30 * 86400},
    {"1年", 365 * 86400},
}};

// The shortest range a zoom goes down to, and the longest.
inline constexpr std::int64_t MIN_SPAN = 5 * 60;
inline constexpr std::int64_t MAX_SPAN = 2 * 365 * 86400;

// Which of the seven metrics (DEFAULT_THRESHOLDS order) are shown.
using Shown = std::array<bool, 7>;

// A maintenance window of the device in force over [from, to) (UTC epoch seconds).
struct MaintenanceSpan {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string name;
    bool operator==(const MaintenanceSpan&) const = default;
};

// One query's answer: the device's points over [from, to], its faults there, the rule bounds,
// the maintenance windows reaching into it (by start).
struct TrendData {
    std::int64_t from = 0;
    std::int64_t to = 0;
    history_queries::Series series;
    std::vector<trend_queries::FaultMark> faults;
    std::array<std::vector<double>, 7> rule_bounds;
    std::vector<MaintenanceSpan> maintenance;
};

// The maintenance windows' band on the time line: fg_gray, faint (every line colour is a metric's).
charts::Colour maintenance_colour();

// Reads everything the window shows for `device_id` over [from, to] on a plot `width`
// pixels wide. Any thread.
TrendData load(std::int64_t device_id, std::int64_t from, std::int64_t to, int width);

// "CPU温度 (℃)".
std::string metric_title(std::size_t metric);

// The colour of a fault's marker by its level: 紧急 fg_red, 严重 fg_yellow, others fg_white;
// and its rank, the colour a merged marker takes (紧急 2, 严重 1, others 0).
charts::Colour fault_colour(std::string_view level);
int fault_rank(std::string_view level);

// A chart's note when the metric has no value in the range (no samples, or NULL only).
inline constexpr std::string_view NO_DATA = "暂无数据";

// Time labels for [from, to] on `width` pixels: at round local times (minutes, hours, days),
// about one per 110 pixels, written as much as the span needs ("%H:%M", "%m-%d %H:%M",
// "%m-%d", "%Y-%m-%d").
std::vector<charts::TimeTick> time_ticks(std::int64_t from, std::int64_t to, int width);

// The figure of `data` over [from, to] (the view may have moved since the query) with the
// `shown` metrics, each maintenance window a band labelled "🛠 {name}"; `note` in place of the charts when not empty. "请至少选择一个指标" when none
// is shown; NO_DATA on each chart whose metric has no value reaching into [from, to].
charts::TrendFigure build_figure(const TrendData& data, const Shown& shown, std::int64_t from,
                                 std::int64_t to, int width, const std::string& note = "");

// Local time "%Y-%m-%d %H:%M:%S" of an epoch.
std::string time_text(std::int64_t epoch);

// What the crosshair at `time` says: the time, the shown metrics of the point under it (the
// bucket holding it; "—" where it has none), and the faults within `tolerance` seconds of it
// ("[紧急] 过热: CPU温度过高"), and the maintenance windows in force then ("维护窗口: {name}").
std::string hover_text(const TrendData& data, const Shown& shown, std::int64_t time,
                       std::int64_t tolerance);

// One row per point whose bucket reaches into [from, to]: "时间" (local time of the bucket's
// start), then for each shown metric
// "{name}最小", "{name}平均", "{name}最大" (empty where the point has no value).
ExportRows csv_rows(const TrendData& data, const Shown& shown, std::int64_t from,
                    std::int64_t to);

}  // namespace nimbrel::ui::trend_model
