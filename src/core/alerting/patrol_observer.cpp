#include "core/alerting/patrol_observer.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/alerting/auto_heal.hpp"
#include "core/collection/cycle.hpp"

namespace nimbrel {

PatrolObserver::PatrolObserver(DatabaseManager& db) : db_(db) {}

PatrolObserver::~PatrolObserver() = default;

void PatrolObserver::set_listener(PatrolListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void PatrolObserver::cycle_finished(const collection::CycleResult& cycle) {
    PatrolSettings settings = read_patrol_settings(db_);
    Delivery delivery;
    {
        std::lock_guard lock(mutex_);
        if (!settings.enabled) {
            patrol_.reset();  // switched on again later, it starts from what the database says
            return;
        }
        if (!patrol_) {
            patrol_ = std::make_unique<Patrol>(db_);
            patrol_->restore();
        }
        std::map<std::int64_t, const std::string*> status;
        for (const sources::CollectedDevice& device : cycle.devices) {
            status[device.id] = &device.status;
        }
        std::vector<PatrolSample> samples;
        samples.reserve(cycle.samples.size());
        for (const Sample& sample : cycle.samples) {
            auto known = status.find(sample.device_id);
            samples.push_back({sample, known != status.end() ? *known->second : ""});
        }
        delivery.events = patrol_->check(samples, settings);
    }
    if (delivery.events.empty()) return;
    if (settings.auto_heal) {
        // The heals are simulated: only a simulated device's faults are healed by themselves.
        std::set<std::int64_t> simulated;
        for (const sources::CollectedDevice& device : cycle.devices) {
            if (device.source.method == sources::Method::simulated) simulated.insert(device.id);
        }
        for (const PatrolEvent& event : delivery.events) {
            if (simulated.contains(event.device_id)) delivery.healable.push_back(event);
        }
    }
    _deliver(std::move(delivery));
}

void PatrolObserver::_deliver(Delivery delivery) {
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(delivery));
    if (delivering_) return;
    delivering_ = true;
    try {
        while (!pending_.empty()) {
            Delivery next = std::move(pending_.front());
            pending_.pop_front();
            PatrolListener listener = listener_;
            AutoHealer* healer = nullptr;
            if (!next.healable.empty()) {
                if (!auto_healer_) auto_healer_ = std::make_unique<AutoHealer>();
                healer = auto_healer_.get();
            }
            lock.unlock();
            if (listener) listener(next.events);
            if (healer) healer->heal(next.healable);
            lock.lock();
        }
    } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        delivering_ = false;
        delivered_.notify_all();
        throw;
    }
    delivering_ = false;
    delivered_.notify_all();
}

void PatrolObserver::engine_stopped() {
    AutoHealer* healer = nullptr;
    {
        std::lock_guard lock(mutex_);
        healer = auto_healer_.get();
    }
    if (healer) healer->stop();
}

void PatrolObserver::wait_heals_for_testing() {
    AutoHealer* healer = nullptr;
    {
        std::unique_lock lock(mutex_);
        delivered_.wait(lock, [this] { return !delivering_ && pending_.empty(); });
        healer = auto_healer_.get();
    }
    if (healer) healer->wait_idle();
}

}  // namespace nimbrel
