// Read-only queries over the fault records that the pages list and open. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/row.hpp"

namespace nimbrel::fault_queries {

// The newest fault records (by created_at, then id), at most `limit`: id, device_name (null
// when the record has no device), fault_type, fault_level, fault_desc, status, created_at.
// Nothing when the query failed (reported on the console).
std::optional<Rows> recent_faults(int limit);

// One fault record with every column and `device_name`, the name of its device (null when the
// device no longer exists).
inline constexpr std::string_view FAULT_DETAIL_SQL =
    "SELECT f.*, d.name AS device_name "
    "FROM fault_records AS f LEFT JOIN devices AS d ON d.id = f.device_id "
    "WHERE f.id = ?";

// The record `fault_id` as FAULT_DETAIL_SQL reads it; nothing when there is no such record or
// the query failed (reported on the console).
std::optional<Row> fault_with_device(std::int64_t fault_id);

}  // namespace nimbrel::fault_queries
