// Read-only counts over devices, fault records and heal logs that the statistics page charts.
//
// The three counts read the kept counts of row_counts (migrations.hpp), whose cost follows the
// number of groups, not of rows; on a file of schema version 0 (only between restoring an old
// backup and the restart that migrates it) they count the rows as the *_SQL statements say.
// Either way the result is the same.
//
// Each function runs one statement through get_db(). A database failure has been reported on
// the console by the database manager and reads as no data (an empty list, or nothing), as
// the page shows it. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::statistics_queries {

// One group of a count: the grouping value ("在线", "CPU过热", "成功") and its rows.
struct GroupCount {
    std::string name;
    std::int64_t count = 0;
    bool operator==(const GroupCount&) const = default;
};

// The counts as grouped counts over the rows: the definition the kept counts must equal.
inline constexpr std::string_view DEVICES_BY_STATUS_SQL =
    "SELECT status, COUNT(*) AS count FROM devices GROUP BY status";
// Largest first; ties in the order the grouping gives them.
inline constexpr std::string_view FAULTS_BY_TYPE_SQL =
    "SELECT fault_type, COUNT(*) AS count FROM fault_records GROUP BY fault_type "
    "ORDER BY count DESC";
inline constexpr std::string_view AVERAGE_HEALTH_SQL =
    "SELECT AVG(health_score) AS avg_health FROM devices";
inline constexpr std::string_view HEALS_BY_RESULT_SQL =
    "SELECT heal_result, COUNT(*) AS count FROM heal_logs GROUP BY heal_result";

// Devices per status, one group per distinct status.
std::vector<GroupCount> count_devices_by_status();
// Fault records per fault type, largest count first.
std::vector<GroupCount> count_faults_by_type();
// The average health_score over every device; nothing when there is no device (or no score,
// or the read failed).
std::optional<double> average_health_score();
// Heal logs per heal result.
std::vector<GroupCount> count_heals_by_result();

}  // namespace nimbrel::statistics_queries
