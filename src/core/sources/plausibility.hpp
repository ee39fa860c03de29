// What a metric can be at all. An agent may send anything (a signed counter read as a
// percentage, a sensor's error code as a temperature); a value outside what its metric can be
// is no measurement and is stored as NULL, with the reason kept as the device's last error.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/sources/metric_source.hpp"

namespace nimbrel::sources {

// The range a metric's values can lie in, both ends included.
struct PlausibleRange {
    std::string_view metric;  // a monitor_data column
    double low;
    double high;
};

// In METRIC_COLUMNS order.
inline constexpr std::array<PlausibleRange, 7> PLAUSIBLE_RANGES{{
    {"cpu_temp", -50, 200},
    {"memory_usage", 0, 100},
    {"disk_usage", 0, 100},
    // A round trip longer than a minute is no answer.
    {"network_latency", 0, 60000},
    // A feed that is down reads 0; no device here is fed above 1,000 V.
    {"power_voltage", 0, 1000},
    {"room_temp", -50, 200},
    {"room_humidity", 0, 100},
}};

// Empties every value of `values` outside its range (NaN and infinities too) and returns why,
// one clause per value in Chinese joined by "；" ("" when every value is plausible).
std::string drop_implausible(MetricValues& values);

}  // namespace nimbrel::sources
