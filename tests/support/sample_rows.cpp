#include "support/sample_rows.hpp"

#include "database/db_manager.hpp"

namespace nimbrel::testing {

void insert_sample(std::int64_t device_id, const SampleValues& v) {
    get_db().execute(
        "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
        "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {device_id, v.cpu_temp, v.memory_usage, v.disk_usage, v.network_latency,
         v.power_voltage, v.room_temp, v.room_humidity, v.timestamp});
}

}  // namespace nimbrel::testing
