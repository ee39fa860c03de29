// What the patrol adds to a collection cycle of 1,000 devices: each iteration runs the cycle
// without the patrol and the same cycle with it (the device list read, the samples stored with
// their roll-ups, the patrol's settings read; then the patrol's check, its raises saved and the
// events handed to the notifier), and the collecting thread's CPU time of each is measured.
//
//   quiet     every value in range;
//   breaches  5 % of the devices out of range at any time: a new group of 50 every 8 cycles,
//             so that each 8 cycles 50 faults are raised (saved, devices "告警", one digest)
//             and the group before clears;
//   slow_webhook  the breaches, with the notifier sending to a webhook on loopback that never
//             answers (the send gives up after its 5 s): the cycle's wall time against the same
//             cycles with every channel off.
//
//   tree      the same 1,000 devices as a three-level tree (10 core switches, 100 access
//             switches, 890 servers), one core switch down with everything behind it (101
//             devices "离线", no samples) and 5 maintenance windows elsewhere (add_windows): the
//             cycle's CPU with the patrol (its dependencies and windows read, the offline
//             samples, the holds) against without, and the messages the outage queues for one
//             channel (one root cause naming the 100 held back).
//
//   storm     1,000 raises in one cycle's transaction, then 1,000 recoveries, with the webhook
//             hanging and the mail to a real SMTP server on loopback: how long until the mail's
//             first message leaves, and until a 紧急 raise queued after the storm does.
//
// Prints "patrol: 1000 devices, cycle cpu on/off {ratio} quiet, {ratio} with breaches", then
// last "notify storm: 1000 devices, mail first send {ms} ms with webhook hanging, urgent after
// storm {ms} ms", and last "patrol tree: 1000 devices, 1 core switch down, cycle cpu on/off
// {ratio}, messages {n}".
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "core/alerting/dependencies.hpp"
#include "core/alerting/maintenance_windows.hpp"
#include "core/alerting/notifier.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/alerting/outbox.hpp"
#include "core/alerting/patrol.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "support/notify_servers.hpp"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kDevices = 1000;
constexpr int kGroups = 20;          // 1 in 20 devices in breach: 5 %
constexpr int kCyclesPerGroup = 8;   // a group breaches this long, then the next one
constexpr double kBreachingCpuTemp = 95.0;  // beyond the diagnosis limit (90) and the rule's

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

fs::path base_dir() {
    return fs::temp_directory_path() / fmt::format("nimbrel-bench-patrol-{}", getpid());
}

// A room of 1,000 simulated devices "在线" on a fresh database, the patrol switched on.
void make_database() {
    console::Capture quiet;
    fs::remove_all(base_dir());
    fs::create_directories(base_dir() / "data");
    override_base_dir_for_testing(base_dir().string());
    if (!init_database()) throw std::runtime_error("init_database failed");
    DatabaseManager& db = get_db();
    db.execute("DELETE FROM devices");
    generate_alarm_rules(db);  // the six default rules, as a new installation has them
    std::vector<Params> rows;
    for (int i = 0; i < kDevices; ++i) {
        rows.push_back({fmt::format("BENCH-{:04d}", i), "服务器",
                        fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256), "在线"});
    }
    db.execute_many("INSERT INTO devices (name, device_type, ip_address, status) VALUES (?, ?, ?, ?)",
                    rows);
    db.execute("INSERT OR REPLACE INTO system_config (config_key, config_value) VALUES "
               "('auto_patrol_enabled', '1')");
}

// The cycle as the engine runs it, with the patrol or without it.
class Cycle {
  public:
    Cycle() : db_(get_db()), engine_(5.0) {
        engine_.prepare_rollups();
        epoch_ = std::chrono::floor<std::chrono::seconds>(local_time::Clock::now())
                     .time_since_epoch()
                     .count();
    }

    // One cycle; `breaches`: this cycle's group is out of range; the devices of `down` do not
    // answer. With `patrol`, the cycle's samples are checked as the patrol observer checks them
    // (the dependencies read, the offline samples and holds added) and what is raised or
    // cleared goes to `listener`.
    void run(bool patrol, bool breaches, const PatrolListener& listener = {},
             const std::set<std::int64_t>& down = {}) {
        std::vector<sources::CollectedDevice> devices = sources::read_collected_devices(db_);
        int group = breaches ? (patrol_cycles_ / kCyclesPerGroup) % kGroups : -1;
        std::vector<Sample> samples;
        samples.reserve(devices.size());
        for (const sources::CollectedDevice& device : devices) {
            if (down.contains(device.id)) continue;
            Sample& sample = samples.emplace_back();
            sample.device_id = device.id;
            sample.values = {50.0, 55.0, 60.0, 20.0, 220.0, 24.0, 50.0};
            if (device.id % kGroups == group) sample.values[0] = kBreachingCpuTemp;
        }
        epoch_ += 5;
        engine_._store_cycle(epoch_, samples);
        PatrolSettings settings = read_patrol_settings(db_);
        if (!patrol) return;
        double start = thread_cpu_seconds();
        ++patrol_cycles_;
        if (!patrol_) {
            patrol_ = std::make_unique<Patrol>(db_);
            patrol_->restore();
        }
        std::map<std::int64_t, const std::string*> status;
        for (const sources::CollectedDevice& device : devices) status[device.id] = &device.status;
        std::vector<PatrolSample> checked;
        checked.reserve(samples.size());
        for (const Sample& sample : samples) {
            checked.push_back({sample, *status.at(sample.device_id)});
        }
        const alerting::Dependencies dependencies = alerting::Dependencies::load(db_);
        if (!dependencies.empty()) {
            dependencies.add_offline(checked, {down.begin(), down.end()});
            dependencies.hold(checked, [this](std::int64_t id) { return patrol_->is_offline(id); });
        }
        const std::map<std::int64_t, std::string> maintained = alerting::devices_in_maintenance(
            db_, std::chrono::sys_seconds(std::chrono::seconds(epoch_)));
        for (PatrolSample& sample : checked) {
            auto window = maintained.find(sample.device_id);
            if (window == maintained.end()) continue;
            sample.hold = PatrolHold{PatrolHold::Kind::maintenance,
                                     alerting::maintenance_reason(window->second)};
        }
        std::vector<PatrolEvent> events = patrol_->check(checked, settings);
        raised_ += std::count_if(events.begin(), events.end(), [](const PatrolEvent& e) {
            return e.kind == PatrolEvent::Kind::raised;
        });
        if (!events.empty() && listener) listener(events);
        patrol_cpu_ += thread_cpu_seconds() - start;
    }

    std::int64_t raised() const { return raised_; }
    // The CPU seconds of the patrol's own part (check, saves, hand-over) since the last reset.
    double patrol_cpu() const { return patrol_cpu_; }
    void reset_counts() {
        raised_ = 0;
        patrol_cpu_ = 0;
    }

  private:
    DatabaseManager& db_;
    MonitorEngine engine_;
    std::unique_ptr<Patrol> patrol_;
    std::int64_t epoch_ = 0;
    int patrol_cycles_ = 0;
    std::int64_t raised_ = 0;
    double patrol_cpu_ = 0;
};

Cycle* cycle = nullptr;

// The mean CPU seconds of a cycle without and with the patrol, by case.
struct Measured {
    double off = 0;
    double on = 0;
};
std::map<std::string, Measured> measured;

void notify(const std::vector<PatrolEvent>& events) {
    alerting::get_notifier().notify(events);
}

void BM_Cycle(benchmark::State& state, bool breaches) {
    double off = 0;
    double on = 0;
    // Which of the two goes first is drawn each time: what comes every n cycles (a minute's
    // roll-ups, a WAL checkpoint) must not fall on one of them only.
    std::mt19937 draw(7);
    for (auto _ : state) {
        bool on_first = std::bernoulli_distribution(0.5)(draw);
        for (bool patrol : {on_first, !on_first}) {
            double start = thread_cpu_seconds();
            cycle->run(patrol, breaches, notify);
            (patrol ? on : off) += thread_cpu_seconds() - start;
        }
    }
    double n = static_cast<double>(state.iterations());
    state.counters["cpu_off_ms"] = off / n * 1e3;
    state.counters["cpu_on_ms"] = on / n * 1e3;
    state.counters["on/off"] = on / off;
    state.counters["patrol_ms"] = cycle->patrol_cpu() / n * 1e3;
    state.counters["raised"] = static_cast<double>(cycle->raised());
    cycle->reset_counts();
    measured[breaches ? "breaches" : "quiet"] = {off / n, on / n};
}

// The tree: 10 core switches, 100 access switches (ten per core), 890 servers (spread over
// the access switches); core 0 goes down with its access switches and their servers, as the
// collection marks them "离线" after their silent cycles. Made at the first run.
std::set<std::int64_t> tree_down;
std::int64_t tree_outbox_mark = -1;
std::int64_t tree_messages = -1;

// Five maintenance windows beside the outage, none over it: the servers behind core 1 now
// (one-off), the servers in "B区" every day all day (weekly, by location), core switches 5–9 on
// weekend nights (weekly, by device), every device last week and the switches tomorrow (one-off,
// not in force). What they cover answers in range: they cost their reading and their holds, and
// add no message.
void add_windows(const std::vector<std::int64_t>& ids) {
    DatabaseManager& db = get_db();
    using std::chrono::hours;
    const auto now = local_time::Clock::now();
    auto at = [&](hours offset) { return local_time::format(now + offset); };
    for (int k = 0; k < 890; ++k) {
        if (k % 100 >= 20 && k % 100 < 30) {
            db.execute("UPDATE devices SET location = ? WHERE id = ?",
                       {fmt::format("B区-{:02}机柜-U{:02}", k % 10, k / 100),
                        ids[static_cast<std::size_t>(110 + k)]});
        }
    }
    using alerting::MaintenanceWindow;
    std::vector<MaintenanceWindow> windows(5);
    windows[0].name = "核心交换机-02 下的服务器巡检";
    windows[0].scope = MaintenanceWindow::Scope::devices;
    for (int k = 0; k < 890; ++k) {
        if (k % 100 >= 10 && k % 100 < 20) {
            windows[0].device_ids.push_back(ids[static_cast<std::size_t>(110 + k)]);
        }
    }
    windows[0].start_at = at(hours(-1));
    windows[0].end_at = at(hours(24));
    windows[1].name = "B区 日常维护";
    windows[1].scope = MaintenanceWindow::Scope::location;
    windows[1].scope_value = "B区";
    windows[1].kind = MaintenanceWindow::Kind::weekly;
    windows[1].weekdays = 0x7f;
    windows[1].start_time = "00:00";
    windows[1].end_time = "24:00";
    windows[2].name = "核心交换机 周末维护";
    windows[2].scope = MaintenanceWindow::Scope::devices;
    for (int c = 5; c < 10; ++c) windows[2].device_ids.push_back(ids[static_cast<std::size_t>(c)]);
    windows[2].kind = MaintenanceWindow::Kind::weekly;
    windows[2].weekdays = (1u << 5) | (1u << 6);
    windows[2].start_time = "23:00";
    windows[2].end_time = "03:00";
    windows[3].name = "上周机房断电";
    windows[3].start_at = at(hours(-7 * 24));
    windows[3].end_at = at(hours(-7 * 24 + 4));
    windows[4].name = "明日交换机升级";
    windows[4].scope = MaintenanceWindow::Scope::device_type;
    windows[4].scope_value = "交换机";
    windows[4].start_at = at(hours(20));
    windows[4].end_at = at(hours(24));
    for (MaintenanceWindow& window : windows) {
        window.owner = "值班";
        std::string error;
        if (!alerting::save_window(db, window, "管理员", error)) {
            throw std::runtime_error("the windows are not stored: " + error);
        }
    }
}

void make_tree() {
    DatabaseManager& db = get_db();
    std::vector<std::int64_t> ids;
    for (const Row& row : db.query("SELECT id FROM devices ORDER BY id")) ids.push_back(row.get_int("id"));
    if (ids.size() != kDevices) throw std::runtime_error("the room is not 1000 devices");
    std::vector<Params> links;
    for (int a = 0; a < 100; ++a) {
        links.push_back({ids[static_cast<std::size_t>(10 + a)], ids[static_cast<std::size_t>(a / 10)]});
    }
    for (int k = 0; k < 890; ++k) {
        links.push_back({ids[static_cast<std::size_t>(110 + k)], ids[static_cast<std::size_t>(10 + k % 100)]});
    }
    db.execute_many("INSERT INTO device_parents (device_id, parent_id) VALUES (?, ?)", links);
    tree_down.insert(ids[0]);
    for (int a = 0; a < 10; ++a) tree_down.insert(ids[static_cast<std::size_t>(10 + a)]);
    for (int k = 0; k < 890; ++k) {
        if (k % 100 < 10) tree_down.insert(ids[static_cast<std::size_t>(110 + k)]);
    }
    add_windows(ids);
    // What the earlier cases left raised clears first, with nothing down.
    for (int i = 0; i < 6; ++i) cycle->run(true, false);
    db.execute("INSERT OR REPLACE INTO system_config (config_key, config_value) VALUES "
               "('notify_desktop_enabled', '1')");
    tree_outbox_mark = db.query_one("SELECT IFNULL(MAX(id), 0) AS id FROM outbox")->get_int("id");
    for (std::int64_t id : tree_down) db.execute("UPDATE devices SET status = '离线' WHERE id = ?", {id});
}

void BM_Tree(benchmark::State& state) {
    if (tree_outbox_mark < 0) make_tree();
    double off = 0;
    double on = 0;
    std::mt19937 draw(11);
    for (auto _ : state) {
        bool on_first = std::bernoulli_distribution(0.5)(draw);
        for (bool patrol : {on_first, !on_first}) {
            double start = thread_cpu_seconds();
            // Nobody sends: the messages stay queued, to be counted.
            cycle->run(patrol, false, {}, tree_down);
            (patrol ? on : off) += thread_cpu_seconds() - start;
        }
    }
    double n = static_cast<double>(state.iterations());
    tree_messages = get_db()
                        .query_one("SELECT COUNT(*) AS n FROM outbox WHERE channel = 'desktop' "
                                   "AND id > ?",
                                   {tree_outbox_mark})
                        ->get_int("n");
    state.counters["cpu_off_ms"] = off / n * 1e3;
    state.counters["cpu_on_ms"] = on / n * 1e3;
    state.counters["on/off"] = on / off;
    state.counters["messages"] = static_cast<double>(tree_messages);
    cycle->reset_counts();
    measured["tree"] = {off / n, on / n};
}

// A webhook on loopback that takes every request and never answers; connections are closed
// after 6 s (the sender gives up after 5).
class SilentReceiver {
  public:
    SilentReceiver() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback socket");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { _serve(); });
    }
    ~SilentReceiver() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/hook", port_); }
    int accepted() const { return accepted_; }

  private:
    void _serve() {
        std::vector<std::pair<int, double>> open;
        while (!stop_) {
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, 100) > 0) {
                int client = accept(fd_, nullptr, nullptr);
                if (client >= 0) {
                    open.emplace_back(client, wall_seconds());
                    ++accepted_;
                }
            }
            std::erase_if(open, [](const std::pair<int, double>& c) {
                if (wall_seconds() - c.second < 6.0) return false;
                close(c.first);
                return true;
            });
        }
        for (const auto& c : open) close(c.first);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
};

void set_webhook(const std::string& url, bool enabled) {
    alerting::NotifySettings settings;
    settings.webhook.enabled = enabled;
    settings.webhook.url = url;
    std::string error;
    if (!alerting::write_notify_settings(get_db(), fs::path(paths().DATA_DIR) / "credentials.json",
                                         settings, error)) {
        throw std::runtime_error(error);
    }
}

// The cycle's wall time with the patrol's events going to a webhook that never answers,
// against the same cycles with every channel off.
void BM_SlowWebhook(benchmark::State& state) {
    SilentReceiver receiver;
    double quiet_wall = 0;
    double slow_wall = 0;
    std::int64_t pairs = 0;
    for (auto _ : state) {
        set_webhook(receiver.url(), false);
        for (int i = 0; i < kCyclesPerGroup; ++i) {
            double start = wall_seconds();
            cycle->run(true, true, notify);
            quiet_wall += wall_seconds() - start;
        }
        set_webhook(receiver.url(), true);
        for (int i = 0; i < kCyclesPerGroup; ++i) {
            double start = wall_seconds();
            cycle->run(true, true, notify);
            slow_wall += wall_seconds() - start;
        }
        pairs += kCyclesPerGroup;
    }
    set_webhook(receiver.url(), false);
    state.counters["wall_channels_off_ms"] = quiet_wall / static_cast<double>(pairs) * 1e3;
    state.counters["wall_slow_webhook_ms"] = slow_wall / static_cast<double>(pairs) * 1e3;
    state.counters["webhook_connections"] = receiver.accepted();
    alerting::shutdown_notifier();  // gives up the send under way and drops the retries
}

// The storm: milliseconds to the mail's first message, and to the 紧急 raise after it.
std::pair<double, double> storm() {
    SilentReceiver hanging;
    nimbrel::testing::MailSink sink({"plain", "", ""});
    alerting::NotifySettings settings;
    settings.webhook.enabled = true;
    settings.webhook.url = hanging.url();
    settings.mail = {true, "127.0.0.1", sink.port(), alerting::MailSecurity::plain, "", "",
                     "nimbrel@example.com", {"ops@example.com"}, ""};
    std::string error;
    if (!alerting::write_notify_settings(get_db(), fs::path(paths().DATA_DIR) / "credentials.json",
                                         settings, error)) {
        throw std::runtime_error(error);
    }
    std::vector<PatrolEvent> raises;
    for (const Row& device : get_db().query("SELECT id FROM devices ORDER BY id LIMIT 1000")) {
        PatrolEvent e;
        e.device_id = device.get_int("id");
        e.fault_type = "散热故障";
        e.level = "严重";
        e.metric = "cpu_temp";
        e.value = kBreachingCpuTemp;
        e.bound = "> 90.0";
        raises.push_back(e);
    }
    std::vector<PatrolEvent> recoveries = raises;
    for (PatrolEvent& e : recoveries) e.kind = PatrolEvent::Kind::cleared;
    alerting::Notifier& notifier = alerting::get_notifier();
    notifier.start();
    const double start = wall_seconds();
    for (const auto* events : {&raises, &recoveries}) {
        alerting::outbox::enqueue(get_db(), *events, local_time::now_text());
        notifier.notify(*events);
    }
    sink.wait_for_mails(1, std::chrono::seconds(60));
    const double first = wall_seconds() - start;
    sink.wait_for_mails(2, std::chrono::seconds(60));
    PatrolEvent urgent = raises.front();
    urgent.level = "紧急";
    const double queued = wall_seconds();
    alerting::outbox::enqueue(get_db(), {urgent}, local_time::now_text());
    notifier.notify({urgent});
    sink.wait_for_mails(3, std::chrono::seconds(60));
    const double after = wall_seconds() - queued;
    alerting::shutdown_notifier();
    return {first * 1e3, after * 1e3};
}

}  // namespace

int main(int argc, char** argv) {
    make_database();
    auto room = std::make_unique<Cycle>();
    cycle = room.get();
    // The patrol's first cycle takes up the database's open records: not part of a cycle.
    room->run(true, false);
    benchmark::RegisterBenchmark("patrol/cycle_1000/quiet",
                                 [](benchmark::State& s) { BM_Cycle(s, false); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
    benchmark::RegisterBenchmark("patrol/cycle_1000/breaches",
                                 [](benchmark::State& s) { BM_Cycle(s, true); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
    benchmark::RegisterBenchmark("patrol/cycle_1000/slow_webhook", BM_SlowWebhook)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("patrol/tree_1000/core_down", BM_Tree)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(60);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::pair<double, double> storm_ms{-1, -1};
    try {
        console::Capture quiet;
        storm_ms = storm();
    } catch (const std::exception& e) {
        std::printf("storm failed: %s\n", e.what());
    }
    {
        console::Capture quiet;
        alerting::shutdown_notifier();
        cycle = nullptr;
        room.reset();
        OperationLogger::reset_for_testing();
        DatabaseManager::reset_instance();
        fs::remove_all(base_dir());
    }
    auto ratio = [](const std::string& key) {
        auto found = measured.find(key);
        if (found == measured.end() || found->second.off <= 0) return std::string("-");
        return fmt::format("{:.3f}", found->second.on / found->second.off);
    };
    std::printf("patrol: 1000 devices, cycle cpu on/off %s quiet, %s with breaches\n",
                ratio("quiet").c_str(), ratio("breaches").c_str());
    std::printf("notify storm: 1000 devices, mail first send %.0f ms with webhook hanging, "
                "urgent after storm %.0f ms\n",
                storm_ms.first, storm_ms.second);
    std::printf("patrol tree: 1000 devices, 1 core switch down, cycle cpu on/off %s, messages %lld\n",
                ratio("tree").c_str(), static_cast<long long>(tree_messages));
    return 0;
}
