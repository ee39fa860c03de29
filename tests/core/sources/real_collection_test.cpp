// Collection cycles over a mixed register: simulated devices as before, an SNMP agent
// (Debian's snmpd on loopback), this host, a dead agent that goes offline and comes back, and a
// device under maintenance that is left alone.
#include "core/sources/real_collection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "core/sources/credential_store.hpp"
#include "database/db_manager.hpp"
#include "support/snmp_agent.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel::sources {
namespace {

using namespace std::chrono_literals;
using testing::SnmpAgent;
using testing::SnmpAgentOptions;

class RealCollectionTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
        std::string error;
        CredentialStore store(paths().DATA_DIR + "/credentials.json");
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
        return get_db().query_one("SELECT status FROM devices WHERE id = ?", {device})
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
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgentOptions options;
    options.values = {
        {".1.3.6.1.2.1.1.2.0", "object_id .1.3.6.1.4.1.8072.3.2.10"},
        {ucd + ".4.5.0", "integer 16000000"},
        {ucd + ".4.27.0", "integer 4000000"},
    };
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    std::int64_t switch_id = add_device("交换机", "在线", agent.address(), Method::snmp, agent.port());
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
            .query_one("SELECT COUNT(*) AS n FROM operation_logs WHERE operator = '系统' "
                       "AND operation_content LIKE ?",
                       {"%" + fragment + "%"})
            ->get_int("n");
    };
    EXPECT_EQ(entries("UPS-1 连续 3 个采集周期无应答（超时），状态改为离线"), 1);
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
    EXPECT_EQ(state.last_error, "超时");
    EXPECT_FALSE(state.last_answer.has_value());
    EXPECT_FALSE(state.answered_last);
}

}  // namespace
}  // namespace nimbrel::sources
