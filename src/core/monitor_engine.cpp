/*
 * Runs the collection loop on a thread of its own: each round takes samples, stores them, tells
 * the observers, then calls the callbacks, and sleeps until the next point of the interval's grid.
 * Each thread has its own StopEvent, through which it is told to stop or that the interval changed
 * and through which it reports its end. control_mutex_ serialises starting, stopping and joining,
 * and is taken before state_mutex_, which guards what the loop and other threads share. The last
 * part keeps one engine per process, created on first use.
 */
#include "core/monitor_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "config.hpp"
#include "core/alerting/patrol_observer.hpp"
#include "core/collection/cycle.hpp"
#include "core/collection/idle.hpp"
#include "core/collection/observer.hpp"
#include "core/collection/schedule.hpp"
#include "core/settings/settings.hpp"
#include "core/sources/simulated_source.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

constexpr double kDefaultInterval = settings::COLLECT_INTERVAL.fallback;
constexpr double kMinInterval = 1.0;
// An hour: longer intervals are not a collection any more, and 1e300 would never wake.
constexpr double kMaxInterval = settings::COLLECT_INTERVAL.max;
constexpr double kFailurePause = 2.0;
// Longer waits are cut here; only keeps the clock arithmetic finite.
constexpr double kLongestWait = 1e7;

// NaN becomes the floor.
double clamp_interval(double interval) {
    // std::clamp hands a NaN back unchanged, so it is tested first. 0.2 becomes 1.0.
    return std::isnan(interval) ? kMinInterval : std::clamp(interval, kMinInterval, kMaxInterval);
}

std::chrono::steady_clock::duration wait_duration(double seconds) {
    // A cast to the clock's integer ticks overflows for a huge value; a negative wait becomes
    // none.
    seconds = std::clamp(seconds, 0.0, kLongestWait);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::mutex instance_mutex;
std::unique_ptr<MonitorEngine> instance;  // guarded by instance_mutex
// Read by the loop each cycle without a lock, hence atomic.
std::atomic<bool> served_elsewhere{false};
constexpr char kServedElsewhereLine[] = "[监控引擎] 采集服务正在采集此数据库，本窗口不采集";

}  // namespace

// ---- StopEvent ---------------------------------------------------------------------------

void MonitorEngine::StopEvent::set() {
    {
        // The flag changes under the mutex that waiters hold while testing it, so a wake-up cannot
        // fall between their test and their sleep.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool MonitorEngine::StopEvent::is_set() {
    std::lock_guard lock(mutex_);
    return set_;
}

void MonitorEngine::StopEvent::interval_changed() {
    {
        std::lock_guard lock(mutex_);
        interval_changed_ = true;
        // Several changes before the loop wakes count as one, with the time of the last.
        changed_at_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

MonitorEngine::StopEvent::Wake MonitorEngine::StopEvent::wait_until(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point* changed_at) {
    std::unique_lock lock(mutex_);
    // A flag raised while the loop was busy in a cycle ends the wait at once.
    changed_.wait_until(lock, deadline, [this] { return set_ || interval_changed_; });
    if (set_) return Wake::stop;
    // Cleared on reading, or the caller's next wait would return at once again.
    if (std::exchange(interval_changed_, false)) {
        if (changed_at) *changed_at = changed_at_;
        return Wake::interval_changed;
    }
    return Wake::timeout;
}

// finished_ is never cleared, so whoever waits later returns immediately; each start makes a fresh
// event.
void MonitorEngine::StopEvent::mark_finished() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

bool MonitorEngine::StopEvent::is_finished() {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool MonitorEngine::StopEvent::wait_finished(double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait_duration(seconds), [this] { return finished_; });
}

void MonitorEngine::StopEvent::wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_; });
}

// ---- MonitorEngine -----------------------------------------------------------------------

MonitorEngine::MonitorEngine(std::optional<double> interval)
    : db_(get_db()),
      store_(db_),
      cycle_(std::make_unique<collection::CollectionCycle>(db_, status_)),
      patrol_(std::make_shared<PatrolObserver>(db_)),
      observers_{patrol_} {
    double value = interval ? *interval : _load_interval_from_config();
    // Infinity and NaN fall back to the default here, whereas set_interval clamps them to the
    // limits.
    interval_ = std::isfinite(value) ? clamp_interval(value) : kDefaultInterval;
    console::print("[监控引擎] 初始化完成，采集间隔: {}秒", text::format_real(interval_));
}

MonitorEngine::~MonitorEngine() {
    // The loops use this object, so every thread must have ended before its members go.
    std::lock_guard lock(control_mutex_);
    join_all_locked();
}

double MonitorEngine::_load_interval_from_config() {
    try {
        std::optional<std::string> stored = settings::stored(db_, settings::COLLECT_INTERVAL);
        if (!stored) return kDefaultInterval;
        std::optional<double> value = settings::as_real(settings::COLLECT_INTERVAL, stored);
        if (!value) {
            // Caught below, so an unreadable setting and a failed read end in the same default.
            throw std::invalid_argument("could not convert string to float: '" + *stored + "'");
        }
        console::print("[监控引擎] 从配置加载采集间隔: {}秒", text::format_real(*value));
        return *value;
    } catch (const std::exception& e) {
        console::print("[监控引擎] 加载配置失败，使用默认值: {}", e.what());
        return kDefaultInterval;
    }
}

void MonitorEngine::set_interval(double interval) {
    double applied = clamp_interval(interval);
    {
        std::lock_guard lock(state_mutex_);
        interval_ = applied;
    }
    console::print("[监控引擎] 采集间隔已更新为 {} 秒", text::format_real(applied));
    // A loop asleep in an hour-long wait must not finish it before the new interval counts.
    std::lock_guard state_lock(state_mutex_);
    // Signalled after interval_ is set, so the woken loop reads the new value. The lock keeps
    // stop() from taking thread_ away meanwhile.
    if (thread_) thread_->stop_event->interval_changed();
}

double MonitorEngine::get_interval() const {
    std::lock_guard lock(state_mutex_);
    return interval_;
}

void MonitorEngine::add_callback(Callback callback) {
    if (!callback) return;
    std::lock_guard lock(state_mutex_);
    // Only plain functions can be compared; a lambda or other callable is added each time it is
    // passed.
    if (auto* const* fn = callback.target<void (*)()>()) {
        for (const Callback& known : update_callbacks_) {
            auto* const* other = known.target<void (*)()>();
            if (other && *other == *fn) return;
        }
    }
    update_callbacks_.push_back(std::move(callback));
}

void MonitorEngine::start() {
    if (collection_served_elsewhere()) {
        console::print_line(kServedElsewhereLine);
        return;
    }
    std::lock_guard lock(control_mutex_);
    if (is_running_.load()) {
        console::print_line("[监控引擎] 已在运行中，跳过启动");
        return;
    }
    // Threads that have ended since a timed-out stop are joined first, so the list of earlier
    // events names only those that may still run.
    join_finished_locked();
    auto stop_event = std::make_shared<StopEvent>();
    std::vector<std::shared_ptr<StopEvent>> earlier;
    for (const LoopThread& t : retired_threads_) earlier.push_back(t.stop_event);
    is_running_.store(true);
    {
        std::lock_guard state_lock(state_mutex_);
        // The event is shared by the thread and this record, so it stays valid whichever lets go
        // first.
        thread_.emplace(LoopThread{std::thread([this, stop_event, earlier = std::move(earlier)] {
                                       _collect_loop(stop_event, earlier);
                                   }),
                                   stop_event});
    }
    console::print("[监控引擎] 采集线程已启动，间隔 {} 秒", text::format_real(get_interval()));
}

void MonitorEngine::stop() {
    {
        std::lock_guard lock(control_mutex_);
        if (!is_running_.load()) {
            console::print_line("[监控引擎] 未在运行，跳过停止");
            return;
        }
        std::optional<LoopThread> current;
        {
            std::lock_guard state_lock(state_mutex_);
            // From here on set_interval and is_running see no current thread, while this function
            // alone holds it.
            current.swap(thread_);
            is_running_.store(false);
        }
        if (current) {
            current->stop_event->set();
            // The loop itself takes state_mutex_ but not control_mutex_, so it can finish while
            // this waits.
            if (current->stop_event->wait_finished(stop_timeout_)) {
                current->thread.join();
            } else {
                // Still in its cycle: it ends by itself once the cycle is over and is joined
                // later (at the latest when the engine is shut down).
                retired_threads_.push_back(std::move(*current));
            }
        }
    }
    // What the observers run by themselves (a heal under way) ends before the database closes
    // or is replaced.
    for (const auto& observer : observers()) observer->engine_stopped();
    // A restart then has nothing of this run to fold in (a cycle still finishing after a
    // timed-out stop holds its minute until the next stop or the shutdown).
    write_held_rollups();
    console::print_line("[监控引擎] 采集线程已停止");
}

bool MonitorEngine::is_running() const {
    std::lock_guard lock(state_mutex_);
    return is_running_.load() && thread_ && !thread_->stop_event->is_finished();
}

// Empty when stopped or when the last completed cycle kept within its interval.
std::optional<double> MonitorEngine::lagging_cycle_seconds() const {
    std::lock_guard lock(state_mutex_);
    if (!is_running_.load()) return std::nullopt;
    return lagging_cycle_;
}

void MonitorEngine::set_stop_timeout_for_testing(double seconds) {
    std::lock_guard lock(control_mutex_);
    stop_timeout_ = seconds;
}

void MonitorEngine::join_finished_locked() {
    auto finished = [](LoopThread& t) { return t.stop_event->is_finished(); };
    for (LoopThread& t : retired_threads_) {
        // join makes the thread not joinable, which the erase below goes by; destroying a joinable
        // std::thread would end the process.
        if (finished(t)) t.thread.join();
    }
    std::erase_if(retired_threads_, [](LoopThread& t) { return !t.thread.joinable(); });
}

void MonitorEngine::join_all_locked() {
    {
        std::lock_guard state_lock(state_mutex_);
        if (thread_) retired_threads_.push_back(std::move(*thread_));
        thread_.reset();
        is_running_.store(false);
    }
    // state_mutex_ is released by now, since the loops need it to finish. All are told to stop
    // before the first join, so they wind down together, however long their cycles take.
    for (LoopThread& t : retired_threads_) t.stop_event->set();
    for (LoopThread& t : retired_threads_) t.thread.join();
    retired_threads_.clear();
}

// Runs until its event is set. A failed cycle is printed and followed by a pause, and does not end
// the loop.
void MonitorEngine::_collect_loop(std::shared_ptr<StopEvent> stop_event,
                                  std::vector<std::shared_ptr<StopEvent>> earlier) {
    pthread_setname_np(pthread_self(), "MonitorThread");
    {
        // A thread left behind by a timed-out stop may still be in its cycle: at most one loop
        // collects at a time.
        for (const std::shared_ptr<StopEvent>& e : earlier) e->wait_finished();
        console::print_line("[监控引擎] 采集线程进入主循环");
        {
            // The value belongs to the run before.
            std::lock_guard lock(state_mutex_);
            lagging_cycle_.reset();
        }
        using Clock = collection::ScheduleClock;
        // The cycles are due on the interval's grid from here (collection/schedule.hpp).
        Clock::time_point deadline = Clock::now();
        while (!stop_event->is_set()) {
            Clock::time_point next;
            try {
                const double interval = get_interval();
                const Clock::duration step = wait_duration(interval);
                const Clock::time_point started = Clock::now();
                _do_collect();
                // Counted from the due time, not from the cycle's end, so a cycle's own length
                // does not push the later ones back.
                next = collection::next_cycle_start(deadline, step, Clock::now());
                collection_idle::next_cycle_at(next);
                std::vector<Callback> callbacks;
                {
                    std::lock_guard lock(state_mutex_);
                    // Copied so that callbacks run without the lock and may call add_callback or
                    // get_interval themselves.
                    callbacks = update_callbacks_;
                }
                for (const Callback& callback : callbacks) {
                    try {
                        // One that throws does not keep the others from running, nor count as a
                        // failed cycle.
                        callback();
                    } catch (...) {
                        console::print("[监控引擎] 回调执行异常: {}",
                                       error_text(std::current_exception()));
                    }
                }
                const Clock::time_point ended = Clock::now();
                // Slow callbacks may have run past the point chosen before them, so it is worked
                // out again.
                if (Clock::time_point later = collection::next_cycle_start(deadline, step, ended);
                    later != next) {
                    next = later;
                    collection_idle::next_cycle_at(next);
                }
                const double took = std::chrono::duration<double>(ended - started).count();
                std::lock_guard lock(state_mutex_);
                // The callbacks count too: at a 5 second interval, 7.2 seconds are kept and
                // exactly 5 are not. A cycle that throws leaves the earlier value.
                lagging_cycle_ = took > interval ? std::optional<double>(took) : std::nullopt;
            } catch (...) {
                console::print("[监控引擎] 采集循环异常: {}", error_text(std::current_exception()));
                // After a failure the grid starts over once the pause is over.
                next = Clock::now() + wait_duration(kFailurePause);
            }
            // A changed interval starts a new grid at the change.
            Clock::time_point changed_at;
            while (stop_event->wait_until(next, &changed_at) == StopEvent::Wake::interval_changed) {
                // Going from 60 to 5 seconds at 12 seconds sets the next cycle for 17. If the
                // change came during a long cycle, that time may be past already, and the next
                // wait times out at once.
                next = changed_at + wait_duration(get_interval());
                collection_idle::next_cycle_at(next);
            }
            // The next round's grid is counted from here, whether it was reached by schedule,
            // pause or change.
            deadline = next;
        }
        collection_idle::next_cycle_at(std::nullopt);
        console::print_line("[监控引擎] 采集线程主循环已退出");
    }
    // Last, because whoever waits for it may join this thread or begin collecting.
    stop_event->mark_finished();
}

std::int64_t MonitorEngine::_do_collect() {
    // Asked again each cycle, as the flag may be set while the loop runs.
    if (collection_served_elsewhere()) {
        console::print_line(kServedElsewhereLine);
        return 0;
    }
    // Purge steps keep to the pauses between cycles.
    collection_idle::Cycle idle;
    collection::CycleResult cycle = cycle_->run(wait_duration(get_interval()));
    // Stored first, so the observers are told of a cycle only after its samples went to the store.
    std::int64_t stored = store_.store(cycle.epoch, cycle.samples);
    for (const auto& observer : observers()) observer->cycle_finished(cycle);
    return stored;
}

std::vector<std::shared_ptr<collection::CycleObserver>> MonitorEngine::observers() const {
    // A copy, so observers are called without the lock; one added meanwhile is not in the list
    // being walked.
    std::lock_guard lock(state_mutex_);
    return observers_;
}

void MonitorEngine::add_observer(std::shared_ptr<collection::CycleObserver> observer) {
    if (!observer) return;
    std::lock_guard lock(state_mutex_);
    observers_.push_back(std::move(observer));
}

std::map<std::int64_t, SourceState> MonitorEngine::source_states() const {
    return status_.states();
}

int MonitorEngine::unanswered_devices() const {
    return status_.unanswered();
}

bool MonitorEngine::credentials_unreadable() const {
    return status_.credentials_unreadable();
}

std::int64_t MonitorEngine::_store_cycle(std::int64_t epoch, const std::vector<Sample>& samples) {
    return store_.store(epoch, samples);
}

bool MonitorEngine::prepare_rollups() {
    return store_.prepare_rollups();
}

bool MonitorEngine::write_held_rollups() {
    return store_.write_held();
}

rollups::Buckets MonitorEngine::held_rollups_for_testing() {
    return store_.held_for_testing();
}

std::size_t MonitorEngine::held_rollups_bytes_for_testing() {
    return store_.held_bytes_for_testing();
}

void MonitorEngine::set_patrol_listener(PatrolListener listener) {
    patrol_->set_listener(std::move(listener));
}

void MonitorEngine::wait_heals_for_testing() {
    patrol_->wait_heals_for_testing();
}

Sample MonitorEngine::_generate_mock_data(std::int64_t device_id) {
    return sources::simulated_sample(device_id);
}

Sample MonitorEngine::_generate_mock_data(std::int64_t device_id, std::int64_t unix_seconds) {
    return sources::simulated_sample(device_id, unix_seconds);
}

Rows MonitorEngine::get_latest_data(const std::vector<std::int64_t>& device_ids,
                                    std::int64_t limit) {
    std::string sql = "SELECT * FROM monitor_data";
    Params params;
    if (!device_ids.empty()) {
        std::string marks;
        for (std::int64_t id : device_ids) {
            marks += marks.empty() ? "?" : ", ?";
            params.emplace_back(static_cast<long long>(id));
        }
        sql += " WHERE device_id IN (" + marks + ")";
    }
    sql += " ORDER BY timestamp DESC";
    if (limit > 0) {
        // The cap is for all rows together: limit 10 with devices 4 and 9 gives at most 20, newest
        // first. No devices means every device; a limit of 0 or less means no cap.
        std::int64_t cap =
            device_ids.empty() ? limit : limit * static_cast<std::int64_t>(device_ids.size());
        sql += " LIMIT ?";
        params.emplace_back(static_cast<long long>(cap));
    }
    return db_.query(sql, params);
}

std::int64_t MonitorEngine::clear_old_data(int days) {
    try {
        // Compares whole dates: for 7 days, rows dated exactly seven days back stay.
        std::int64_t deleted =
            db_.execute("DELETE FROM monitor_data WHERE DATE(timestamp) < DATE('now', ?)",
                       {fmt::format("-{} days", days)});
        // A failed statement gives -1, reported as nothing deleted.
        deleted = std::max<std::int64_t>(deleted, 0);
        console::print("[监控引擎] 已清理 {} 条超过 {} 天的监控数据", deleted, days);
        return deleted;
    } catch (const std::exception& e) {
        console::print("[监控引擎] 清理历史数据失败: {}", e.what());
        return 0;
    }
}

// ---- Process-wide instance ---------------------------------------------------------------

void set_collection_served_elsewhere(bool elsewhere) {
    served_elsewhere.store(elsewhere);
}

bool collection_served_elsewhere() {
    return served_elsewhere.load();
}

double collection_interval() {
    if (collection_served_elsewhere()) {
        // Read from the settings, so that no engine is created here only to ask it, and held to
        // the engine's own limits.
        return clamp_interval(settings::read_real(settings::COLLECT_INTERVAL));
    }
    return get_monitor_engine().get_interval();
}

MonitorEngine& get_monitor_engine() {
    // Held during construction too, so two first callers cannot build two engines. The reference
    // lasts until shutdown_monitor_engine.
    std::lock_guard lock(instance_mutex);
    if (!instance) instance = std::make_unique<MonitorEngine>();
    return *instance;
}

void shutdown_monitor_engine() {
    std::unique_ptr<MonitorEngine> engine;
    {
        std::lock_guard lock(instance_mutex);
        // Taken out first, so the slow stop below does not hold instance_mutex. A later
        // get_monitor_engine builds a new engine.
        engine = std::move(instance);
    }
    if (!engine) return;
    if (engine->is_running()) engine->stop();
    // Also what a collection run by hand while stopped added.
    engine->write_held_rollups();
    engine.reset();  // joins whatever thread is left
}

}  // namespace nimbrel
