// Read-only queries over the fault records that the alarm page shows beside the alarm engine's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/row.hpp"

namespace nimbrel::alarm_queries {

// One fault record with every column and `device_name`, the name of its device (null when the
// device no longer exists).
inline constexpr std::string_view FAULT_DETAIL_SQL =
    "SELECT f.*, d.name AS device_name "
    "FROM fault_records AS f LEFT JOIN devices AS d ON d.id = f.device_id "
    "WHERE f.id = ?";

// The record `fault_id` as FAULT_DETAIL_SQL reads it; nothing when there is no such record or
// the query failed (reported on the console). Any thread.
std::optional<Row> get_fault_detail(std::int64_t fault_id);

}  // namespace nimbrel::alarm_queries
