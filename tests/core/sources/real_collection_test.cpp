// Collection cycles over a mixed register: simulated devices as before, an SNMP agent
// (Debian's snmpd on loopback), this host, a dead agent that goes offline and comes back, and a
// device under maintenance that is left alone.
#include "core/sources/real_collection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "config.hpp"
#include "core/alerting/patrol.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "database/db_manager.hpp"
#include "support/snmp_agent.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel::sources {
namespace {

using namespace std::chrono_literals;
using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// A net-snmp agent on Linux whose memory is `available_kb` free of 16,000,000 kB (UCD-SNMP-MIB),
// with `more` fixed values besides.
SnmpAgentOptions linux_agent(long available_kb, std::map<std::string, std::string> more = {}) {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgentOptions options;
    options.values = {
        {".1.3.6.1.2.1.1.2.0", "object_id .1.3.6.1.4.1.8072.3.2.10"},
        {ucd + ".4.5.0", "integer 16000000"},
        {ucd + ".4.27.0", "integer " + std::to_string(available_kb)},
    };
    options.values.merge(more);
    return options;
}

class RealCollectionTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
        std::string error;
        secrets::CredentialStore store(paths().DATA_DIR + "/credentials.json");
        snmp::Credential public_community;
        public_community.community = "public";
        ASSERT_TRUE(store.save("机房", public_community, error)) << error;
    }

    std::int64_t add_device(const std::string& name, const std::string& status,
                            const std::string& ip, Method method, int port = 161) {
        get_db().execute(
            "INSERT INTO devices (name, device_type, status, ip_address) VALUES (?, ?, ?, ?)",
            {name, "服务器", status, ip});
        std::int64_t id = *get_db().get_last_insert_id();
        if (method != Method::simulated) {
            DeviceSource source;
            source.device_id = id;
            source.method = method;
            source.credential_name = "机房";
            source.port = port;
            source.timeout_ms = 200;
            source.retries = 0;
            EXPECT_TRUE(write_device_source(get_db(), source));
        }
        return id;
    }

    std::optional<Row> latest(std::int64_t device) {
        return get_db().query_one(
            "SELECT * FROM monitor_data WHERE device_id = ? ORDER BY id DESC LIMIT 1", {device});
    }
    std::string status(std::int64_t device) {
        return get_db()
            .query_one("SELECT status FROM devices WHERE id = ?", {device})
            ->get_text("status");
    }
    std::int64_t rows(std::int64_t device) {
        return get_db()
            .query_one("SELECT COUNT(*) AS n FROM monitor_data WHERE device_id = ?", {device})
            ->get_int("n");
    }

    // Collects until `condition` holds (at most 20 seconds).
    bool collect_until(MonitorEngine& engine, const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            engine._do_collect();
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
};

TEST_F(RealCollectionTest, EachDeviceIsCollectedFromItsOwnSource) {
    SnmpAgent agent(linux_agent(4000000));
    ASSERT_TRUE(agent.running());
    std::int64_t switch_id =
        add_device("交换机", "在线", agent.address(), Method::snmp, agent.port());
    std::int64_t host = add_device("本机", "在线", "", Method::host);
    std::int64_t simulated = add_device("模拟", "在线", "10.0.0.1", Method::simulated);
    std::int64_t kept = add_device("维护", "维护中", agent.address(), Method::snmp, agent.port());

    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return rows(switch_id) > 0; }));
    Row sample = *latest(switch_id);
    EXPECT_EQ(sample["memory_usage"].opt_real(), 75.0);
    EXPECT_TRUE(sample["network_latency"].opt_real().has_value());
    EXPECT_EQ(sample["disk_usage"].opt_real(), 40.0);  // the agent's hrStorage row for "/"
    for (const char* absent : {"cpu_temp", "power_voltage", "room_temp", "room_humidity"}) {
        EXPECT_TRUE(sample[absent].is_null()) << absent;  // NULL, never 0
    }
    Row mine = *latest(host);
    EXPECT_TRUE(mine["memory_usage"].opt_real().has_value());
    EXPECT_TRUE(mine["power_voltage"].is_null());
    Row mock = *latest(simulated);
    for (const char* metric : {"cpu_temp", "memory_usage", "power_voltage", "room_humidity"}) {
        EXPECT_TRUE(mock[metric].opt_real().has_value()) << metric;
    }
    EXPECT_EQ(rows(kept), 0);  // "维护中": never asked
    // One timestamp for the whole cycle.
    EXPECT_EQ(latest(switch_id)->get_text("timestamp"), latest(simulated)->get_text("timestamp"));
}

TEST_F(RealCollectionTest, ADeadAgentGoesOfflineAndComesBackOnline) {
    const std::string address = "127.0.0.6";
    std::uint16_t port = SnmpAgent::free_udp_port(address);
    std::int64_t dead = add_device("UPS-1", "在线", address, Method::snmp, port);
    std::int64_t missing_credential = add_device("UPS-2", "在线", address, Method::snmp, port);
    get_db().execute("UPDATE device_sources SET credential_name = '别处的凭据' WHERE device_id = ?",
                     {missing_credential});

    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return status(dead) == "离线"; }));
    EXPECT_EQ(status(missing_credential), "离线");
    auto entries = [&](const std::string& fragment) {
        return get_db()
            .query_one(
                "SELECT COUNT(*) AS n FROM operation_logs WHERE operator = '系统' "
                "AND operation_content LIKE ?",
                {"%" + fragment + "%"})
            ->get_int("n");
    };
    EXPECT_EQ(entries("UPS-1 连续 3 个采集周期无应答（团体名错误或设备无应答），状态改为离线"), 1);
    EXPECT_EQ(entries("UPS-2 连续 3 个采集周期无应答（凭据不存在: 别处的凭据），状态改为离线"), 1);
    engine._do_collect();
    EXPECT_EQ(entries("状态改为离线"), 2);  // once, not at every further silent cycle

    SnmpAgentOptions options;
    options.address = address;
    options.port = port;
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(collect_until(engine, [&] { return status(dead) == "在线"; }));
    EXPECT_EQ(entries("UPS-1 恢复应答，状态改为在线"), 1);
    EXPECT_EQ(status(missing_credential), "离线");
    EXPECT_GT(rows(dead), 0);
}

// A loopback agent answers within a fraction of a millisecond; with the patrol on and the
// latency rule as older files have it (1 ~ 100 ms) it stays "在线".
TEST_F(RealCollectionTest, AHealthyAgentOnLoopbackStaysOnlineUnderThePatrol) {
    SnmpAgent agent;
    ASSERT_TRUE(agent.running());
    std::int64_t device =
        add_device("核心交换机", "在线", agent.address(), Method::snmp, agent.port());
    get_db().execute(
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES ('网络延迟告警', 'network_latency', 1, 100, '一般', 1)");
    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('auto_patrol_enabled', '1'), "
        "('patrol_pending_cycles', '1')");
    console::Capture out;
    MonitorEngine engine(5.0);
    std::vector<std::string> raised;
    engine.set_patrol_listener([&](const std::vector<PatrolEvent>& events) {
        for (const PatrolEvent& e : events) raised.push_back(e.fault_type);
    });
    ASSERT_TRUE(collect_until(engine, [&] { return rows(device) >= 3; }));
    std::optional<double> latency = (*latest(device))["network_latency"].opt_real();
    ASSERT_TRUE(latency.has_value());
    ASSERT_LT(*latency, 1.0);
    EXPECT_EQ(std::count(raised.begin(), raised.end(), "网络延迟告警"), 0);
    EXPECT_EQ(status(device), "在线");
}

// The heals are simulated: with the patrol and automatic heal on, a fault of a device collected
// for real is raised and left open, never "healed".
TEST_F(RealCollectionTest, AutomaticHealLeavesADeviceCollectedForRealAlone) {
    SnmpAgent agent(linux_agent(800000));  // 95 % used: "内存异常"
    ASSERT_TRUE(agent.running());
    std::int64_t device =
        add_device("数据库服务器", "在线", agent.address(), Method::snmp, agent.port());
    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('auto_patrol_enabled', '1'), "
        "('patrol_pending_cycles', '1'), ('auto_heal_enabled', '1')");
    auto open_records = [&] {
        return get_db()
            .query_one(
                "SELECT COUNT(*) AS n FROM fault_records WHERE device_id = ? AND "
                "fault_type = '内存异常' AND status = '未处理'",
                {device})
            ->get_int("n");
    };
    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return open_records() == 1; }));
    engine._do_collect();
    engine.wait_heals_for_testing();
    EXPECT_EQ(open_records(), 1);
    EXPECT_EQ(get_db()
                  .query_one("SELECT COUNT(*) AS n FROM heal_logs WHERE device_id = ?", {device})
                  ->get_int("n"),
              0);
}

// An address stored with leading zeros (older versions took them) is read in decimal, by the
// poll and by the latency probe alike: "127.0.0.010" is the agent at 127.0.0.10, not 127.0.0.8.
TEST_F(RealCollectionTest, AStoredAddressWithLeadingZerosIsReadInDecimal) {
    SnmpAgentOptions options;
    options.address = "127.0.0.10";
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    std::int64_t device = add_device("旧地址", "在线", "127.0.0.010", Method::snmp, agent.port());
    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return rows(device) > 0; }));
    EXPECT_TRUE((*latest(device))["network_latency"].opt_real().has_value());
}

// What an agent sends that its metric cannot be (a memory use of -400 %, a sensor's 2^31 - 1
// milli-degrees) is stored as NULL, and the device's last error says which and why; the rest
// of the sample is stored, and the device answered.
TEST_F(RealCollectionTest, ValuesAMetricCannotBeAreStoredAsNullWithTheReason) {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgent agent(linux_agent(80000000, {
                                              {ucd + ".13.16.2.1.2.1", "octet_str \"Core 0\""},
                                              {ucd + ".13.16.2.1.3.1", "uinteger 2147483647"},
                                          }));
    ASSERT_TRUE(agent.running());
    std::int64_t device =
        add_device("怪值主机", "在线", agent.address(), Method::snmp, agent.port());
    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return rows(device) > 0; }));
    Row sample = *latest(device);
    EXPECT_TRUE(sample["memory_usage"].is_null());
    EXPECT_TRUE(sample["cpu_temp"].is_null());
    EXPECT_TRUE(sample["network_latency"].opt_real().has_value());
    SourceState state = engine.source_states().at(device);
    EXPECT_TRUE(state.answered_last);
    EXPECT_EQ(state.last_error,
              "CPU温度的读数 2147483.65℃ 不可能（应在 -50 ~ 200℃），已存为空；"
              "内存使用率的读数 -400% 不可能（应在 0 ~ 100%），已存为空");
    EXPECT_EQ(status(device), "在线");
}

// The operator may put a silent device back to 在线 (or an answering one to 离线): the
// collection follows what it hears from then on, not only the cycle its streak reached the
// count.
TEST_F(RealCollectionTest, AStatusSetByTheOperatorIsFollowedByTheNextStreak) {
    const std::string address = "127.0.0.9";
    std::uint16_t port = SnmpAgent::free_udp_port(address);
    std::int64_t dead = add_device("PDU-1", "在线", address, Method::snmp, port);
    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return status(dead) == "离线"; }));
    get_db().execute("UPDATE devices SET status = '在线' WHERE id = ?", {dead});
    EXPECT_TRUE(collect_until(engine, [&] { return status(dead) == "离线"; }));

    SnmpAgentOptions options;
    options.address = address;
    options.port = port;
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(collect_until(engine, [&] { return status(dead) == "在线"; }));
    get_db().execute("UPDATE devices SET status = '离线' WHERE id = ?", {dead});
    EXPECT_TRUE(collect_until(engine, [&] { return status(dead) == "在线"; }));
}

TEST_F(RealCollectionTest, ASilentDeviceIsCountedEveryCycleWithItsLastError) {
    const std::string address = "127.0.0.7";
    std::int64_t silent =
        add_device("哑设备", "在线", address, Method::snmp, SnmpAgent::free_udp_port(address));
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return engine.unanswered_devices() == 1; }));
    // Its identification is tried again every other cycle; the count must not flicker.
    for (int cycle = 0; cycle < 3; ++cycle) {
        engine._do_collect();
        EXPECT_EQ(engine.unanswered_devices(), 1) << cycle;
    }
    SourceState state = engine.source_states().at(silent);
    EXPECT_EQ(state.last_error, "团体名错误或设备无应答");
    EXPECT_FALSE(state.last_answer.has_value());
    EXPECT_FALSE(state.answered_last);
}

// A credentials file the program cannot read is no silence of the agents: every SNMP device
// keeps its status and says why, the console and the system log say it once, and collection
// resumes as soon as the file reads again.
TEST_F(RealCollectionTest, AnUnreadableCredentialsFileLeavesTheDevicesAsTheyWere) {
    SnmpAgent agent;
    ASSERT_TRUE(agent.running());
    std::int64_t answering =
        add_device("核心交换机", "在线", agent.address(), Method::snmp, agent.port());
    const std::string address = "127.0.0.6";
    std::int64_t dead =
        add_device("UPS-1", "在线", address, Method::snmp, SnmpAgent::free_udp_port(address));
    std::int64_t offline = add_device("UPS-2", "离线", agent.address(), Method::snmp, agent.port());
    get_db().execute("UPDATE device_sources SET credential_name = '别处的凭据' WHERE device_id = ?",
                     {offline});

    console::Capture out;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(collect_until(engine, [&] { return rows(answering) > 0; }));
    std::int64_t samples = rows(answering);
    const std::string file = paths().DATA_DIR + "/credentials.json";
    std::string intact;
    {
        std::ifstream in(file);
        intact.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto offline_entries = [] {
        return get_db()
            .query_one(
                "SELECT COUNT(*) AS n FROM operation_logs WHERE operation_content "
                "LIKE '%状态改为离线%'")
            ->get_int("n");
    };
    const std::string dead_status = status(dead);  // its streak may have begun
    const std::int64_t entries = offline_entries();
    std::ofstream(file, std::ios::trunc) << R"({"credentials": {"机房": {"commun)";

    for (int cycle = 0; cycle < 2 * RealCollection::OFFLINE_AFTER; ++cycle) engine._do_collect();
    EXPECT_EQ(status(answering), "在线");
    EXPECT_EQ(status(dead), dead_status);
    EXPECT_EQ(status(offline), "离线");
    EXPECT_EQ(rows(answering), samples);
    for (std::int64_t id : {answering, dead, offline}) {
        EXPECT_EQ(engine.source_states().at(id).last_error, "凭据文件无法读取") << id;
    }
    EXPECT_TRUE(engine.source_states().at(answering).answered_last);
    EXPECT_TRUE(engine.credentials_unreadable());
    EXPECT_EQ(engine.unanswered_devices(), 0);
    EXPECT_EQ(offline_entries(), entries);
    auto count = [](const std::string& text, const std::string& fragment) {
        std::size_t n = 0;
        for (auto at = text.find(fragment); at != std::string::npos;
             at = text.find(fragment, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(out.text(), "凭据文件无法读取"), 1u) << out.text();
    EXPECT_EQ(out.text().find("凭据不存在"), std::string::npos) << out.text();
    std::string log;
    {
        std::ifstream in(paths().LOG_FILE);
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(count(log, "凭据文件无法读取"), 1u) << log;

    std::ofstream(file, std::ios::trunc) << intact;
    ASSERT_TRUE(collect_until(engine, [&] { return rows(answering) > samples; }));
    EXPECT_FALSE(engine.credentials_unreadable());
    EXPECT_EQ(engine.source_states().at(answering).last_error, "");
    EXPECT_EQ(engine.source_states().at(offline).last_error, "凭据不存在: 别处的凭据");
    EXPECT_EQ(status(answering), "在线");
}

}  // namespace
}  // namespace nimbrel::sources
