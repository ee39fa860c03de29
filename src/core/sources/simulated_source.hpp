// The simulation: every simulated device "在线" or "告警" answers each cycle with the values of
// the current second, drawn from ranges per metric (85 % of samples wholly normal, otherwise one
// metric anomalous).
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/sample.hpp"
#include "core/sources/metric_source.hpp"

namespace nimbrel::sources {

// The sample of `device_id` at `unix_seconds`: a pure function of the device id and the Unix
// time modulo one hour (every draw comes from a generator of its own, seeded with
// device_id × 1000 + that second of the hour). Every metric has a value, rounded to two
// decimals. Any thread.
Sample simulated_sample(std::int64_t device_id, std::int64_t unix_seconds);
// The same for the current second.
Sample simulated_sample(std::int64_t device_id);

// The deterministic values of the current second, always answered.
class SimulatedSource : public MetricSource {
  public:
    std::vector<DeviceOutcome> collect(const std::vector<SourceDevice>& devices,
                                       Clock::time_point deadline) override;
};

}  // namespace nimbrel::sources
