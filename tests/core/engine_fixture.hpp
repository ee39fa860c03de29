// Small rows for the engine tests: devices, samples, fault records, straight into the tables.
#pragma once

#include <cstdint>
#include <string>

#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/temp_base.hpp"

namespace nimbrel::testing {

class EngineTest : public TempBaseTest {
  protected:
    // A derived fixture with its own SetUp has to call this one first, or its helpers will find no
    // tables.
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }

    // Writes the row by SQL, not through the device manager. The old updated_at lets a test see
    // whether later code has touched the device.
    static std::int64_t add_device(const std::string& name, const std::string& status = "在线",
                                   const std::string& device_type = "服务器",
                                   std::int64_t health_score = 100) {
        get_db().execute(
            "INSERT INTO devices (name, device_type, status, health_score, updated_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {name, device_type, status, health_score, "2000-01-01 00:00:00"});
        // The highest id is the new row's as long as ids grow with each insert and nothing else
        // inserts in between.
        return get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id");
    }

    static void add_sample(std::int64_t device_id, const SampleValues& v = {}) {
        insert_sample(device_id, v);
    }

    // The creation time is a fixed default, so a test that depends on age or order must pass its
    // own.
    static std::int64_t add_fault(std::int64_t device_id, const std::string& fault_type,
                                  const std::string& status = "未处理",
                                  const std::string& created_at = "2024-01-01 12:00:00",
                                  const std::string& fault_level = "一般",
                                  const std::string& fault_desc = "") {
        get_db().execute(
            "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?)",
            {device_id, fault_type, fault_level, fault_desc, status, created_at});
        return get_db().query_one("SELECT MAX(id) AS id FROM fault_records")->get_int("id");
    }

    // Reads the first column of the first row, whatever its name. The result is -1 when the query
    // gives no row, which keeps that apart from a count of 0.
    static std::int64_t count(const std::string& sql, const Params& params = {}) {
        auto row = get_db().query_one(sql, params);
        return row ? row->values().at(0).as_int() : -1;
    }

    // The newest operation log entry, or an empty row.
    static Row last_operation() {
        return get_db()
            .query_one("SELECT * FROM operation_logs ORDER BY id DESC LIMIT 1")
            .value_or(Row());
    }
};

}  // namespace nimbrel::testing
