// The patrol as an observer of the collection: each finished cycle's answered samples are
// checked (Patrol, made and its state taken up from the database at the first cycle it is
// switched on for, dropped when it is switched off), what was raised, cleared and reminded goes
// to the listener, and, when auto_heal_enabled is "1", the raised faults of simulated devices
// are queued for the AutoHealer (the heals are simulated), which is woken after the listener
// was told, and at the first cycle for what an earlier run left queued. A failed heal goes to
// the listener the same way, from the healer's thread. The listener and the healer are called
// with no lock held, in the order the events were found, also when two threads collect.
// Devices in a dependency (alerting/dependencies.hpp) are checked parents first; those "离线"
// without answering come as offline samples, and those behind down parents are held back.
// The devices a maintenance window covers at the cycle's instant (core/alerting/
// maintenance_windows.hpp) are checked under that window's hold: recorded, not told, not
// healed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/alerting/patrol.hpp"
#include "core/collection/observer.hpp"

namespace nimbrel {

class AutoHealer;
class DatabaseManager;

using PatrolListener = std::function<void(const std::vector<PatrolEvent>&)>;

class PatrolObserver : public collection::CycleObserver {
  public:
    explicit PatrolObserver(DatabaseManager& db);
    ~PatrolObserver() override;
    PatrolObserver(const PatrolObserver&) = delete;
    PatrolObserver& operator=(const PatrolObserver&) = delete;

    // Told what the patrol raised and cleared after each cycle it runs, on the collecting
    // thread. Any thread.
    void set_listener(PatrolListener listener);

    void cycle_finished(const collection::CycleResult& cycle) override;
    // A heal under way ends; what waits is dropped.
    void engine_stopped() override;

    // Tests: waits until what was found so far is delivered and its heals have run.
    void wait_heals_for_testing();

  private:
    // One cycle's events on their way out, and whether heals were queued with them.
    struct Delivery {
        std::vector<PatrolEvent> events;
        bool heal = false;
    };
    // Delivers `delivery` and whatever joins the queue meanwhile, unless another thread is
    // delivering already (it then takes this one too).
    void _deliver(Delivery delivery);

    DatabaseManager& db_;
    std::mutex mutex_;
    std::condition_variable delivered_;
    std::unique_ptr<Patrol> patrol_;  // guarded by mutex_
    PatrolListener listener_;         // guarded by mutex_
    // Made at the first heal; never replaced, so it is used without the lock once made.
    AutoHealer& _healer_locked();
    std::unique_ptr<AutoHealer> auto_healer_;  // guarded by mutex_
    std::deque<Delivery> pending_;             // guarded by mutex_
    bool delivering_ = false;                  // guarded by mutex_
};

}  // namespace nimbrel
