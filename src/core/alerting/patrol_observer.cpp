/*
 * After each collection cycle, turns the samples into patrol events and passes these to the
 * listener and the healer. cycle_finished reads settings, dependencies and maintenance windows
 * from the database, then takes mutex_ to build the samples and run the patrol on them. The
 * resulting Delivery leaves that scope and goes through _deliver, which queues it and calls out
 * with mutex_ released. The healer's thread reports through the same queue, so neither the
 * listener nor the healer may be called under mutex_.
 */
#include "core/alerting/patrol_observer.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/alerting/auto_heal.hpp"
#include "core/alerting/maintenance_windows.hpp"
#include "core/alerting/dependencies.hpp"
#include "core/collection/cycle.hpp"

namespace nimbrel {

PatrolObserver::PatrolObserver(DatabaseManager& db) : db_(db) {}

PatrolObserver::~PatrolObserver() {
    // The healer's thread tells this observer: it ends before the members it uses go.
    if (auto_healer_) auto_healer_->stop();
}

// The caller holds mutex_. Events the healer reports are delivered with heal set to false, so
// telling the outcome of a heal does not wake the healer again.
AutoHealer& PatrolObserver::_healer_locked() {
    if (!auto_healer_) {
        auto_healer_ = std::make_unique<AutoHealer>(
            db_, [this](const std::vector<PatrolEvent>& events) { _deliver({events, false}); });
    }
    return *auto_healer_;
}

void PatrolObserver::set_listener(PatrolListener listener) {
    // Deliveries still waiting in pending_ go to the new listener; a call already under way
    // finishes on the copy _deliver took.
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void PatrolObserver::cycle_finished(const collection::CycleResult& cycle) {
    PatrolSettings settings = read_patrol_settings(db_);
    // Read before the lock: the devices' statuses after this cycle's collection.
    const alerting::Dependencies dependencies =
        settings.enabled ? alerting::Dependencies::load(db_) : alerting::Dependencies();
    // The windows in force at the cycle's instant, read before the lock like the settings.
    std::map<std::int64_t, std::string> maintained;
    if (settings.enabled) {
        // A cycle that carries no instant (epoch 0, the default) is matched against the windows in
        // force now.
        const std::chrono::sys_seconds at =
            cycle.epoch > 0 ? std::chrono::sys_seconds(std::chrono::seconds(cycle.epoch))
                            : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        maintained = alerting::devices_in_maintenance(db_, at);
    }
    Delivery delivery;
    AutoHealer* left_over = nullptr;  // heals an earlier run left queued
    {
        std::lock_guard lock(mutex_);
        if (!settings.enabled) {
            patrol_.reset();  // switched on again later, it starts from what the database says
            // Only the patrol is dropped: the healer and the deliveries still queued are left
            // alone.
            return;
        }
        // True at the first enabled cycle and again after each time the patrol was switched off.
        // The healer is made here even if this cycle raises nothing.
        if (!patrol_) {
            patrol_ = std::make_unique<Patrol>(db_);
            patrol_->restore();
            if (settings.auto_heal) left_over = &_healer_locked();
        }
        // The pointers refer into cycle.devices, which outlives this map. If an id came twice, the
        // later entry would win.
        std::map<std::int64_t, const sources::CollectedDevice*> devices;
        for (const sources::CollectedDevice& device : cycle.devices) devices[device.id] = &device;
        std::vector<PatrolSample> samples;
        samples.reserve(cycle.samples.size());
        for (const Sample& sample : cycle.samples) {
            auto known = devices.find(sample.device_id);
            // A sample whose device is not in the cycle's list is still checked, with an empty
            // status and no healing.
            PatrolSample patrolled{sample, known != devices.end() ? known->second->status : ""};
            // The heals are simulated: only a simulated device's faults are healed by themselves.
            patrolled.auto_heal = settings.auto_heal && known != devices.end() &&
                                  known->second->source.method == sources::Method::simulated;
            samples.push_back(std::move(patrolled));
        }
        if (!dependencies.empty()) {
            std::vector<std::int64_t> unanswered;
            for (const sources::DeviceOutcome& outcome : cycle.outcomes) {
                if (!outcome.answered) unanswered.push_back(outcome.device_id);
            }
            // The offline samples are added before hold() runs, so they can be held as well. The
            // patrol answers is_offline from its state before this cycle's check().
            dependencies.add_offline(samples, unanswered);
            dependencies.hold(samples, [this](std::int64_t id) { return patrol_->is_offline(id); });
        }
        // A window wins over a parent's hold: it also keeps the heal away.
        if (!maintained.empty()) {
            for (PatrolSample& sample : samples) {
                auto window = maintained.find(sample.device_id);
                if (window == maintained.end()) continue;
                sample.hold = PatrolHold{PatrolHold::Kind::maintenance,
                                         alerting::maintenance_reason(window->second)};
            }
        }
        // Runs under mutex_, so cycles finishing on two threads pass through the patrol one after
        // the other.
        delivery.events = patrol_->check(samples, settings);
        if (settings.auto_heal) {
            for (const PatrolEvent& event : delivery.events) {
                auto known = devices.find(event.device_id);
                const bool under_maintenance =
                    event.held && event.held->kind == PatrolHold::Kind::maintenance;
                // One matching event is enough to wake the healer for the whole delivery. Only a
                // maintenance hold rules an event out: a raised fault on a simulated device held
                // for another reason still sets heal, the same fault inside a window does not.
                if (event.kind == PatrolEvent::Kind::raised && event.fault_id && !under_maintenance &&
                    known != devices.end() &&
                    known->second->source.method == sources::Method::simulated) {
                    delivery.heal = true;
                }
            }
        }
    }
    // Comes before the return below, so heals left queued start even when this cycle found nothing
    // to tell.
    if (left_over) left_over->wake();
    if (delivery.events.empty()) return;
    _deliver(std::move(delivery));
}

// One thread at a time drains the queue. If thread A is inside the listener with one cycle's
// events when thread B arrives with the next, B only appends and returns, and A picks that
// delivery up on its next turn. A listener that itself leads back here is queued the same way
// instead of deadlocking.
void PatrolObserver::_deliver(Delivery delivery) {
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(delivery));
    if (delivering_) return;
    delivering_ = true;
    try {
        while (!pending_.empty()) {
            Delivery next = std::move(pending_.front());
            pending_.pop_front();
            // Copied under the lock, so set_listener can replace the member while the call runs.
            PatrolListener listener = listener_;
            AutoHealer* healer = next.heal ? &_healer_locked() : nullptr;
            lock.unlock();
            if (listener && !next.events.empty()) listener(next.events);
            if (healer) healer->wake();
            lock.lock();
        }
    } catch (...) {
        // An exception from the listener arrives with the lock released, so it is taken again
        // before delivering_ changes. Without the reset, every later delivery would be queued and
        // never sent.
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
    // Called with mutex_ released, because the healer's thread may need it in _deliver to finish
    // what it is telling.
    if (healer) healer->stop();
}

void PatrolObserver::wait_heals_for_testing() {
    AutoHealer* healer = nullptr;
    {
        std::unique_lock lock(mutex_);
        // Heals are woken from within a delivery, so the queue must drain before the healer's
        // idleness means anything.
        delivered_.wait(lock, [this] { return !delivering_ && pending_.empty(); });
        healer = auto_healer_.get();
    }
    if (!healer) return;
    healer->wait_idle();
    // What the heals told is delivered too.
    std::unique_lock lock(mutex_);
    delivered_.wait(lock, [this] { return !delivering_ && pending_.empty(); });
}

}  // namespace nimbrel
