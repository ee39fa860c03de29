// Simulated metric collection: a background thread "MonitorThread" stores one sample of the
// seven metrics for every active device per interval and then calls its listeners.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/history/rollups.hpp"
#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;
class AutoHealer;
class Patrol;
struct PatrolEvent;
namespace sources {
class RealCollection;
struct CollectedDevice;
struct DeviceOutcome;
}

using PatrolListener = std::function<void(const std::vector<PatrolEvent>&)>;

// One generated sample: the device and its seven metrics in monitor_data column order
// (cpu_temp, memory_usage, disk_usage, network_latency, power_voltage, room_temp,
// room_humidity), each rounded to two decimals.
struct MockSample {
    std::int64_t device_id = 0;
    std::array<double, 7> values{};
};

// What the collection last heard from a device collected for real (SNMP, 本机), kept in
// memory for the windows: when it last answered, and why its last cycle brought nothing.
struct SourceState {
    std::optional<std::string> last_answer;  // local time "YYYY-MM-DD HH:MM:SS"
    // Why the last cycle brought nothing, or what it brought that cannot be (stored as NULL);
    // empty otherwise.
    std::string last_error;
    bool answered_last = false;
};

class MonitorEngine {
  public:
    using Callback = std::function<void()>;

    // With no interval, reads collect_interval from system_config (5.0 when missing or
    // unreadable). Intervals are kept within [1.0, 3600.0]. Prints the "初始化完成" line.
    // Stopped.
    explicit MonitorEngine(std::optional<double> interval = std::nullopt);

    // Stops the collection and joins every thread the engine started, however long their
    // current cycle takes. Prints nothing.
    ~MonitorEngine();

    MonitorEngine(const MonitorEngine&) = delete;
    MonitorEngine& operator=(const MonitorEngine&) = delete;

    // Sets the interval, kept within [1.0, 3600.0] (NaN becomes 1.0). A loop waiting out the
    // old interval wakes and waits the new one from now. Any thread.
    void set_interval(double interval);
    double get_interval() const;

    // Registers a listener called on "MonitorThread" after every cycle. An empty function is
    // ignored, and so is a plain function pointer already registered (other callables cannot
    // be compared and are always added). Listeners must not touch the user interface.
    void add_callback(Callback callback);

    // Starts "MonitorThread"; prints the skip line when already running. If a thread left
    // behind by a timed-out stop is still finishing its cycle, the new thread waits for it
    // to end before it collects. Tk thread.
    void start();

    // Signals the thread and waits for it at most 10 seconds; the engine counts as stopped
    // afterwards even when the wait ran out (the thread then ends after its cycle). Prints
    // the skip line when not running. Tk thread.
    void stop();

    // True when started, not stopped, and the thread is still alive.
    bool is_running() const;

    // One collection, all with one timestamp, in one transaction: a simulated sample for every
    // simulated device "在线" or "告警", and a sample of every SNMP or 本机 device that answers
    // by the cycle's deadline (the interval), NULL for what its source lacks; the cycle's
    // samples join the roll-ups' minutes held in memory, and a finished block of them is
    // written in the same transaction (core/history/rollups.hpp). A failed transaction loses that batch
    // only. Returns the number of devices sampled. Purge steps wait while it runs, and it waits for
    // a step under way (core/collection/idle.hpp). Any thread.
    std::int64_t _do_collect();

    // Told what the patrol raised and cleared after each cycle it runs, on the collecting
    // thread (keep it short: hand the work to a thread of its own). Any thread.
    void set_patrol_listener(PatrolListener listener);

    // The storing half of _do_collect: `samples` stamped with the local time of `epoch` (UTC
    // seconds), inserted and added to the roll-ups. Returns how many were stored (attempted).
    // Any thread.
    std::int64_t _store_cycle(std::int64_t epoch,
                              const std::vector<rollups::Accumulator::Sample>& samples);

    // Queues the samples the roll-ups do not account for yet (those of an older file, the
    // minutes an earlier run still held in memory, other writers') for the fill, once per
    // engine, before its first sample; later calls do nothing. The first collection calls it;
    // the main window calls it before it starts the fill. False when it failed (the next call
    // tries again). Any thread.
    bool prepare_rollups();

    // Tests: the roll-ups' minutes held in memory, copied.
    rollups::Buckets held_rollups_for_testing();

    // The sample of `device_id` for the current second: a pure function of the device id
    // and the Unix time modulo one hour (every draw comes from a generator of its own,
    // seeded with device_id × 1000 + that second of the hour). Any thread.
    static MockSample _generate_mock_data(std::int64_t device_id);
    // The same for a given Unix time in seconds.
    static MockSample _generate_mock_data(std::int64_t device_id, std::int64_t unix_seconds);

    // Whole monitor_data rows, newest timestamp first; only the listed devices when the list
    // is not empty; at most limit (× number of ids) rows when limit > 0. Empty on failure.
    Rows get_latest_data(const std::vector<std::int64_t>& device_ids = {}, std::int64_t limit = 0);

    // Deletes samples dated before SQLite's current UTC date minus `days`; returns how many
    // went (0 on failure) and prints the outcome.
    std::int64_t clear_old_data(int days = 30);

    // The state of each real device seen by a cycle of this engine, by device id. Any thread.
    std::map<std::int64_t, SourceState> source_states() const;
    // How many real devices did not answer the last cycle (identifications under way and
    // devices under maintenance do not count). Any thread.
    int unanswered_devices() const;
    // True when the last cycle with SNMP devices could not read the credentials file (its
    // devices are then not counted as unanswered). Any thread.
    bool credentials_unreadable() const;

    // Tests: waits until the automatic heals handed over so far have run.
    void wait_heals_for_testing();

    // Tests: how long stop waits for the thread (10 seconds otherwise).
    void set_stop_timeout_for_testing(double seconds);

  private:
    // The stop signal of one collection thread, and that thread's own end. Each thread gets
    // a fresh one, so a start that follows a timed-out stop never clears the signal that the
    // earlier thread is still to see. It also carries the wake-up of a changed interval.
    class StopEvent {
      public:
        enum class Wake { timeout, stop, interval_changed };

        void set();
        bool is_set();
        // Wakes the waiting thread once (or its next wait, when it is not waiting now).
        void interval_changed();
        // Waits up to `seconds`, until set or until the interval changed.
        Wake wait(double seconds);
        void mark_finished();
        bool is_finished();
        // Waits up to `seconds` for the thread to finish. True when it has.
        bool wait_finished(double seconds);

      private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool set_ = false;               // guarded by mutex_
        bool interval_changed_ = false;  // guarded by mutex_
        bool finished_ = false;          // guarded by mutex_
    };

    struct LoopThread {
        std::thread thread;
        std::shared_ptr<StopEvent> stop_event;
    };

    // The configured interval (see the constructor); prints how it was read.
    double _load_interval_from_config();

    void _collect_loop(std::shared_ptr<StopEvent> stop_event);
    void join_finished_locked();  // REQUIRES: control_mutex_ held
    void join_all_locked();       // REQUIRES: control_mutex_ held

    // Constant after construction.
    DatabaseManager& db_;

    mutable std::mutex interval_lock_;
    double interval_ = 5.0;  // guarded by interval_lock_

    std::mutex callbacks_lock_;
    std::vector<Callback> update_callbacks_;  // guarded by callbacks_lock_

    // Serialises start, stop and destruction; held while stop waits for the thread.
    std::mutex control_mutex_;
    // Held only for a moment, so that is_running never waits behind a stopping thread.
    mutable std::mutex state_mutex_;
    std::optional<LoopThread> thread_;         // written under both mutexes, read under either
    std::vector<LoopThread> retired_threads_;  // stopped, not yet joined; control_mutex_
    std::atomic<bool> is_running_{false};
    double stop_timeout_ = 10.0;  // guarded by control_mutex_

    // Held by a collection loop for its whole life: at most one loop collects at a time.
    std::mutex loop_mutex_;

    // The devices collected from SNMP agents and this host, made at the first cycle that has
    // one (a simulated-only run never starts SNMP). A cycle holds the mutex while it asks them.
    std::mutex real_mutex_;
    std::unique_ptr<sources::RealCollection> real_;  // guarded by real_mutex_

    // Told each cycle's outcomes of the real devices, stamped `timestamp`.
    void _note_answers(const std::vector<sources::DeviceOutcome>& outcomes,
                       const std::string& timestamp);
    // Held only for a moment: the windows read it while a cycle waits on its agents.
    mutable std::mutex states_mutex_;
    std::map<std::int64_t, SourceState> source_states_;  // guarded by states_mutex_
    int unanswered_ = 0;                                 // guarded by states_mutex_
    bool credentials_unreadable_ = false;                // guarded by states_mutex_

    // The patrol over each cycle's samples, made (and its state taken up from the database)
    // at the first cycle it is switched on for; dropped when it is switched off.
    void _patrol(const std::vector<sources::CollectedDevice>& devices,
                 const std::vector<sources::DeviceOutcome>& outcomes);
    std::mutex patrol_mutex_;
    std::unique_ptr<Patrol> patrol_;  // guarded by patrol_mutex_
    PatrolListener patrol_listener_;  // guarded by patrol_mutex_
    // Heals what the patrol raises on simulated devices when auto_heal_enabled is "1" (the
    // heals are simulated); stopped with the engine.
    std::unique_ptr<AutoHealer> auto_healer_;  // guarded by patrol_mutex_

    // The roll-ups' minutes held in memory. Held across a cycle's transaction and the accumulator's
    // commit, so that cycles of two threads (the loop, "立即采集") reach it in their ids' order.
    std::mutex rollup_mutex_;
    rollups::Accumulator accumulator_;  // guarded by rollup_mutex_
    bool rollups_prepared_ = false;     // guarded by rollup_mutex_
    bool prepare_rollups_locked();      // REQUIRES: rollup_mutex_ held
};

// The process-wide engine, created on first call. Tk thread (workers may use the engine
// they were handed).
MonitorEngine& get_monitor_engine();

// Stops the process-wide engine when it runs, joins its threads and destroys it; the next
// get_monitor_engine() builds a new one. Safe when none was created. Every exit path calls
// it before the database closes, so no thread outlives main.
// REQUIRES: no other thread uses the engine.
void shutdown_monitor_engine();

}  // namespace nimbrel
