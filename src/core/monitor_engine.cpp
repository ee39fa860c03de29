#include "core/monitor_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "config.hpp"
#include "core/alerting/auto_heal.hpp"
#include "core/alerting/patrol.hpp"
#include "core/collection/idle.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "core/sources/plausibility.hpp"
#include "core/sources/real_collection.hpp"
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
    return std::isnan(interval) ? kMinInterval : std::clamp(interval, kMinInterval, kMaxInterval);
}

constexpr std::string_view kInsertSample =
    "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
    "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Range {
    double low;
    double high;
};

// Per metric, in column order: the normal range and one or two anomalous ranges (two are
// picked between with equal chance).
struct MetricRanges {
    Range normal;
    Range anomalous;
    std::optional<Range> anomalous_high;
};
constexpr std::array<MetricRanges, 7> kRanges{{
    {{20, 65}, {76, 92}, std::nullopt},
    {{20, 75}, {91, 99}, std::nullopt},
    {{15, 70}, {86, 98}, std::nullopt},
    {{1, 60}, {101, 450}, std::nullopt},
    {{210, 235}, {180, 199}, Range{241, 260}},
    {{22, 27}, {29, 38}, std::nullopt},
    {{40, 65}, {10, 29}, Range{71, 95}},
}};

// The generator of one sample: SplitMix64 (Steele, Lea & Flood, 2014). Seeding is a single
// store, where std::mt19937 fills and twists 624 words (about 4.6 µs, more than the rest of
// the sample's share of a cycle), and each draw is an add and two multiplies. Its output is a
// bijective mix of the state, so nearby seeds (device × 1000 + second) give unrelated
// streams. It meets UniformRandomBitGenerator, so the standard distributions draw from it.
class SampleGenerator {
  public:
    using result_type = std::uint64_t;

    explicit SampleGenerator(std::uint64_t seed) : state_(seed) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

    result_type operator()() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_;
};

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

double draw(SampleGenerator& rng, Range r) {
    return std::uniform_real_distribution<double>(r.low, r.high)(rng);
}

bool chance(SampleGenerator& rng, double p) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
}

std::chrono::steady_clock::duration wait_duration(double seconds) {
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

}  // namespace

// ---- StopEvent ---------------------------------------------------------------------------

void MonitorEngine::StopEvent::set() {
    {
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
    }
    changed_.notify_all();
}

MonitorEngine::StopEvent::Wake MonitorEngine::StopEvent::wait(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait_duration(seconds),
                      [this] { return set_ || interval_changed_; });
    if (set_) return Wake::stop;
    if (std::exchange(interval_changed_, false)) return Wake::interval_changed;
    return Wake::timeout;
}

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

// ---- MonitorEngine -----------------------------------------------------------------------

MonitorEngine::MonitorEngine(std::optional<double> interval) : db_(get_db()) {
    double value = interval ? *interval : _load_interval_from_config();
    interval_ = std::isfinite(value) ? clamp_interval(value) : kDefaultInterval;
    console::print("[监控引擎] 初始化完成，采集间隔: {}秒", text::format_real(interval_));
}

MonitorEngine::~MonitorEngine() {
    std::lock_guard lock(control_mutex_);
    join_all_locked();
}

double MonitorEngine::_load_interval_from_config() {
    try {
        std::optional<std::string> stored = settings::stored(db_, settings::COLLECT_INTERVAL);
        if (!stored) return kDefaultInterval;
        std::optional<double> value = settings::as_real(settings::COLLECT_INTERVAL, stored);
        if (!value) {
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
        std::lock_guard lock(interval_lock_);
        interval_ = applied;
    }
    console::print("[监控引擎] 采集间隔已更新为 {} 秒", text::format_real(applied));
    // A loop asleep in an hour-long wait must not finish it before the new interval counts.
    std::lock_guard state_lock(state_mutex_);
    if (thread_) thread_->stop_event->interval_changed();
}

double MonitorEngine::get_interval() const {
    std::lock_guard lock(interval_lock_);
    return interval_;
}

void MonitorEngine::add_callback(Callback callback) {
    if (!callback) return;
    std::lock_guard lock(callbacks_lock_);
    if (auto* const* fn = callback.target<void (*)()>()) {
        for (const Callback& known : update_callbacks_) {
            auto* const* other = known.target<void (*)()>();
            if (other && *other == *fn) return;
        }
    }
    update_callbacks_.push_back(std::move(callback));
}

void MonitorEngine::start() {
    std::lock_guard lock(control_mutex_);
    if (is_running_.load()) {
        console::print_line("[监控引擎] 已在运行中，跳过启动");
        return;
    }
    join_finished_locked();
    auto stop_event = std::make_shared<StopEvent>();
    is_running_.store(true);
    {
        std::lock_guard state_lock(state_mutex_);
        thread_.emplace(
            LoopThread{std::thread([this, stop_event] { _collect_loop(stop_event); }), stop_event});
    }
    console::print("[监控引擎] 采集线程已启动，间隔 {} 秒", text::format_real(get_interval()));
}

void MonitorEngine::stop() {
    std::lock_guard lock(control_mutex_);
    if (!is_running_.load()) {
        console::print_line("[监控引擎] 未在运行，跳过停止");
        return;
    }
    std::optional<LoopThread> current;
    {
        std::lock_guard state_lock(state_mutex_);
        current.swap(thread_);
        is_running_.store(false);
    }
    if (current) {
        current->stop_event->set();
        if (current->stop_event->wait_finished(stop_timeout_)) {
            current->thread.join();
        } else {
            // Still in its cycle: it ends by itself once the cycle is over and is joined
            // later (at the latest when the engine is shut down).
            retired_threads_.push_back(std::move(*current));
        }
    }
    {
        // A heal under way ends before the database closes or is replaced.
        std::lock_guard patrol_lock(patrol_mutex_);
        if (auto_healer_) auto_healer_->stop();
    }
    console::print_line("[监控引擎] 采集线程已停止");
}

bool MonitorEngine::is_running() const {
    std::lock_guard lock(state_mutex_);
    return is_running_.load() && thread_ && !thread_->stop_event->is_finished();
}

void MonitorEngine::set_stop_timeout_for_testing(double seconds) {
    std::lock_guard lock(control_mutex_);
    stop_timeout_ = seconds;
}

void MonitorEngine::join_finished_locked() {
    auto finished = [](LoopThread& t) { return t.stop_event->is_finished(); };
    for (LoopThread& t : retired_threads_) {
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
    for (LoopThread& t : retired_threads_) t.stop_event->set();
    for (LoopThread& t : retired_threads_) t.thread.join();
    retired_threads_.clear();
}

void MonitorEngine::_collect_loop(std::shared_ptr<StopEvent> stop_event) {
    pthread_setname_np(pthread_self(), "MonitorThread");
    {
        // A thread left behind by a timed-out stop may still be in its cycle: wait for it.
        std::lock_guard loop_lock(loop_mutex_);
        console::print_line("[监控引擎] 采集线程进入主循环");
        while (!stop_event->is_set()) {
            double wait = kFailurePause;
            try {
                double interval = get_interval();
                _do_collect();
                collection_idle::next_cycle_at(collection_idle::Clock::now() +
                                               wait_duration(interval));
                std::vector<Callback> callbacks;
                {
                    std::lock_guard lock(callbacks_lock_);
                    callbacks = update_callbacks_;
                }
                for (const Callback& callback : callbacks) {
                    try {
                        callback();
                    } catch (...) {
                        console::print("[监控引擎] 回调执行异常: {}",
                                       error_text(std::current_exception()));
                    }
                }
                wait = interval;
            } catch (...) {
                console::print("[监控引擎] 采集循环异常: {}", error_text(std::current_exception()));
            }
            // A changed interval restarts the wait with the new one, counted from the change.
            while (stop_event->wait(wait) == StopEvent::Wake::interval_changed) {
                wait = get_interval();
            }
        }
        collection_idle::next_cycle_at(std::nullopt);
        console::print_line("[监控引擎] 采集线程主循环已退出");
    }
    stop_event->mark_finished();
}

std::int64_t MonitorEngine::_do_collect() {
    // Purge steps keep to the pauses between cycles.
    collection_idle::Cycle cycle;
    std::vector<sources::CollectedDevice> devices = sources::read_devices_to_collect(db_);
    const std::int64_t epoch = std::chrono::floor<std::chrono::seconds>(local_time::Clock::now())
                                   .time_since_epoch()
                                   .count();
    std::vector<sources::SourceDevice> simulated;
    std::vector<sources::CollectedDevice> real;
    for (const sources::CollectedDevice& device : devices) {
        if (device.source.method != sources::Method::simulated) {
            real.push_back(device);
        } else if (device.status == "在线" || device.status == "告警") {
            simulated.push_back({device.id, device.ip_address, {}, "自动"});
        }
    }
    auto deadline = std::chrono::steady_clock::now() + wait_duration(get_interval());
    std::vector<sources::DeviceOutcome> outcomes =
        sources::SimulatedSource().collect(simulated, deadline);
    if (!real.empty()) {
        std::lock_guard lock(real_mutex_);
        if (!real_) {
            real_ = std::make_unique<sources::RealCollection>(
                db_, secrets::default_credentials_file().string());
        }
        std::vector<sources::DeviceOutcome> answers = real_->collect(real, deadline);
        for (sources::DeviceOutcome& outcome : answers) {
            if (outcome.answered) outcome.reason = sources::drop_implausible(outcome.values);
        }
        _note_answers(answers, local_time::format(local_time::Clock::time_point(
                                   std::chrono::seconds(epoch))));
        for (sources::DeviceOutcome& outcome : answers) outcomes.push_back(std::move(outcome));
    } else {
        _note_answers({}, "");
    }

    std::vector<rollups::Accumulator::Sample> samples;
    samples.reserve(outcomes.size());
    for (const sources::DeviceOutcome& outcome : outcomes) {
        if (!outcome.answered) continue;  // no row for a device that did not answer
        rollups::Accumulator::Sample& sample = samples.emplace_back();
        sample.device_id = outcome.device_id;
        for (std::size_t i = 0; i < outcome.values.size() && i < sample.values.size(); ++i) {
            sample.values[i] = outcome.values[i];  // nothing: the source has no such metric
        }
    }
    std::int64_t stored = _store_cycle(epoch, samples);
    _patrol(devices, outcomes);
    return stored;
}

void MonitorEngine::_note_answers(const std::vector<sources::DeviceOutcome>& outcomes,
                                  const std::string& timestamp) {
    std::lock_guard lock(states_mutex_);
    unanswered_ = 0;
    credentials_unreadable_ = false;
    for (const sources::DeviceOutcome& outcome : outcomes) {
        SourceState& state = source_states_[outcome.device_id];
        if (outcome.reason == sources::CREDENTIALS_UNREADABLE) {
            // Not the device's silence: said once for all of them, beside the state it had.
            credentials_unreadable_ = true;
            state.last_error = outcome.reason;
            continue;
        }
        if (outcome.reason == "正在识别设备") {
            // No answer yet, and no silence either: what the cycle before found stands (a dead
            // agent's identification is tried again every other cycle).
            if (!state.answered_last && !state.last_error.empty()) ++unanswered_;
            continue;
        }
        state.answered_last = outcome.answered;
        if (outcome.answered) {
            state.last_answer = timestamp;
            state.last_error = outcome.reason;  // values it sent that cannot be, if any
            continue;
        }
        state.last_error = outcome.reason;
        ++unanswered_;
    }
}

std::map<std::int64_t, SourceState> MonitorEngine::source_states() const {
    std::lock_guard lock(states_mutex_);
    return source_states_;
}

int MonitorEngine::unanswered_devices() const {
    std::lock_guard lock(states_mutex_);
    return unanswered_;
}

bool MonitorEngine::credentials_unreadable() const {
    std::lock_guard lock(states_mutex_);
    return credentials_unreadable_;
}

std::int64_t MonitorEngine::_store_cycle(std::int64_t epoch,
                                         const std::vector<rollups::Accumulator::Sample>& samples) {
    if (samples.empty()) return 0;
    // One instant gives the stored local time and the roll-ups' UTC bucket.
    const Value timestamp(
        local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch))));
    std::vector<Params> batch;
    batch.reserve(samples.size());
    for (const rollups::Accumulator::Sample& sample : samples) {
        Params params;
        params.reserve(9);
        params.emplace_back(static_cast<long long>(sample.device_id));
        for (const std::optional<double>& v : sample.values) {
            params.push_back(v ? Value(*v) : Value());
        }
        params.push_back(timestamp);
        batch.push_back(std::move(params));
    }

    std::lock_guard lock(rollup_mutex_);
    prepare_rollups_locked();
    bool wrote = false;
    bool committed = db_.transaction([&](Transaction& tx) {
        for (const Params& params : batch) tx.execute(kInsertSample, params);
        // One transaction under the connection's lock: the batch's ids are consecutive.
        std::int64_t last = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
        std::int64_t first = last - static_cast<std::int64_t>(batch.size()) + 1;
        // Until the queue is made, the samples are left to it rather than claimed here.
        if (rollups_prepared_) wrote = accumulator_.write_finished(tx, epoch, first);
    });
    if (committed && rollups_prepared_) accumulator_.commit(epoch, samples, wrote);
    return static_cast<std::int64_t>(batch.size());
}

bool MonitorEngine::prepare_rollups() {
    std::lock_guard lock(rollup_mutex_);
    return prepare_rollups_locked();
}

bool MonitorEngine::prepare_rollups_locked() {
    if (!rollups_prepared_) {
        rollups_prepared_ =
            db_.transaction([](Transaction& tx) { rollups::queue_unaccounted(tx); });
    }
    return rollups_prepared_;
}

rollups::Buckets MonitorEngine::held_rollups_for_testing() {
    std::lock_guard lock(rollup_mutex_);
    return accumulator_.held();
}

void MonitorEngine::set_patrol_listener(PatrolListener listener) {
    std::lock_guard lock(patrol_mutex_);
    patrol_listener_ = std::move(listener);
}

void MonitorEngine::_patrol(const std::vector<sources::CollectedDevice>& devices,
                            const std::vector<sources::DeviceOutcome>& outcomes) {
    PatrolSettings settings = read_patrol_settings(db_);
    std::lock_guard lock(patrol_mutex_);
    if (!settings.enabled) {
        patrol_.reset();  // switched on again later, it starts from what the database says
        return;
    }
    if (!patrol_) {
        patrol_ = std::make_unique<Patrol>(db_);
        patrol_->restore();
    }
    std::map<std::int64_t, const std::string*> status;
    for (const sources::CollectedDevice& device : devices) status[device.id] = &device.status;
    std::vector<PatrolSample> samples;
    samples.reserve(outcomes.size());
    for (const sources::DeviceOutcome& outcome : outcomes) {
        if (!outcome.answered) continue;
        auto known = status.find(outcome.device_id);
        samples.push_back({outcome.device_id, known != status.end() ? *known->second : "",
                           outcome.values});
    }
    std::vector<PatrolEvent> events = patrol_->check(samples, settings);
    if (events.empty()) return;
    if (patrol_listener_) patrol_listener_(events);
    if (settings.auto_heal) {
        // The heals are simulated: only a simulated device's faults are healed by themselves.
        std::set<std::int64_t> simulated;
        for (const sources::CollectedDevice& device : devices) {
            if (device.source.method == sources::Method::simulated) simulated.insert(device.id);
        }
        std::vector<PatrolEvent> healable;
        for (const PatrolEvent& event : events) {
            if (simulated.contains(event.device_id)) healable.push_back(event);
        }
        if (healable.empty()) return;
        if (!auto_healer_) auto_healer_ = std::make_unique<AutoHealer>();
        auto_healer_->heal(healable);
    }
}

void MonitorEngine::wait_heals_for_testing() {
    std::lock_guard lock(patrol_mutex_);
    if (auto_healer_) auto_healer_->wait_idle();
}

MockSample MonitorEngine::_generate_mock_data(std::int64_t device_id) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return _generate_mock_data(device_id,
                               std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

MockSample MonitorEngine::_generate_mock_data(std::int64_t device_id, std::int64_t unix_seconds) {
    std::int64_t second_of_hour = ((unix_seconds % 3600) + 3600) % 3600;
    // A fresh generator per sample, private to this call: the same (device, second of the
    // hour) always gives the same sample, and concurrent collections share no state.
    SampleGenerator rng(static_cast<std::uint64_t>(device_id * 1000 + second_of_hour));

    MockSample sample;
    sample.device_id = device_id;
    bool healthy = chance(rng, 0.85);
    int anomalous = healthy ? -1 : std::uniform_int_distribution<int>(0, 6)(rng);
    for (std::size_t i = 0; i < kRanges.size(); ++i) {
        const MetricRanges& m = kRanges[i];
        double value;
        if (static_cast<int>(i) != anomalous) {
            value = draw(rng, m.normal);
        } else if (m.anomalous_high && chance(rng, 0.5)) {
            value = draw(rng, *m.anomalous_high);
        } else {
            value = draw(rng, m.anomalous);
        }
        sample.values[i] = round2(value);
    }
    return sample;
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
        std::int64_t cap =
            device_ids.empty() ? limit : limit * static_cast<std::int64_t>(device_ids.size());
        sql += " LIMIT ?";
        params.emplace_back(static_cast<long long>(cap));
    }
    return db_.query(sql, params);
}

std::int64_t MonitorEngine::clear_old_data(int days) {
    try {
        std::int64_t deleted =
            db_.execute("DELETE FROM monitor_data WHERE DATE(timestamp) < DATE('now', ?)",
                       {fmt::format("-{} days", days)});
        deleted = std::max<std::int64_t>(deleted, 0);
        console::print("[监控引擎] 已清理 {} 条超过 {} 天的监控数据", deleted, days);
        return deleted;
    } catch (const std::exception& e) {
        console::print("[监控引擎] 清理历史数据失败: {}", e.what());
        return 0;
    }
}

// ---- Process-wide instance ---------------------------------------------------------------

MonitorEngine& get_monitor_engine() {
    std::lock_guard lock(instance_mutex);
    if (!instance) instance = std::make_unique<MonitorEngine>();
    return *instance;
}

void shutdown_monitor_engine() {
    std::unique_ptr<MonitorEngine> engine;
    {
        std::lock_guard lock(instance_mutex);
        engine = std::move(instance);
    }
    if (!engine) return;
    if (engine->is_running()) engine->stop();
    engine.reset();  // joins whatever thread is left
}

}  // namespace nimbrel
