// What the trend window shows beside a device's history (core/history/history_queries.hpp): the
// device's name, its fault records in the range, and the bounds of the enabled alarm rules.
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::trend_queries {

// Most fault records one range shows; the newest are kept.
inline constexpr int MAX_FAULTS = 500;

// The device's name; nothing when it does not exist or the query failed.
std::optional<std::string> device_name(DatabaseManager& db, std::int64_t device_id);

struct FaultMark {
    std::int64_t id = 0;
    std::int64_t time = 0;  // created_at as UTC epoch seconds
    std::string level;      // 一般, 严重, 紧急
    std::string type;
    std::string desc;
};

// The device's fault records created within [from, to] (UTC epoch seconds; created_at is
// local time), oldest first, at most MAX_FAULTS (the newest). Records whose time cannot be
// read are left out. Empty on failure (the console says why).
std::vector<FaultMark> device_faults(DatabaseManager& db, std::int64_t device_id,
                                     std::int64_t from, std::int64_t to);

// The lower and upper bounds of the enabled alarm rules, per metric in monitor_data column
// order (DEFAULT_THRESHOLDS order), each value once, ascending. Empty on failure.
std::array<std::vector<double>, 7> enabled_rule_bounds(DatabaseManager& db);

}  // namespace nimbrel::trend_queries
