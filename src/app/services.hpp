// What runs by itself, started and stopped in one place that knows nothing of a window:
// the monitor engine (with the roll-ups prepared first), the notifier and what the patrol
// tells it, the search index's fill, the roll-ups' fill and, a minute after that, the daily
// retention on its schedule.
//
// Stopping has ONE order, whoever asks (the window's close, a restore, start-up's exits):
//   the before-stopping hooks (the window's own work) → the fills and the retention,
//   cancelled and joined → the engine, stopped and joined → the notifier → the database.
//
// What a window shows of them it subscribes to; subscribers are called on the services'
// threads (the collection thread, the fills' and the retention's), never under a lock of the
// services, and must only hand the work over (tk::post with a lifetime token).
//
// Threads: start, stop and the restore's calls are for the thread that owns the services (the
// Tk thread in the application), except stop_collection_for_copy; subscriptions from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/worker.hpp"

namespace nimbrel {
class MonitorEngine;
struct PatrolEvent;
}  // namespace nimbrel

namespace nimbrel::app {

class AppServices {
  public:
    using CycleListener = std::function<void()>;
    using PatrolEventsListener = std::function<void(const std::vector<PatrolEvent>&)>;
    // The status text of the history's background work: "历史汇总: 生成中 {n}%",
    // "自动清理: {n}%", and "" when it has ended.
    using ProgressListener = std::function<void(const std::string&)>;
    using Hook = std::function<void()>;

    struct Options {
        // From the end of the roll-ups' fill to the retention's first look at its schedule:
        // not in the busy first moments of a start.
        std::chrono::milliseconds retention_first_delay{60'000};
        // What leads the services' console lines: the window's "[主窗口]", the collector's own.
        std::string console_tag = "[主窗口]";
        // How often a viewer asks whether the collector wrote (database/change_watch.hpp).
        std::chrono::milliseconds viewer_poll{250};
    };

    AppServices();
    explicit AppServices(Options options);
    // stop().
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // Registered for the services' whole life; see the file comment.
    void on_cycle_done(CycleListener listener);
    void on_patrol_events(PatrolEventsListener listener);
    void on_progress(ProgressListener listener);
    // Runs first in stop(), in the order registered: work of the caller's own that uses the
    // engine or the database (a window's page tasks) ends there.
    void before_stopping(Hook hook);

    // Starts the engine (roll-ups prepared first) with the notifier and the subscribers as its
    // listeners, the search index's fill and the roll-ups' fill; prints "[主窗口] 后台服务启动完成".
    // A failure prints "[主窗口] 启动后台服务失败: …" and its trace, and leaves started what
    // had started. Once; later calls and calls after stop() do nothing. With
    // `start_collection` false the engine gets its listeners but is left stopped (a collector
    // that keeps the operator's stop).
    void start(bool start_collection = true);

    // A window that views the database the collector service collects into: nothing of the
    // services starts here (the collector runs them), and no engine of this process collects
    // (core/monitor_engine.hpp). Instead of start(); once.
    //
    // A thread of its own watches the file instead (PRAGMA data_version every viewer_poll) and
    // tells the subscribers as if the collection ran here: the cycle listeners after each of
    // the collector's cycles (its heartbeat moved), the patrol listeners with the raises the
    // collector's patrol wrote (core/alerting/collector_watch.hpp) and, once per silence, a
    // raise for a collector whose heartbeat is older than three intervals or that stopped,
    // which the desktop channel (when switched on) also shows.
    void start_as_viewer();
    // True after start_as_viewer(). Owner's thread.
    bool viewer() const { return viewer_; }

    // Stops everything in the one order (see the file comment) and closes the database, also
    // when start() was never called (the engine and notifier then go if they exist). A failure
    // prints "[主窗口] 关闭清理异常: …"; what follows it is still stopped. Safe to call twice:
    // the second call does nothing.
    void stop();

    // True once stop() has begun and has asked the background work to end. Any thread.
    bool stopping() const { return stopping_.load(); }

    // The engine while the services run: set by start(), null before it and after stop().
    MonitorEngine* engine() const { return engine_.load(); }

    // True while a fill or the retention's schedule runs on a thread of the services (tests).
    bool background_work_running() const;

    // ---- The restore ----
    // Cancels and joins the fills and the retention (a purge step must not run into the
    // restored data).
    void suspend_background_work();
    // Stops the engine for the copy; true when it was running. Any thread (the restore's
    // worker).
    bool stop_collection_for_copy();
    // After a copy that failed: the engine again when `restart_engine`, and the retention's
    // schedule again when it had begun (the fills are left for the next start).
    void resume_after_failed_restore(bool restart_engine);

  private:
    void _start_engine(bool start_collection);
    void _watch_collector(const Worker::Stop& stop);
    void _start_history_work();
    void _notify_cycle();
    void _notify_patrol(const std::vector<PatrolEvent>& events);
    void _report(const std::string& text);

    // The fills and the retention; each runs on a worker of its own.
    static void _fill_search_index(const Worker::Stop& stop);
    // False when stopped before its end.
    bool _fill_rollups(const Worker::Stop& stop);
    void _retention_schedule(const Worker::Stop& stop, std::chrono::milliseconds first_wait);
    // One retention run; false when it failed.
    bool _run_retention(const Worker::Stop& stop);

    const Options options_;

    std::mutex listeners_mutex_;
    std::vector<CycleListener> cycle_listeners_;            // guarded by listeners_mutex_
    std::vector<PatrolEventsListener> patrol_listeners_;    // guarded by listeners_mutex_
    std::vector<ProgressListener> progress_listeners_;      // guarded by listeners_mutex_
    std::vector<Hook> stop_hooks_;                          // owner's thread

    std::atomic<MonitorEngine*> engine_{nullptr};
    bool started_ = false;      // owner's thread
    bool viewer_ = false;       // owner's thread
    bool stop_called_ = false;  // owner's thread
    // Set once the background work has been asked to end.
    std::atomic<bool> stopping_{false};
    // Set by the roll-ups' worker when the retention's schedule has begun.
    std::atomic<bool> retention_scheduled_{false};

    // A chunk holds the database ~9 ms at the median, ~50 ms at the 95th percentile
    // (bench_log_settings: "index fill"); a million entries take ~30 s.
    static constexpr std::int64_t kSearchFillRows = 500;
    static constexpr std::chrono::milliseconds kSearchFillPause{20};
    // A chunk of the roll-ups' fill. Measured on 2.4 M samples of 1,000 devices: 20,000 ids
    // held the connection 85–480 ms a step (the machine idle / busy), too long for a cycle to
    // wait; 5,000 keep a step near a quarter of that, at 40,000–200,000 samples a second.
    static constexpr std::int64_t kRollupFillIds = 5'000;
    static constexpr std::chrono::milliseconds kRollupFillPause{20};
    // A failed retention run is not recorded as run: tried again in an hour, not at once.
    static constexpr std::chrono::hours kRetentionRetry{1};

    Worker search_fill_;
    // The roll-ups' fill, then the retention's schedule (it must not delete samples before
    // they are folded in).
    Worker history_;
    // A viewer's watch of the collector.
    Worker viewer_watch_;
};

}  // namespace nimbrel::app
