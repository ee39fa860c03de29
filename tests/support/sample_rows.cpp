/*
 * Writes rows through the database that get_db returns: a sample by a plain insert, any other row
 * inside a transaction that also reads the id SQLite gave it.
 */
#include "support/sample_rows.hpp"

#include <gtest/gtest.h>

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

std::int64_t insert_row(const std::string& sql, const Params& params) {
    std::int64_t id = 0;
    bool committed = get_db().transaction([&](Transaction& tx) {
        tx.execute(sql, params);
        id = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
    });
    // Marks the test failed without ending it, so the caller still gets a value back.
    EXPECT_TRUE(committed) << sql;
    return id;
}

}  // namespace nimbrel::testing
