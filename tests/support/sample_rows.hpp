// Writing rows in tests: samples, and any row whose id the test needs.
#pragma once

#include <cstdint>
#include <string>

#include "database/row.hpp"

namespace nimbrel::testing {

// A sample inside every normal band; set a field to another value (or to nullptr) as needed.
struct SampleValues {
    Value cpu_temp = 50.0;
    Value memory_usage = 50.0;
    Value disk_usage = 50.0;
    Value network_latency = 20.0;
    Value power_voltage = 220.0;
    Value room_temp = 22.0;
    Value room_humidity = 50.0;
    std::string timestamp = "2024-01-01 12:00:00";
};

// Inserts one sample of `device_id` through the shared database.
void insert_sample(std::int64_t device_id, const SampleValues& values = {});

// Runs the INSERT `sql` on the shared database and returns the new row's id, read in the same
// transaction: with the collection running beside a test, the connection's last id may
// already be a sample's a moment later.
std::int64_t insert_row(const std::string& sql, const Params& params = {});

}  // namespace nimbrel::testing
