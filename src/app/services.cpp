#include "app/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/alerting/channels.hpp"
#include "core/alerting/collector_watch.hpp"
#include "core/alerting/notifier.hpp"
#include "core/alerting/patrol.hpp"
#include "core/history/retention.hpp"
#include "core/history/rollups.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/monitor_engine.hpp"
#include "core/settings/settings.hpp"
#include "database/change_watch.hpp"
#include "database/db_manager.hpp"
#include "database/search_index.hpp"
#include "utils/console.hpp"

namespace nimbrel::app {
namespace {

// One step of the stop: a failure is said and the next step still runs, so that nothing is
// left running behind it.
template <typename Step>
void stop_step(const std::string& tag, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        console::print("{} 关闭清理异常: {}", tag, e.what());
    }
}

}  // namespace

AppServices::AppServices() : AppServices(Options{}) {}

AppServices::AppServices(Options options) : options_(options) {}

AppServices::~AppServices() {
    stop();
}

void AppServices::on_cycle_done(CycleListener listener) {
    if (!listener) return;
    std::lock_guard lock(listeners_mutex_);
    cycle_listeners_.push_back(std::move(listener));
}

void AppServices::on_patrol_events(PatrolEventsListener listener) {
    if (!listener) return;
    std::lock_guard lock(listeners_mutex_);
    patrol_listeners_.push_back(std::move(listener));
}

void AppServices::on_progress(ProgressListener listener) {
    if (!listener) return;
    std::lock_guard lock(listeners_mutex_);
    progress_listeners_.push_back(std::move(listener));
}

void AppServices::before_stopping(Hook hook) {
    if (hook) stop_hooks_.push_back(std::move(hook));
}

// ---- Start -------------------------------------------------------------------------------

void AppServices::start(bool start_collection) {
    if (started_ || stop_called_) return;
    started_ = true;
    try {
        _start_engine(start_collection);
        _start_history_work();
        console::print("{} 后台服务启动完成", options_.console_tag);
    } catch (const std::exception& e) {
        console::print("{} 启动后台服务失败: {}", options_.console_tag, e.what());
        console::print_failure_trace(e);
    }
}

void AppServices::start_as_viewer() {
    if (started_ || stop_called_) return;
    started_ = true;
    viewer_ = true;
    set_collection_served_elsewhere(true);
    console::print("{} 采集服务正在运行，本窗口作为查看端，不启动后台服务", options_.console_tag);
    viewer_watch_.start([this](const Worker::Stop& stop) { _watch_collector(stop); });
}

void AppServices::_watch_collector(const Worker::Stop& stop) {
    try {
        DatabaseManager& db = get_db();
        ChangeWatch watch(db.db_path());
        alerting::RaiseTracker raises;
        alerting::CollectorSilence silence;
        std::optional<collection::Heartbeat> heartbeat;
        // What moves with every cycle of the collector: its heartbeat's refresh.
        auto cycle_mark = [](const collection::Heartbeat& h) {
            return std::tuple(h.cycle_at, h.beat_at, h.samples, h.devices);
        };
        bool first = true;
        do {
            if (watch.changed() || first) {
                std::optional<collection::Heartbeat> now_read = collection::read_heartbeat(db);
                const bool cycled = !first && now_read && now_read->cycle_at &&
                                    (!heartbeat || cycle_mark(*now_read) != cycle_mark(*heartbeat));
                heartbeat = std::move(now_read);
                std::vector<PatrolEvent> raised = raises.look(db);
                if (cycled) _notify_cycle();
                if (!raised.empty()) _notify_patrol(raised);
                first = false;
            }
            if (auto alert = silence.look(heartbeat, collection::epoch_now())) {
                console::print("{} ⚠ {}: {}", options_.console_tag, alert->message.subject,
                               alert->message.lines.front());
                _notify_patrol({alert->event});
                if (settings::read_on(settings::NOTIFY_DESKTOP)) {
                    // Rare: connected for the one notice and let go, so the window holds no
                    // connection to the desktop's bus between silences.
                    alerting::DesktopNotifier desktop;
                    alerting::SendOutcome sent = desktop.send(alert->message);
                    if (!sent.ok) {
                        console::print("{} 桌面通知失败: {}", options_.console_tag, sent.error);
                    }
                }
            }
        } while (stop.wait_for(options_.viewer_poll));
    } catch (const std::exception& e) {
        if (!stop.requested()) console::print("{} 采集服务状态读取失败: {}", options_.console_tag, e.what());
    }
}

void AppServices::_start_engine(bool start_collection) {
    MonitorEngine& engine = get_monitor_engine();
    engine_.store(&engine);
    // Before the engine holds a sample: what the roll-ups miss is queued for the fill.
    engine.prepare_rollups();
    if (start_collection) engine.start();
    // The engine keeps its listeners for its whole life; stop() ends that life before the
    // services go.
    engine.add_callback([this] { _notify_cycle(); });
    // What the patrol raises and clears is queued in the outbox with the cycle and sent by
    // the notifier's workers; the collection thread only wakes them. What an earlier run left
    // unsent goes out now.
    engine.set_patrol_listener([this](const std::vector<PatrolEvent>& events) {
        alerting::get_notifier().notify(events);
        _notify_patrol(events);
    });
    alerting::get_notifier().start();
}

void AppServices::_start_history_work() {
    search_fill_.start(&AppServices::_fill_search_index);
    history_.start([this](const Worker::Stop& stop) {
        if (!_fill_rollups(stop)) return;
        _retention_schedule(stop, options_.retention_first_delay);
    });
}

// ---- Listeners ---------------------------------------------------------------------------

void AppServices::_notify_cycle() {
    std::vector<CycleListener> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = cycle_listeners_;
    }
    for (const auto& listener : listeners) listener();
}

void AppServices::_notify_patrol(const std::vector<PatrolEvent>& events) {
    std::vector<PatrolEventsListener> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = patrol_listeners_;
    }
    for (const auto& listener : listeners) listener(events);
}

void AppServices::_report(const std::string& text) {
    std::vector<ProgressListener> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = progress_listeners_;
    }
    for (const auto& listener : listeners) listener(text);
}

// ---- The fills and the retention ---------------------------------------------------------

void AppServices::_fill_search_index(const Worker::Stop& stop) {
    try {
        DatabaseManager& db = get_db();
        bool started = false;
        while (!stop.requested() && search_index::fill_step(db, kSearchFillRows)) {
            if (!started) console::print_line("[数据库] 正在后台建立搜索索引...");
            started = true;
            // Room between chunks for the pages' and the collection's statements.
            stop.wait_for(kSearchFillPause);
        }
        if (started && !stop.requested()) console::print_line("[数据库] ✅ 搜索索引已建立");
    } catch (const std::exception& e) {
        // Searches keep LIKE; the next start tries again.
        if (!stop.requested()) console::print("[数据库] 建立搜索索引失败: {}", e.what());
    }
}

bool AppServices::_fill_rollups(const Worker::Stop& stop) {
    try {
        DatabaseManager& db = get_db();
        const std::int64_t total = rollups::pending_ids(db);
        if (total > 0) {
            console::print_line("[数据库] 正在后台生成历史汇总...");
            rollups::Fill fill;
            rollups::FillProgress progress;
            int shown = -1;
            while (!stop.requested() && fill.step(db, kRollupFillIds, &progress)) {
                double done = static_cast<double>(total - progress.pending);
                int percent = static_cast<int>(100.0 * done / static_cast<double>(total));
                if (percent != shown) {
                    shown = percent;
                    _report(fmt::format("历史汇总: 生成中 {}%", percent));
                }
                // Room between chunks for the collection's and the pages' statements.
                stop.wait_for(kRollupFillPause);
            }
            if (!stop.requested()) console::print_line("[数据库] ✅ 历史汇总已生成");
        }
    } catch (const std::exception& e) {
        // Left for the next start; the trend window keeps to raw samples meanwhile.
        if (!stop.requested()) console::print("[数据库] 生成历史汇总失败: {}", e.what());
    }
    const bool finished = !stop.requested();
    // Before the report: whoever sees the fill end (a restore that follows) finds the
    // retention's schedule begun.
    if (finished) retention_scheduled_.store(true);
    _report("");
    return finished;
}

void AppServices::_retention_schedule(const Worker::Stop& stop,
                                      std::chrono::milliseconds first_wait) {
    if (!stop.wait_for(first_wait)) return;
    while (!stop.requested()) {
        std::int64_t wait = 0;
        try {
            wait = retention::seconds_until_due(get_db(), retention::now_epoch());
        } catch (const std::exception& e) {
            console::print("[数据库] 自动清理失败: {}", e.what());
            if (!stop.wait_for(kRetentionRetry)) return;
            continue;
        }
        if (wait > 0) {
            // At most a day at a time; the schedule asks again when the wait ends.
            if (!stop.wait_for(std::chrono::seconds(std::min(wait, retention::RUN_EVERY_SECONDS))))
                return;
            continue;
        }
        // Not recorded as run after a failure: tried again in an hour rather than at once.
        if (!_run_retention(stop) && !stop.wait_for(kRetentionRetry)) return;
    }
}

bool AppServices::_run_retention(const Worker::Stop& stop) {
    bool ok = true;
    try {
        const retention::Settings settings = retention::read_settings(get_db());
        const std::int64_t now = retention::now_epoch();
        int shown = -1;
        retention::run(
            settings, now, [&stop] { return stop.requested(); },
            [this, &shown](double fraction) {
                int percent = static_cast<int>(fraction * 100);
                if (percent == shown) return;
                shown = percent;
                _report(fmt::format("自动清理: {}%", percent));
            });
    } catch (const std::exception& e) {
        if (!stop.requested()) {
            console::print("[数据库] 自动清理失败: {}", e.what());
            ok = false;
        }
    }
    _report("");
    return ok;
}

bool AppServices::background_work_running() const {
    return search_fill_.running() || history_.running();
}

// ---- Stop --------------------------------------------------------------------------------

void AppServices::stop() {
    if (stop_called_) return;
    stop_called_ = true;
    // The fills and the retention wind down while the hooks run.
    search_fill_.request_stop();
    history_.request_stop();
    viewer_watch_.request_stop();
    stopping_.store(true);
    const std::string& tag = options_.console_tag;
    for (const Hook& hook : stop_hooks_) stop_step(tag, hook);
    // They use the database and the engine's roll-ups: they end first.
    stop_step(tag, [this] {
        search_fill_.stop_and_join();
        history_.stop_and_join();
        viewer_watch_.stop_and_join();
    });
    // The collection thread uses the database: it is joined before the connection closes.
    engine_.store(nullptr);
    stop_step(tag, [] { shutdown_monitor_engine(); });
    // After the engine: nothing hands the notifier events any more.
    stop_step(tag, [] { alerting::shutdown_notifier(); });
    stop_step(tag, [] {
        if (DatabaseManager::has_instance()) get_db().close();
    });
    // The next run of this process (a test's) decides anew.
    if (viewer_) set_collection_served_elsewhere(false);
}

// ---- The restore -------------------------------------------------------------------------

void AppServices::suspend_background_work() {
    search_fill_.stop_and_join();
    history_.stop_and_join();
}

bool AppServices::stop_collection_for_copy() {
    MonitorEngine* engine = engine_.load();
    if (engine == nullptr) return false;
    bool was_running = engine->is_running();
    engine->stop();
    return was_running;
}

void AppServices::resume_after_failed_restore(bool restart_engine) {
    if (stop_called_) return;
    if (MonitorEngine* engine = engine_.load(); restart_engine && engine != nullptr) {
        engine->start();
    }
    if (retention_scheduled_.load() && !history_.running()) {
        history_.start([this](const Worker::Stop& stop) {
            _retention_schedule(stop, options_.retention_first_delay);
        });
    }
}

}  // namespace nimbrel::app
