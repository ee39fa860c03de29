/*
 * Empties readings that their metric cannot have and builds the message saying so. Limits are
 * matched to values by position in PLAUSIBLE_RANGES, while the name and unit come from the
 * metric's threshold, or are the column name and nothing when it has none.
 */
#include "core/sources/plausibility.hpp"

#include <fmt/format.h>

#include <cmath>

#include "config.hpp"

namespace nimbrel::sources {

// Values and ranges are paired by index alone, so a column added or moved in only one list must
// stop the build.
static_assert([] {
    for (std::size_t i = 0; i < PLAUSIBLE_RANGES.size(); ++i) {
        if (PLAUSIBLE_RANGES[i].metric != METRIC_COLUMNS[i]) return false;
    }
    return PLAUSIBLE_RANGES.size() == METRIC_COLUMNS.size();
}());

std::string drop_implausible(MetricValues& values) {
    std::string reason;
    for (std::size_t i = 0; i < values.size() && i < PLAUSIBLE_RANGES.size(); ++i) {
        std::optional<double>& value = values[i];
        const PlausibleRange& range = PLAUSIBLE_RANGES[i];
        // The finite test is needed for clarity of the rule, and an empty value passes because
        // there is nothing to judge.
        if (!value || (std::isfinite(*value) && *value >= range.low && *value <= range.high)) {
            continue;
        }
        const Threshold* threshold = find_threshold(range.metric);
        std::string_view name = threshold != nullptr ? threshold->name : range.metric;
        std::string_view unit = threshold != nullptr ? threshold->unit : "";
        if (!reason.empty()) reason += "；";
        reason += fmt::format("{}的读数 {}{} 不可能（应在 {} ~ {}{}），已存为空", name, *value,
                              unit, range.low, range.high, unit);
        value.reset();
    }
    return reason;
}

}  // namespace nimbrel::sources
