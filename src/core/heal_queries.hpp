// Read-only queries behind the heal centre: the latest heal log entries and the faults that
// are still open. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/row.hpp"

namespace nimbrel::heal_queries {

// The newest heal_logs rows (by created_at, then id), at most `limit`: id, device_id,
// fault_id, heal_action, heal_result, detail, created_at and device_name (null when the
// device is gone). Nothing when the query failed (reported on the console).
std::optional<Rows> recent_heal_logs(int limit);

// Every fault record that is neither "已处理" nor "已忽略", newest first: id, fault_type,
// fault_desc and device_name (null when the device is gone). Nothing when the query failed.
std::optional<Rows> open_faults();

// The fault type of one record; nothing when there is no such record (or on failure).
std::optional<std::string> fault_type_of(std::int64_t fault_id);

}  // namespace nimbrel::heal_queries
