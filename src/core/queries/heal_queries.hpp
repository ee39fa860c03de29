// Read-only queries behind the heal centre: the latest heal log entries and the faults that
// are still open. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/row.hpp"

namespace nimbrel::heal_queries {

// The statement of recent_heal_logs (tests read its plan): binds the limit.
extern const std::string_view RECENT_HEAL_LOGS_SQL;

// The newest heal_logs rows (by created_at, then id), at most `limit`: id, device_id,
// fault_id, heal_action, heal_result, detail, created_at and device_name (null when the
// device is gone). Nothing when the query failed (reported on the console).
std::optional<Rows> recent_heal_logs(int limit);

// The newest open faults and whether older ones were left out.
struct OpenFaults {
    Rows rows;
    bool more = false;
};

// The newest `limit` fault records that are neither "已处理" nor "已忽略" (by created_at, then
// id): id, fault_type, fault_desc, created_at and device_name (null when the device is gone);
// `more` when further open records exist. Its cost follows the number of distinct statuses
// and `limit`, not the table: one seek per status through idx_fault_records_status, then the
// newest `limit` + 1 of each open status from the same index. Nothing when a query failed.
std::optional<OpenFaults> open_faults(std::size_t limit);

// The statement open_faults runs for `statuses` open status values (tests read its plan):
// binds each status and the per-status limit in turn, then the overall limit.
std::string open_faults_sql(std::size_t statuses);

// One record as the fault choices show it: id, fault_type, status and device_name (null when
// the device is gone). An empty list when there is no such record; nothing on failure.
std::optional<Rows> fault_choice(std::int64_t fault_id);

// The fault type of one record; nothing when there is no such record (or on failure).
std::optional<std::string> fault_type_of(std::int64_t fault_id);

}  // namespace nimbrel::heal_queries
