// One collection cycle: reads the devices to collect, asks each source by the cycle's
// deadline, and returns what they brought, all with one timestamp. The simulated devices "在线"
// or "告警" come from the simulation; SNMP and 本机 devices from the real collection (made at
// the first cycle that has one, so a simulated-only run never starts SNMP), whose outcomes the
// source status is told. Any thread; cycles of several threads take turns at the real
// collection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/model/sample.hpp"
#include "core/sources/metric_source.hpp"
#include "core/sources/source_settings.hpp"

namespace nimbrel {
class DatabaseManager;
namespace sources {
class RealCollection;
}
}  // namespace nimbrel

namespace nimbrel::collection {

class SourceStatus;

// What one cycle brought.
struct CycleResult {
    std::int64_t epoch = 0;                         // the cycle's instant, UTC seconds
    std::vector<sources::CollectedDevice> devices;  // as the cycle read them
    // One per device asked: the simulated ones, then the real ones, each in device order.
    std::vector<sources::DeviceOutcome> outcomes;
    std::vector<Sample> samples;  // those of the outcomes that answered, in their order
};

class CollectionCycle {
  public:
    // `status` is told each cycle's outcomes of the real devices; it outlives the cycle.
    CollectionCycle(DatabaseManager& db, SourceStatus& status);
    ~CollectionCycle();
    CollectionCycle(const CollectionCycle&) = delete;
    CollectionCycle& operator=(const CollectionCycle&) = delete;

    // One cycle; the sources answer within `budget` from when the devices were read.
    CycleResult run(std::chrono::steady_clock::duration budget);

  private:
    DatabaseManager& db_;
    SourceStatus& status_;
    // A cycle holds the mutex while it asks the real devices.
    std::mutex real_mutex_;
    std::unique_ptr<sources::RealCollection> real_;  // guarded by real_mutex_
};

}  // namespace nimbrel::collection
