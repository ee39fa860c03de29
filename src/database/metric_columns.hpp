// The seven metric columns of monitor_data, in their order: the one list that the roll-up
// tables, the statements over samples, the sources and the sample type (core/model/sample.hpp)
// are made from. The table itself is created by its fixed text (init_db.hpp), which a backup
// check compares as it stands; a test holds the two together.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::array<std::string_view, 7> METRIC_COLUMNS{
    "cpu_temp",      "memory_usage", "disk_usage",   "network_latency",
    "power_voltage", "room_temp",    "room_humidity"};
inline constexpr std::size_t METRIC_COUNT = METRIC_COLUMNS.size();

// The column's index in METRIC_COLUMNS, or METRIC_COUNT when it is none of them.
constexpr std::size_t metric_index(std::string_view column) {
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        if (METRIC_COLUMNS[i] == column) return i;
    }
    return METRIC_COUNT;
}

// "cpu_temp, memory_usage, …, room_humidity".
const std::string& metric_column_list();

// The insert of one sample: the device id, the seven metrics, the timestamp, all bound.
const std::string& insert_sample_statement();

}  // namespace nimbrel
