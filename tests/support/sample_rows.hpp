// Writing monitor_data rows in tests.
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

}  // namespace nimbrel::testing
