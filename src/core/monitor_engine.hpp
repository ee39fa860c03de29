// The collection's thread: "MonitorThread" runs one cycle per interval, its cycles due on the
// interval's grid (core/collection/schedule.hpp), and calls its listeners after each. A cycle (core/collection/cycle.hpp) asks every source, the sample store
// (core/collection/sample_store.hpp) keeps what they brought, and the cycle's observers
// (core/collection/observer.hpp; the patrol first) are told. The parts lock for themselves.
#pragma once

#include <atomic>
#include <chrono>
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

#include "core/alerting/patrol_observer.hpp"
#include "core/collection/sample_store.hpp"
#include "core/collection/source_status.hpp"
#include "core/history/rollups.hpp"
#include "core/model/sample.hpp"
#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;
namespace collection {
class CollectionCycle;
class CycleObserver;
}  // namespace collection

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

    // Sets the interval, kept within [1.0, 3600.0] (NaN becomes 1.0). The loop's next cycle is
    // then due one new interval after the change, and its grid goes on from there (also when
    // the loop was waiting out the old interval). Any thread.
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
    // afterwards even when the wait ran out (the thread then ends after its cycle). Then
    // writes the roll-ups' minutes held in memory (write_held_rollups). Prints the skip line
    // when not running. Tk thread.
    void stop();

    // True when started, not stopped, and the thread is still alive.
    bool is_running() const;

    // How long the loop's last cycle took (its collection and listeners), in seconds, when
    // that was longer than its interval: the collection cannot keep its interval. Nothing
    // otherwise, before the loop's first cycle and once stopped. Any thread.
    std::optional<double> lagging_cycle_seconds() const;

    // One collection, all with one timestamp, in one transaction: a simulated sample for every
    // simulated device "在线" or "告警", and a sample of every SNMP or 本机 device that answers
    // by the cycle's deadline (the interval), NULL for what its source lacks; the cycle's
    // samples join the roll-ups' minutes held in memory, and a finished block of them is
    // written in the same transaction (core/history/rollups.hpp). A failed transaction loses
    // that batch only. Then the observers are told, the patrol first. Returns the number of
    // devices sampled. Purge steps wait while it runs, and it waits for a step under way
    // (core/collection/idle.hpp). Any thread.
    std::int64_t _do_collect();

    // Told what the patrol raised and cleared after each cycle it runs, on the collecting
    // thread and with no lock held (keep it short: hand the work to a thread of its own). Any
    // thread.
    void set_patrol_listener(PatrolListener listener);

    // Adds an observer told about every cycle after the patrol, from the next cycle on. Any
    // thread.
    void add_observer(std::shared_ptr<collection::CycleObserver> observer);

    // The storing half of _do_collect: `samples` stamped with the local time of `epoch` (UTC
    // seconds), inserted and added to the roll-ups. Returns how many were stored (attempted).
    // Any thread.
    std::int64_t _store_cycle(std::int64_t epoch, const std::vector<Sample>& samples);

    // Queues the samples the roll-ups do not account for yet (those of an older file, the
    // minutes an earlier run still held in memory, other writers') for the fill, once per
    // engine, before its first sample; later calls do nothing. The first collection calls it;
    // the main window calls it before it starts the fill. False when it failed (the next call
    // tries again). Any thread.
    bool prepare_rollups();

    // Writes the roll-ups' minutes held in memory now, so that a next start (of this engine
    // or of the next process) has none of them to fold in; stop() and
    // shutdown_monitor_engine() call it. False when the write failed (they stay held, and a next
    // process's start queues them for the fill). Any thread.
    bool write_held_rollups();

    // Tests: the roll-ups' minutes held in memory, copied, and the memory they take.
    rollups::Buckets held_rollups_for_testing();
    std::size_t held_rollups_bytes_for_testing();

    // The simulation's sample of `device_id` for the current second (sources::simulated_sample:
    // a pure function of the device id and the second of the hour). Any thread.
    static Sample _generate_mock_data(std::int64_t device_id);
    // The same for a given Unix time in seconds.
    static Sample _generate_mock_data(std::int64_t device_id, std::int64_t unix_seconds);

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
        // Waits until `deadline`, until set or until the interval changed; `changed_at` gets
        // when it last changed (with Wake::interval_changed).
        Wake wait_until(std::chrono::steady_clock::time_point deadline,
                        std::chrono::steady_clock::time_point* changed_at = nullptr);
        void mark_finished();
        bool is_finished();
        // Waits up to `seconds` for the thread to finish. True when it has.
        bool wait_finished(double seconds);
        // Waits for the thread to finish, however long it takes.
        void wait_finished();

      private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool set_ = false;               // guarded by mutex_
        bool interval_changed_ = false;  // guarded by mutex_
        std::chrono::steady_clock::time_point changed_at_;  // guarded by mutex_
        bool finished_ = false;          // guarded by mutex_
    };

    struct LoopThread {
        std::thread thread;
        std::shared_ptr<StopEvent> stop_event;
    };

    // The configured interval (see the constructor); prints how it was read.
    double _load_interval_from_config();

    // `earlier`: the threads left behind by timed-out stops; this one collects after they end.
    void _collect_loop(std::shared_ptr<StopEvent> stop_event,
                       std::vector<std::shared_ptr<StopEvent>> earlier);
    void join_finished_locked();  // REQUIRES: control_mutex_ held
    void join_all_locked();       // REQUIRES: control_mutex_ held
    std::vector<std::shared_ptr<collection::CycleObserver>> observers() const;

    // Constant after construction.
    DatabaseManager& db_;
    collection::SourceStatus status_;
    collection::SampleStore store_;
    std::unique_ptr<collection::CollectionCycle> cycle_;  // tells status_
    std::shared_ptr<PatrolObserver> patrol_;              // the first of observers_

    // Serialises start, stop and destruction; held while stop waits for the thread.
    std::mutex control_mutex_;
    // Held only for a moment, so that is_running never waits behind a stopping thread.
    mutable std::mutex state_mutex_;
    double interval_ = 5.0;                   // guarded by state_mutex_
    std::vector<Callback> update_callbacks_;  // guarded by state_mutex_
    // Told after each cycle, in this order; guarded by state_mutex_.
    std::vector<std::shared_ptr<collection::CycleObserver>> observers_;
    std::optional<LoopThread> thread_;         // written under both mutexes, read under either
    std::vector<LoopThread> retired_threads_;  // stopped, not yet joined; control_mutex_
    std::atomic<bool> is_running_{false};
    std::optional<double> lagging_cycle_;  // guarded by state_mutex_
    double stop_timeout_ = 10.0;  // guarded by control_mutex_
};

// The process-wide engine, created on first call. Tk thread (workers may use the engine
// they were handed).
MonitorEngine& get_monitor_engine();

// Set by a window that views a database the collector service collects into: from then on no
// engine of this process starts or collects (start and _do_collect print why and do
// nothing), so nothing is sampled twice. Any thread.
void set_collection_served_elsewhere(bool elsewhere);
bool collection_served_elsewhere();

// The collection interval in force: this process's engine's or, where the collector service
// collects, the stored one it follows within a cycle (kept within [1.0, 3600.0]), without
// building an engine here. Tk thread, as get_monitor_engine.
double collection_interval();

// Stops the process-wide engine when it runs, writes the roll-ups' minutes it holds, joins its
// threads and destroys it; the next get_monitor_engine() builds a new one. Safe when none was created. Every exit path calls
// it before the database closes, so no thread outlives main.
// REQUIRES: no other thread uses the engine.
void shutdown_monitor_engine();

}  // namespace nimbrel
