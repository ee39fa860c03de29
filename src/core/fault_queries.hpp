// Read-only queries over the fault records that the pages list and open. Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "database/row.hpp"

namespace nimbrel::fault_queries {

// The newest fault records (by created_at, then id), at most `limit`: id, device_name (null
// when the record has no device), fault_type, fault_level, fault_desc, status, created_at.
// Nothing when the query failed (reported on the console).
std::optional<Rows> recent_faults(int limit);

// One fault record (every column) with its device's name as device_name (null when the
// device is gone); nothing when there is no such record.
std::optional<Row> fault_with_device(std::int64_t fault_id);

}  // namespace nimbrel::fault_queries
