// The statistics page's figure as data: the four charts built from the page's query results,
// in the dark theme. No Tk and no database here, so that the charts can be checked without a
// display (src/charts draws them).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charts/figure.hpp"
#include "core/queries/statistics_queries.hpp"
#include "utils/random.hpp"

namespace nimbrel::ui::stats_figure {

using statistics_queries::GroupCount;

inline constexpr std::string_view STATUS_PIE_TITLE = "设备状态分布";
inline constexpr std::string_view FAULT_BARS_TITLE = "故障类型统计";
inline constexpr std::string_view HEALTH_LINE_TITLE = "设备健康度趋势（近7天）";
inline constexpr std::string_view HEAL_PIE_TITLE = "自愈成功率统计";

// The health line's value when no average can be read.
inline constexpr double FALLBACK_HEALTH = 85;
// A past day's point lies up to this far from the average, either way.
inline constexpr double HEALTH_OFFSET = 8;
// Fault types with more records than this get a red bar.
inline constexpr std::int64_t RED_BAR_ABOVE = 5;

// The figure's dark styling: backgrounds, frame and tick colours, title font, spacing.
charts::Style style();

// An empty figure in that styling, every area titled and empty.
charts::Figure empty_figure();

// Devices per status: one slice per group in the order given, 在线 fg_green, 离线 #888888,
// 告警 fg_red, 维护中 fg_yellow, any other fg_white; "暂无数据" without groups.
charts::Chart device_status_pie(const std::vector<GroupCount>& groups);

// Fault records per type, in the order given (largest first from the query): red above 5,
// yellow at 5 or below; "暂无故障数据" without groups.
charts::Chart fault_type_bars(const std::vector<GroupCount>& groups);

// The seven local dates from six days ago to today, "%m-%d".
std::vector<std::string> last_seven_days();

// The seven health values: the average (85 when there is none) plus a uniform offset in
// [-8, 8] for each past day, the average itself for today; each clamped to 0..100.
std::array<double, 7> health_values(std::optional<double> average, random::Generator& rng);

// The health line over `days` (from last_seven_days) with `values` (from health_values).
charts::Chart health_trend_line(const std::vector<std::string>& days,
                                const std::array<double, 7>& values);

// Heal logs per result: 成功 fg_green, 失败 fg_red, any other fg_white; "暂无自愈记录"
// without groups.
charts::Chart heal_success_pie(const std::vector<GroupCount>& groups);

// `build()`, or, when it throws, the chart titled `title` with "加载失败: {error}" in fg_red
// in its place.
charts::Chart guarded(std::string_view title, const std::function<charts::Chart()>& build);

}  // namespace nimbrel::ui::stats_figure
