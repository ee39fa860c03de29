// Alarm rules against the latest samples, and the query and handling layer over
// fault_records (the alarm list).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;
class OperationLogger;

struct AlarmLevelRank {
    std::string_view level;
    int rank;
};
// Rank of each alarm level (the ranks of FAULT_LEVELS). Nothing orders or filters by it.
inline constexpr std::array<AlarmLevelRank, 3> ALARM_LEVEL_PRIORITY{
    {{"紧急", 3}, {"严重", 2}, {"一般", 1}}};

// One broken rule of one device's latest sample.
struct AlarmEntry {
    std::string rule_name;
    std::string metric;                   // the rule's metric_type
    double current_value = 0.0;           // the sample's value, rounded to 2 decimals
    std::optional<double> threshold_min;  // nothing when the rule has no lower bound
    std::optional<double> threshold_max;  // nothing when the rule has no upper bound
    std::string alarm_level;
    bool is_high = false;  // above the upper bound (false: below the lower bound)
};

// Outcome of check_all.
struct AlarmScanSummary {
    std::int64_t total_devices = 0;
    std::int64_t alarmed_devices = 0;
    std::int64_t total_alarms = 0;
};

// Counts shown on the alarm page.
struct AlarmStatistics {
    std::int64_t today_count = 0;    // created on the current local date
    std::int64_t week_count = 0;     // created on or after the UTC date seven days ago
    std::int64_t pending_count = 0;  // "未处理" or "处理中"
    std::map<std::string, std::int64_t> by_level;  // all records per fault_level
    std::map<std::string, std::int64_t> by_type;   // all records per fault_type
};

// Not a shared instance: each owner constructs its own. An instance (and its rule cache) is
// used by one thread at a time; the database connection underneath is shared and locked.
class AlarmEngine {
  public:
    // Binds to the shared database and logger (may throw when the logger cannot be built).
    AlarmEngine();

    // The enabled rules (alarm_rules rows with is_enabled = 1) in id order. Served from this
    // instance's cache when it holds at least one rule and `force_reload` is false; an empty
    // result is cached too but counts as not loaded. Empty on a database failure.
    Rows load_rules(bool force_reload = false);

    // Drops the rule cache; the next load_rules reads the table.
    void invalidate_cache();

    // The enabled rules broken by the device's latest sample (greatest timestamp), in rule
    // order. Empty without rules, without a sample, or on a database failure.
    std::vector<AlarmEntry> check_device(std::int64_t device_id);

    // The enabled rules broken by `sample` (a monitor_data row, or any row with its metric
    // columns), in rule order. A null or missing metric breaks no rule.
    std::vector<AlarmEntry> check_sample(const Row& sample);

    // Checks every device in "在线" or "告警"; a device with at least one alarm is set to
    // "告警" (updated_at now). Writes no fault record.
    AlarmScanSummary check_all();

    // Fault records joined with their device (device_name, device_type; null for a missing
    // device), newest first, at most `limit`. Empty, missing or "全部" filters impose nothing;
    // dates are "%Y-%m-%d" compared with the date part of created_at; the keyword is a literal
    // part ("%" and "_" are plain characters; ASCII letters in either case) of fault_desc,
    // fault_type or the device's name. Empty on a database failure.
    Rows query_fault_records(const std::optional<std::string>& status = std::nullopt,
                             const std::optional<std::string>& fault_level = std::nullopt,
                             const std::optional<std::string>& device_type = std::nullopt,
                             const std::optional<std::string>& start_date = std::nullopt,
                             const std::optional<std::string>& end_date = std::nullopt,
                             const std::optional<std::string>& keyword = std::nullopt,
                             std::int64_t limit = 500);

    // Sets the record to "已处理" (resolved_at now) whatever its status, and logs it.
    // False, with no log entry, when no such record exists or the update fails.
    bool mark_resolved(std::int64_t fault_id);

    // Same as mark_resolved with "已忽略".
    bool mark_ignored(std::int64_t fault_id);

    // Acknowledges ("认领") an open record ("未处理" or "处理中") not yet acknowledged: the
    // operator, the time and `comment` (trimmed; empty: none) go beside it, its status stays,
    // and the operation log says so. The patrol reminds and escalates it no more. False, with
    // no log entry, for no such record, a closed or already acknowledged one, or a failure.
    bool acknowledge(std::int64_t fault_id, const std::string& comment = {});

    // The alarm page's counts. On a failure, prints a line and returns what was filled.
    AlarmStatistics get_statistics();

    // "全部" followed by the distinct stored fault types in ascending order.
    std::vector<std::string> get_fault_types();

  private:
    // The records `keyword` may be in (search_index::ids_below): those of the search index and
    // those of the devices whose name holds it, when `keyword` can be looked up and they are
    // fewer than search_index::MAX_INDEX_HITS; nothing otherwise.
    std::optional<std::string> _indexed_ids(const std::string& keyword);

    bool _mark(std::int64_t fault_id, std::string_view status, std::string_view log_text,
               std::string_view failure_prefix);

    DatabaseManager& db_;
    OperationLogger& logger_;
    std::optional<Rows> rules_cache_;  // used by the owning thread only
};

// A new AlarmEngine on every call.
AlarmEngine get_alarm_engine();

}  // namespace nimbrel
