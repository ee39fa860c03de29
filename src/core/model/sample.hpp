// One device's sample of a cycle: what the sources return, the store inserts and the roll-ups
// and the patrol take in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "database/metric_columns.hpp"

namespace nimbrel {

// The seven metrics in METRIC_COLUMNS order; empty: the source has no such metric (NULL).
using MetricValues = std::array<std::optional<double>, METRIC_COUNT>;

struct Sample {
    std::int64_t device_id = 0;
    MetricValues values{};
};

}  // namespace nimbrel
