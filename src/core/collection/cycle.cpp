/*
 * Runs one collection cycle: splits the configured devices into simulated and real ones, collects
 * both against one deadline and gathers the outcomes in a single CycleResult. Samples are derived
 * last, from the outcomes that answered. Only the real collection is shared between threads, and
 * real_mutex_ covers its creation and use.
 */
#include "core/collection/cycle.hpp"

#include <string>
#include <utility>

#include "core/collection/source_status.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/plausibility.hpp"
#include "core/sources/real_collection.hpp"
#include "core/sources/simulated_source.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::collection {

CollectionCycle::CollectionCycle(DatabaseManager& db, SourceStatus& status)
    : db_(db), status_(status) {}

CollectionCycle::~CollectionCycle() = default;

CycleResult CollectionCycle::run(std::chrono::steady_clock::duration budget) {
    CycleResult result;
    result.devices = sources::read_devices_to_collect(db_);
    result.epoch = std::chrono::floor<std::chrono::seconds>(local_time::Clock::now())
                       .time_since_epoch()
                       .count();
    std::vector<sources::SourceDevice> simulated;
    std::vector<sources::CollectedDevice> real;
    for (const sources::CollectedDevice& device : result.devices) {
        // Real devices are asked whatever their stored status; simulated ones with any other
        // status are left out and get no outcome at all.
        if (device.source.method != sources::Method::simulated) {
            real.push_back(device);
        } else if (device.status == "在线" || device.status == "告警") {
            simulated.push_back({device.id, device.ip_address, {}, "自动"});
        }
    }
    // Both collections share this deadline, so time spent on the simulated devices is taken from
    // the real ones' budget.
    auto deadline = std::chrono::steady_clock::now() + budget;
    result.outcomes = sources::SimulatedSource().collect(simulated, deadline);
    if (!real.empty()) {
        std::lock_guard lock(real_mutex_);
        if (!real_) {
            real_ = std::make_unique<sources::RealCollection>(
                db_, secrets::default_credentials_file().string());
        }
        std::vector<sources::DeviceOutcome> answers = real_->collect(real, deadline);
        for (sources::DeviceOutcome& outcome : answers) {
            // Works on the values in place, before they are reported or turned into samples, so
            // both see the filtered set.
            if (outcome.answered) outcome.reason = sources::drop_implausible(outcome.values);
        }
        // Must come before the loop below, which moves the outcomes out of answers.
        status_.note(
            answers,
            local_time::format(local_time::Clock::time_point(std::chrono::seconds(result.epoch))));
        for (sources::DeviceOutcome& outcome : answers) {
            result.outcomes.push_back(std::move(outcome));
        }
    } else {
        // Reports an empty set, so the status is also told when no real device is configured.
        status_.note({}, "");
    }

    result.samples.reserve(result.outcomes.size());
    for (const sources::DeviceOutcome& outcome : result.outcomes) {
        if (!outcome.answered) continue;  // no row for a device that did not answer
        result.samples.push_back({outcome.device_id, outcome.values});
    }
    return result;
}

}  // namespace nimbrel::collection
