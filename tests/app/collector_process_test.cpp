// The collector service as a real process on a temporary data directory: it collects with no
// window, it is the one collector of its database, it stops cleanly and it tells the service
// manager how it is.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/alerting/notify_settings.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/secrets/credential_store.hpp"
#include "support/notify_servers.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/silent_agent.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::RawDb;

template <typename Condition>
bool poll_until(Condition condition, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A datagram socket in the test's directory that stands in for the service manager's.
class NotifySocket {
  public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // Reads messages until one equals `message` or the deadline passes.
    bool wait_for(const std::string& message, std::chrono::seconds deadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            for (const auto& seen : messages_) {
                if (seen == message) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::vector<std::string>& messages() const { return messages_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
};

class CollectorProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The demonstration data (30 devices, most of them collected) in the data directory.
        testing::ChildProcess init(NIMBREL_INIT_DATA_EXE, "/", {{"NIMBREL_DATA_DIR", data_dir()}});
        ASSERT_EQ(init.wait_exit(120s), 0) << init.output();
    }

    std::string data_dir() const { return base_.file("data"); }
    std::string db_path() const { return base_.file("data/datacenter.db"); }

    testing::ChildProcess start_collector(
        std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("NOTIFY_SOCKET", std::nullopt);
        env.emplace("WATCHDOG_USEC", std::nullopt);
        return testing::ChildProcess(NIMBREL_COLLECTOR_EXE, "/", env,
                                     {"--data-dir", data_dir()});
    }

    // Timestamps of the samples written after `after` (text order is time order).
    std::vector<std::string> cycles_after(RawDb& db, const std::string& after) {
        return db.column("SELECT DISTINCT timestamp FROM monitor_data WHERE timestamp > '" +
                         after + "' ORDER BY timestamp");
    }

    // Every cycle after sample `after_id` wrote one row per device it collected, and nothing
    // twice. Returns the number of those cycles.
    std::size_t expect_one_row_per_active_device(RawDb& db, long long after_id) {
        const long long active =
            db.scalar("SELECT COUNT(*) FROM devices WHERE status IN ('在线', '告警')");
        EXPECT_GT(active, 0);
        const std::string since = " FROM monitor_data WHERE id > " + std::to_string(after_id);
        auto stamps = db.column("SELECT DISTINCT timestamp" + since);
        for (const auto& stamp : stamps) {
            const std::string rows = since + " AND timestamp = '" + stamp + "'";
            EXPECT_EQ(db.scalar("SELECT COUNT(*)" + rows), active) << stamp;
            EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT device_id)" + rows), active) << stamp;
        }
        return stamps.size();
    }

    // Sets a system_config value, as a window's settings page stores it.
    static bool set_config(RawDb& db, const std::string& key, const std::string& value) {
        return db.exec("INSERT INTO system_config (config_key, config_value) VALUES ('" + key +
                       "', '" + value + "') ON CONFLICT(config_key) DO UPDATE SET config_value = "
                       "excluded.config_value");
    }

    // A request as a window writes it (core/collection/requests.hpp); its id.
    static long long request(RawDb& db, const std::string& kind) {
        EXPECT_TRUE(db.exec("INSERT INTO collector_requests (kind, requested_at, requested_by) "
                            "VALUES ('" + kind + "', CAST(strftime('%s', 'now') AS INTEGER), "
                            "'测试窗口')"));
        return db.scalar("SELECT MAX(id) FROM collector_requests");
    }
    static std::string answer_of(RawDb& db, long long id) {
        return db.text("SELECT state || ' ' || answer FROM collector_requests WHERE id = " +
                       std::to_string(id));
    }
    static bool answered(RawDb& db, long long id) {
        return db.text("SELECT state FROM collector_requests WHERE id = " + std::to_string(id)) !=
               "pending";
    }

    // The local time now as the samples' timestamps write it.
    static std::string local_now(RawDb& db) {
        return db.text("SELECT datetime('now', 'localtime')");
    }

    testing::TempDir base_;
};

TEST_F(CollectorProcessTest, CollectsWithoutAWindowAndIsTheOneCollectorOfItsDatabase) {
    std::string before;
    long long before_id = 0;
    {
        RawDb db(db_path());
        before = db.text("SELECT MAX(timestamp) FROM monitor_data");
        before_id = db.scalar("SELECT MAX(id) FROM monitor_data");
    }
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    RawDb db(db_path());
    ASSERT_TRUE(poll_until([&] { return cycles_after(db, before).size() >= 2; }, 60s))
        << collector.output();

    // A second collector on the same directory is refused before it touches the database.
    testing::ChildProcess second = start_collector();
    EXPECT_EQ(second.wait_exit(30s), 1) << second.output();
    EXPECT_NE(second.output().find("[采集服务] ❌ 已有采集服务在运行: " + data_dir()),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("开始初始化数据库表结构"), std::string::npos);

    // A window on it starts no engine of its own: it views (here it ends at the missing
    // display, after everything the database goes through at start-up).
    testing::ChildProcess window(NIMBREL_EXE, "/",
                                 {{"NIMBREL_DATA_DIR", data_dir()}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(window.wait_exit(30s), 1) << window.output();
    EXPECT_NE(window.output().find("[启动] 采集服务正在采集此数据库，窗口作为查看端启动，不另起采集引擎: " +
                                   data_dir()),
              std::string::npos)
        << window.output();
    EXPECT_EQ(window.output().find("[监控引擎]"), std::string::npos) << window.output();

    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    EXPECT_NE(collector.output().find("[采集服务] 采集服务已停止"), std::string::npos);
    EXPECT_GE(expect_one_row_per_active_device(db, before_id), 2u);

    // Stopped, it leaves the directory free for the next collector.
    testing::ChildProcess next = start_collector();
    ASSERT_TRUE(next.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s)) << next.output();
    next.send_signal(SIGINT);
    EXPECT_EQ(next.wait_exit(60s), 0) << next.output();
}

// The heartbeat row names this collector and its latest cycle while it runs, and its stop.
TEST_F(CollectorProcessTest, KeepsItsHeartbeatEveryCycle) {
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    RawDb db(db_path());
    const std::string row = " FROM collector_heartbeat WHERE id = 1";
    ASSERT_TRUE(poll_until([&] { return db.scalar("SELECT samples" + row) > 0; }, 60s));
    EXPECT_EQ(db.scalar("SELECT pid" + row), collector.pid());
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(db.text("SELECT host" + row), host);
    EXPECT_EQ(db.text("SELECT version" + row), "v1.0.0");
    EXPECT_EQ(db.scalar("SELECT devices" + row),
              db.scalar("SELECT COUNT(*) FROM devices WHERE status IN ('在线', '告警')"));
    EXPECT_EQ(db.text("SELECT stopped_at" + row), "");
    const long long first_beat = db.scalar("SELECT beat_at" + row);
    ASSERT_TRUE(poll_until([&] { return db.scalar("SELECT beat_at" + row) > first_beat; }, 60s));

    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    EXPECT_GT(db.scalar("SELECT stopped_at" + row), 0);
}

// The interval a window stores reaches the collector after a cycle, without a signal.
TEST_F(CollectorProcessTest, TakesUpTheIntervalAWindowStores) {
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    RawDb db(db_path());
    ASSERT_TRUE(db.exec(
        "UPDATE system_config SET config_value = '2' WHERE config_key = 'collect_interval'"));
    EXPECT_TRUE(collector.wait_for_output("[监控引擎] 采集间隔已更新为 2.0 秒", 60s))
        << collector.output();
    EXPECT_TRUE(poll_until(
        [&] { return db.text("SELECT interval FROM collector_heartbeat") == "2.0"; }, 60s));
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
}

// A window opened on the collector's database views it: it starts no engine, nothing is
// written twice, and closing it leaves the collection running.
TEST_F(CollectorProcessTest, AWindowViewsWhatTheCollectorCollects) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    RawDb db(db_path());
    const long long before_id = db.scalar("SELECT MAX(id) FROM monitor_data");
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();

    testing::ChildProcess window(NIMBREL_EXE, "/", {{"NIMBREL_DATA_DIR", data_dir()}});
    ASSERT_TRUE(window.wait_for_output("进入事件循环", 60s)) << window.output();
    EXPECT_NE(window.output().find("[主窗口] 采集服务正在运行，本窗口作为查看端，不启动后台服务"),
              std::string::npos)
        << window.output();
    const long long with_window = db.scalar("SELECT MAX(id) FROM monitor_data");
    ASSERT_TRUE(poll_until(
        [&] { return db.scalar("SELECT COUNT(DISTINCT timestamp) FROM monitor_data WHERE id > " +
                               std::to_string(with_window)) >= 2; },
        60s));
    window.send_signal(SIGINT);
    EXPECT_EQ(window.wait_exit(30s), 0) << window.output();
    EXPECT_EQ(window.output().find("[监控引擎] 采集线程"), std::string::npos) << window.output();

    // The collection goes on without the window.
    const long long closed = db.scalar("SELECT MAX(id) FROM monitor_data");
    EXPECT_TRUE(poll_until(
        [&] { return db.scalar("SELECT MAX(id) FROM monitor_data") > closed; }, 60s));
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    EXPECT_GE(expect_one_row_per_active_device(db, before_id), 3u);
}

// "立即采集", stop and start from a window reach the collector as requests and are answered;
// a stop holds across a restart of the collector (the operator's standing order) and its
// heartbeat says it is paused, so no window takes it for collecting.
TEST_F(CollectorProcessTest, AnswersTheWindowsRequestsAndKeepsAStopAcrossARestart) {
    RawDb db(db_path());
    // Long enough that a collection at once is told apart from the loop's.
    ASSERT_TRUE(set_config(db, "collect_interval", "30"));
    const std::string row = " FROM collector_heartbeat WHERE id = 1";
    {
        testing::ChildProcess collector = start_collector();
        ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
            << collector.output();
        ASSERT_TRUE(poll_until([&] { return db.scalar("SELECT samples" + row) > 0; }, 60s));
        const long long first_cycle = db.scalar("SELECT cycle_at" + row);
        const long long before = db.scalar("SELECT MAX(id) FROM monitor_data");

        // A collection at once, beside the loop that waits out its 30 s.
        const long long now_id = request(db, "collect_now");
        ASSERT_TRUE(poll_until([&] { return answered(db, now_id); }, 60s)) << collector.output();
        const long long active =
            db.scalar("SELECT COUNT(*) FROM devices WHERE status IN ('在线', '告警')");
        EXPECT_EQ(answer_of(db, now_id), "done 已采集 " + std::to_string(active) + " 台设备");
        EXPECT_EQ(expect_one_row_per_active_device(db, before), 1u);
        EXPECT_GE(db.scalar("SELECT cycle_at" + row), first_cycle);

        const long long stop_id = request(db, "stop");
        ASSERT_TRUE(poll_until([&] { return answered(db, stop_id); }, 60s)) << collector.output();
        EXPECT_EQ(answer_of(db, stop_id), "done 采集已停止");
        EXPECT_EQ(db.scalar("SELECT paused" + row), 1);
        EXPECT_TRUE(collector.wait_for_output("[采集服务] 窗口请求停止采集（测试窗口）: 采集已停止", 60s))
            << collector.output();
        // A second stop has nothing to do.
        const long long again = request(db, "stop");
        ASSERT_TRUE(poll_until([&] { return answered(db, again); }, 60s));
        EXPECT_EQ(answer_of(db, again), "done 采集已处于停止状态");
        collector.send_signal(SIGTERM);
        EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    }

    // Started again (a reboot, a crash, a restart), it keeps the stop: it beats, paused, and
    // collects nothing.
    ASSERT_TRUE(set_config(db, "collect_interval", "1"));
    const long long stopped_at = db.scalar("SELECT MAX(id) FROM monitor_data");
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    EXPECT_TRUE(collector.wait_for_output("[采集服务] ⏸ 采集已由窗口停止，重启后保持停止", 60s))
        << collector.output();
    EXPECT_EQ(db.scalar("SELECT paused" + row), 1);
    const long long beat = db.scalar("SELECT beat_at" + row);
    ASSERT_TRUE(poll_until([&] { return db.scalar("SELECT beat_at" + row) > beat + 1; }, 60s));
    EXPECT_EQ(db.scalar("SELECT MAX(id) FROM monitor_data"), stopped_at);
    EXPECT_EQ(db.scalar("SELECT paused" + row), 1);

    const long long start_id = request(db, "start");
    ASSERT_TRUE(poll_until([&] { return answered(db, start_id); }, 60s)) << collector.output();
    EXPECT_EQ(answer_of(db, start_id), "done 采集已启动");
    EXPECT_TRUE(poll_until(
        [&] { return db.scalar("SELECT MAX(id) FROM monitor_data") > stopped_at; }, 60s));
    EXPECT_EQ(db.scalar("SELECT paused" + row), 0);
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    EXPECT_GE(expect_one_row_per_active_device(db, stopped_at), 1u);
}

// A connection test asked by a window waits for an agent that never answers: meanwhile a stop
// is answered at once, and SIGTERM ends the service without waiting out the test's timeout.
TEST_F(CollectorProcessTest, ATestWaitingForASilentAgentHoldsUpNeitherAStopNorTheEnd) {
    {
        secrets::CredentialStore store(fs::path(data_dir()) / "credentials.json");
        snmp::Credential credential;
        credential.community = "public";
        std::string error;
        ASSERT_TRUE(store.save("机房", credential, error)) << error;
    }
    testing::SilentAgent agent;
    RawDb db(db_path());
    // Two minutes: longer than any wait below.
    ASSERT_TRUE(db.exec(
        "INSERT INTO collector_requests (kind, requested_at, requested_by, params) VALUES "
        "('test', CAST(strftime('%s', 'now') AS INTEGER), '测试窗口', '{\"method\": \"SNMP\", "
        "\"ip_address\": \"127.0.0.1\", \"credential_name\": \"机房\", \"port\": " +
        std::to_string(agent.port()) +
        ", \"timeout_ms\": 120000, \"retries\": 0, \"profile\": \"自动\"}')"));
    const long long test_id = db.scalar("SELECT MAX(id) FROM collector_requests");
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    ASSERT_TRUE(poll_until([&] { return agent.asked(); }, 60s)) << collector.output();

    const long long stop_id = request(db, "stop");
    ASSERT_TRUE(poll_until([&] { return answered(db, stop_id); }, 60s)) << collector.output();
    EXPECT_EQ(answer_of(db, stop_id), "done 采集已停止");
    EXPECT_FALSE(answered(db, test_id));

    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    // Left for a later start, unanswered rather than answered with half a test.
    EXPECT_FALSE(answered(db, test_id));
}

// A "立即采集" that waited while no collector ran is refused when one comes: its moment passed.
TEST_F(CollectorProcessTest, RefusesACollectionAskedLongBeforeItCame) {
    RawDb db(db_path());
    ASSERT_TRUE(db.exec("INSERT INTO collector_requests (kind, requested_at, requested_by) "
                        "VALUES ('collect_now', CAST(strftime('%s', 'now') AS INTEGER) - 600, "
                        "'测试窗口')"));
    const long long id = db.scalar("SELECT MAX(id) FROM collector_requests");
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(poll_until([&] { return answered(db, id); }, 60s)) << collector.output();
    EXPECT_EQ(answer_of(db, id), "refused 请求已过期");
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    // The services' own lines carry the service's tag, not the window's.
    EXPECT_NE(collector.output().find("[采集服务] 后台服务启动完成"), std::string::npos)
        << collector.output();
    EXPECT_EQ(collector.output().find("[主窗口]"), std::string::npos) << collector.output();
}

// What a window writes reaches the collector by the cycle after the one under way: a device
// added is collected, a rule changed raises, an interval stored is in force.
TEST_F(CollectorProcessTest, TakesUpADeviceARuleAndAnIntervalByTheNextCycle) {
    RawDb db(db_path());
    ASSERT_TRUE(set_config(db, "collect_interval", "2"));
    ASSERT_TRUE(set_config(db, "auto_patrol_enabled", "1"));
    ASSERT_TRUE(set_config(db, "patrol_pending_cycles", "1"));
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    ASSERT_TRUE(poll_until(
        [&] { return db.scalar("SELECT samples FROM collector_heartbeat") > 0; }, 60s));

    // The cycle that began before the write may have read the old state; the next one must
    // not have.
    auto by_the_next_cycle = [&](const std::string& written, const std::string& effect) {
        const std::string since = "SELECT DISTINCT timestamp FROM monitor_data WHERE timestamp >= '" +
                                  written + "' ORDER BY timestamp LIMIT 2";
        EXPECT_TRUE(poll_until([&] { return db.column(since).size() == 2; }, 60s));
        auto cycles = db.column(since);
        return cycles.size() == 2 && effect <= cycles[1];
    };

    const std::string device_written = local_now(db);
    ASSERT_TRUE(db.exec("INSERT INTO devices (name, device_type, ip_address, status) "
                        "VALUES ('新增服务器-99', '服务器', '10.9.9.9', '在线')"));
    const std::string device = std::to_string(db.scalar("SELECT MAX(id) FROM devices"));
    ASSERT_TRUE(poll_until(
        [&] { return db.scalar("SELECT COUNT(*) FROM monitor_data WHERE device_id = " + device) > 0; },
        60s));
    const std::string first_sample =
        db.text("SELECT MIN(timestamp) FROM monitor_data WHERE device_id = " + device);
    EXPECT_TRUE(by_the_next_cycle(device_written, first_sample))
        << device_written << " → " << first_sample;

    // Every sample's CPU temperature breaks the changed rule, at once (one cycle held).
    const std::string rule_written = local_now(db);
    ASSERT_TRUE(db.exec("UPDATE alarm_rules SET threshold_min = 0, threshold_max = 1 "
                        "WHERE rule_name = 'CPU温度告警'"));
    ASSERT_TRUE(poll_until(
        [&] { return db.scalar("SELECT COUNT(*) FROM patrol_state WHERE fault_key = "
                               "'规则:CPU温度告警'") > 0; },
        60s))
        << collector.output();
    const std::string raised = db.text(
        "SELECT datetime(MIN(raised_at), 'unixepoch', 'localtime') FROM patrol_state "
        "WHERE fault_key = '规则:CPU温度告警'");
    EXPECT_TRUE(by_the_next_cycle(rule_written, raised)) << rule_written << " → " << raised;

    // The interval: in force at once (the wait under way restarts with it), beaten with the
    // next cycle.
    const std::string interval_written = local_now(db);
    ASSERT_TRUE(set_config(db, "collect_interval", "3"));
    ASSERT_TRUE(collector.wait_for_output("[监控引擎] 采集间隔已更新为 3.0 秒", 60s))
        << collector.output();
    ASSERT_TRUE(poll_until(
        [&] { return db.text("SELECT interval FROM collector_heartbeat") == "3.0"; }, 60s));
    const std::string beaten = db.text(
        "SELECT datetime(cycle_at, 'unixepoch', 'localtime') FROM collector_heartbeat");
    EXPECT_TRUE(by_the_next_cycle(interval_written, beaten)) << interval_written << " → " << beaten;

    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
}

// In a directory its group may write (the service's state directory), the database is the
// group's to read and write too, the viewer's way in.
TEST_F(CollectorProcessTest, SharesTheDatabaseWithTheGroupOfItsDirectory) {
    fs::permissions(data_dir(), fs::perms::owner_all | fs::perms::group_all);
    fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read);
    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    auto group_rw = fs::perms::group_read | fs::perms::group_write;
    EXPECT_EQ(fs::status(db_path()).permissions() & group_rw, group_rw);
    EXPECT_EQ(fs::status(db_path() + "-wal").permissions() & group_rw, group_rw);
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
}

// A window that collects holds the collection: a collector started beside it is refused and
// says so.
TEST_F(CollectorProcessTest, IsRefusedWhileAWindowCollects) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    testing::ChildProcess window(NIMBREL_EXE, "/", {{"NIMBREL_DATA_DIR", data_dir()}});
    ASSERT_TRUE(window.wait_for_output("进入事件循环", 60s)) << window.output();
    testing::ChildProcess collector = start_collector();
    EXPECT_EQ(collector.wait_exit(30s), 1) << collector.output();
    EXPECT_NE(collector.output().find("[采集服务] ❌ 程序窗口正在采集此数据库，请先关闭窗口: " +
                                      data_dir()),
              std::string::npos)
        << collector.output();
    EXPECT_EQ(collector.output().find("开始初始化数据库表结构"), std::string::npos);
    window.send_signal(SIGINT);
    EXPECT_EQ(window.wait_exit(30s), 0) << window.output();
}

// SIGTERM at moments all through the cycles (one a second): each stop lets the cycle under
// way finish, so the file is whole and no cycle is half-written.
TEST_F(CollectorProcessTest, SigtermDuringCollectionLeavesAWholeFile) {
    RawDb db(db_path());
    ASSERT_TRUE(db.exec(
        "UPDATE system_config SET config_value = '1' WHERE config_key = 'collect_interval'"));
    const std::vector<std::chrono::milliseconds> delays{0ms, 300ms, 700ms, 1500ms};
    std::size_t cycles = 0;
    for (auto delay : delays) {
        SCOPED_TRACE(delay.count());
        const long long before_id = db.scalar("SELECT MAX(id) FROM monitor_data");
        testing::ChildProcess collector = start_collector();
        ASSERT_TRUE(collector.wait_for_output("[监控引擎] 采集线程进入主循环", 60s))
            << collector.output();
        std::this_thread::sleep_for(delay);
        collector.send_signal(SIGTERM);
        EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
        EXPECT_NE(collector.output().find("[数据库] 连接已关闭"), std::string::npos)
            << collector.output();
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        cycles += expect_one_row_per_active_device(db, before_id);
    }
    // The stops met cycles: a stop lets the cycle under way end, and the last run had time
    // for one.
    EXPECT_GT(cycles, 0u);
}

// kill -9 leaves the heartbeat to go stale: within three intervals a viewer says nothing
// answers. The next collector takes up what the patrol had raised from the database and tells
// none of it again.
TEST_F(CollectorProcessTest, AfterAKillTheHeartbeatGoesStaleAndTheNextCollectorRepeatsNothing) {
    testing::HttpReceiver receiver;
    {
        std::string error;
        secrets::CredentialStore store(fs::path(data_dir()) / "credentials.json");
        ASSERT_TRUE(store.set_secret(alerting::SECRET_WEBHOOK_URL, receiver.url("generic"), error))
            << error;
    }
    RawDb db(db_path());
    // Every collected device runs "hot" by one rule: the patrol raises it for all of them.
    ASSERT_TRUE(db.exec(
        "UPDATE system_config SET config_value = '1' WHERE config_key = 'collect_interval';"
        "INSERT OR REPLACE INTO system_config (config_key, config_value) VALUES "
        "('auto_patrol_enabled', '1'), ('notify_webhook_enabled', '1'), "
        "('notify_desktop_enabled', '0');"
        "UPDATE alarm_rules SET is_enabled = 0;"
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES ('测试-恒高', 'cpu_temp', -1000, 1, '严重', 1)"));
    const std::string raises =
        "SELECT COUNT(*) FROM outbox WHERE kind = 'raise' AND faults LIKE '%测试-恒高%'";
    const long long active =
        db.scalar("SELECT COUNT(*) FROM devices WHERE status IN ('在线', '告警')");
    const std::string held = "SELECT COUNT(*) FROM patrol_state WHERE fault_key LIKE '%测试-恒高'";

    testing::ChildProcess first = start_collector();
    ASSERT_TRUE(first.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s)) << first.output();
    ASSERT_TRUE(poll_until([&] { return db.scalar(held) == active; }, 60s)) << first.output();
    ASSERT_TRUE(receiver.wait_for_requests(1, 60s)) << first.output();
    const long long told = db.scalar(raises);
    EXPECT_GE(told, 1);

    first.send_signal(SIGKILL);
    first.wait_exit(30s);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    // What a viewer's status bar says, from the row the killed collector left.
    auto status_now = [&] {
        auto heartbeat = collection::Heartbeat{};
        heartbeat.beat_at = db.scalar("SELECT beat_at FROM collector_heartbeat");
        heartbeat.interval = std::stod(db.text("SELECT interval FROM collector_heartbeat"));
        heartbeat.host = db.text("SELECT host FROM collector_heartbeat");
        EXPECT_EQ(db.text("SELECT stopped_at FROM collector_heartbeat"), "");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return collection::heartbeat_status_text(heartbeat, now);
    };
    EXPECT_TRUE(poll_until(
        [&] { return status_now().rfind("⚠ 采集服务无响应，最后心跳 ", 0) == 0; }, 30s))
        << status_now();

    // The lock went with the process: the next one starts and carries on.
    const long long before_id = db.scalar("SELECT MAX(id) FROM monitor_data");
    testing::ChildProcess next = start_collector();
    ASSERT_TRUE(next.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s)) << next.output();
    ASSERT_TRUE(poll_until(
        [&] { return db.scalar("SELECT COUNT(DISTINCT timestamp) FROM monitor_data WHERE id > " +
                               std::to_string(before_id)) >= 4; },
        60s))
        << next.output();
    EXPECT_EQ(status_now().rfind("采集服务: 运行中", 0), 0u) << status_now();
    EXPECT_EQ(db.scalar(held), active);
    EXPECT_EQ(db.scalar(raises), told);
    next.send_signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(60s), 0) << next.output();
    EXPECT_EQ(db.scalar(raises), told);
}

// The daily retention runs in the collector (a minute after its start); SIGTERM in the middle
// of its purge stops it between two of its steps: the file is whole, each step that ended
// stays done, and the collector ends cleanly.
TEST_F(CollectorProcessTest, SigtermDuringThePurgeLeavesAWholeFile) {
    RawDb db(db_path());
    // Old samples of a device no longer collected: the purge's own steps, and not the most of
    // the collected devices' history (which the retention would leave to the operator).
    ASSERT_TRUE(db.exec("INSERT INTO devices (name, device_type, status) VALUES "
                        "('服务器-已下架', '服务器', '维护中')"));
    const long long resting = db.scalar("SELECT MAX(id) FROM devices");
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399999) "
        "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
        "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
        "SELECT " + std::to_string(resting) + ", 50, 50, 50, 10, 220, 22, 45, "
        "'2020-01-01 00:00:00' FROM n;"
        "DELETE FROM system_config WHERE config_key = 'last_auto_purge'"));
    const std::string old = "SELECT COUNT(*) FROM monitor_data WHERE timestamp < '2021'";
    const long long recent = db.scalar("SELECT COUNT(*) FROM monitor_data") - db.scalar(old);

    testing::ChildProcess collector = start_collector();
    ASSERT_TRUE(collector.wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
        << collector.output();
    // The first of the purge's steps has ended (a minute after the start, and the roll-ups'
    // fill before it).
    ASSERT_TRUE(poll_until(
        [&] {
            collector.wait_for_output("\x01", 0s);  // keeps its output flowing
            return db.scalar(old) < 400000;
        },
        240s))
        << collector.output();
    collector.send_signal(SIGTERM);
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    EXPECT_NE(collector.output().find("[采集服务] 采集服务已停止"), std::string::npos)
        << collector.output();
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    EXPECT_LT(db.scalar(old), 400000);
    EXPECT_GE(db.scalar("SELECT COUNT(*) FROM monitor_data") - db.scalar(old), recent);
}

// The service manager hears READY=1 once it collects, WATCHDOG=1 after the cycles, a longer
// watchdog time when the interval needs one, and STOPPING=1 when it stops.
TEST_F(CollectorProcessTest, TellsTheServiceManagerItsState) {
    NotifySocket manager(base_.file("notify.sock"));
    ASSERT_TRUE(manager.bound());
    // Thirty seconds of watchdog do not cover 5 s of interval and a cycle's time twice over.
    testing::ChildProcess collector = start_collector(
        {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "30000000"}});
    EXPECT_TRUE(manager.wait_for("READY=1", 60s)) << collector.output();
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 60s)) << collector.output();
    EXPECT_TRUE(manager.wait_for("WATCHDOG_USEC=70000000", 5s)) << collector.output();
    collector.send_signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 60s)) << collector.output();
    EXPECT_EQ(collector.wait_exit(60s), 0) << collector.output();
    // READY before the first ping, STOPPING last.
    const auto& seen = manager.messages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "READY=1");
    EXPECT_EQ(seen.back(), "STOPPING=1");
}

}  // namespace
}  // namespace nimbrel
