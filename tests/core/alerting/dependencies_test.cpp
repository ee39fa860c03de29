// Dependencies between devices: the links refuse a cycle; a cycle's holds follow each device's
// own state; and against real agents (snmpd) and a real webhook, a core switch that goes down
// is told once, naming what it holds back, and what still breaches when it is back is told once.
#include "core/alerting/dependencies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "config.hpp"
#include "core/alerting/notice.hpp"
#include "core/alerting/notifier.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/engine_fixture.hpp"
#include "core/model/device_parents.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/notify_servers.hpp"
#include "support/snmp_agent.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;

class DeviceParentsTest : public EngineTest {};

// A device may not depend on itself nor on anything that depends on it; whatever else it names
// is stored, and a refused write leaves the links as they were.
TEST_F(DeviceParentsTest, ACycleIsRefusedWithTheNamesAndNothingChanges) {
    const std::int64_t core = add_device("核心交换机-01", "在线", "交换机");
    const std::int64_t access = add_device("接入交换机-01", "在线", "交换机");
    const std::int64_t server = add_device("服务器-01");
    const std::int64_t pdu = add_device("PDU-01", "在线", "其他");
    ASSERT_TRUE(get_db().transaction([&](Transaction& tx) {
        device_parents::set_parents(tx, access, {core});
        device_parents::set_parents(tx, server, {access, pdu, access});
    }));
    EXPECT_EQ(device_parents::parents_of(get_db(), server), (std::vector{access, pdu}));
    EXPECT_EQ(device_parents::children_of(get_db(), access), std::vector{server});

    struct Case {
        std::int64_t device;
        std::vector<std::int64_t> parents;
        std::optional<std::string> problem;
    } cases[] = {
        {core, {core}, "设备不能把自己设为上级设备"},
        {core, {access},
         "不能将 接入交换机-01 设为 核心交换机-01 的上级设备：接入交换机-01 是 核心交换机-01 "
         "的下级设备，会形成循环依赖"},
        {core, {pdu, server},  // through two links
         "不能将 服务器-01 设为 核心交换机-01 的上级设备：服务器-01 是 核心交换机-01 的下级设备，"
         "会形成循环依赖"},
        {access, {pdu}, std::nullopt},  // replaces core: no cycle
        {pdu, {core}, std::nullopt},    // a second path to the server is no cycle
        {0, {server}, std::nullopt},    // a device not registered yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(device_parents::cycle_problem(get_db(), c.device, c.parents), c.problem);
    }

    const device_parents::Links before = device_parents::load(get_db());
    {
        console::Capture quiet;
        EXPECT_FALSE(get_db().transaction([&](Transaction& tx) {
            device_parents::add_parents(tx, {pdu, core}, {server}, false);
        }));
    }
    EXPECT_EQ(device_parents::load(get_db()), before);  // the pdu's write went with the refusal

    // The bulk set adds to what each names; a deleted device's links go with it.
    ASSERT_TRUE(get_db().transaction(
        [&](Transaction& tx) { device_parents::add_parents(tx, {server}, {core}, false); }));
    EXPECT_EQ(device_parents::parents_of(get_db(), server), (std::vector{core, access, pdu}));
    get_db().execute("DELETE FROM devices WHERE id = ?", {access});
    EXPECT_EQ(device_parents::parents_of(get_db(), server), (std::vector{core, pdu}));
}

class DependenciesTest : public EngineTest {
  protected:
    static void link(std::int64_t device, std::vector<std::int64_t> parents) {
        ASSERT_TRUE(get_db().transaction(
            [&](Transaction& tx) { device_parents::set_parents(tx, device, parents); }));
    }
    static PatrolSample answered(std::int64_t device) {
        return {{device, {50, 50, 50, 10, 220, 22, 50}}, "在线"};
    }
};

// Holds by each device's own state: held when every parent is down ("离线", or raised as
// offline by the patrol); the root names everything held behind it; parents come first.
TEST_F(DependenciesTest, HoldsFollowEachDevicesOwnState) {
    const std::int64_t server = add_device("服务器-01");  // the lowest id, checked last
    const std::int64_t core = add_device("核心交换机-01", "离线", "交换机");
    const std::int64_t access = add_device("接入交换机-01", "离线", "交换机");
    const std::int64_t answering = add_device("接入交换机-02", "在线", "交换机");
    const std::int64_t behind_answering = add_device("服务器-02");
    const std::int64_t ups_a = add_device("UPS-A", "离线", "其他");
    const std::int64_t ups_b = add_device("UPS-B", "在线", "其他");
    const std::int64_t both = add_device("服务器-03");
    const std::int64_t alone = add_device("服务器-04");  // no link at all
    link(access, {core});
    link(answering, {core});
    link(server, {access});
    link(behind_answering, {answering});
    link(both, {ups_a, ups_b});

    const alerting::Dependencies tree = alerting::Dependencies::load(get_db());
    std::vector<PatrolSample> samples{answered(server), answered(answering),
                                      answered(behind_answering), answered(both), answered(alone)};
    tree.add_offline(samples, {core, access, answering, alone, ups_a});
    bool raised_b = false;
    auto check = [&] {
        std::vector<PatrolSample> held = samples;
        tree.hold(held, [&](std::int64_t id) { return raised_b && id == ups_b; });
        return held;
    };
    std::vector<PatrolSample> held = check();
    // The unanswered ones "离线" come as offline samples; "在线" ones and those outside none.
    std::vector<std::int64_t> order;
    for (const PatrolSample& s : held) order.push_back(s.device_id);
    auto at = [&](std::int64_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_EQ(held.size(), 8u);
    EXPECT_LT(at(core), at(access));
    EXPECT_LT(at(access), at(server));
    EXPECT_LT(at(answering), at(behind_answering));
    auto sample_of = [&](std::int64_t id) {
        return *std::find_if(held.begin(), held.end(),
                             [&](const PatrolSample& s) { return s.device_id == id; });
    };
    EXPECT_TRUE(sample_of(core).offline);
    EXPECT_TRUE(sample_of(access).offline);

    struct Case {
        std::int64_t device;
        std::string reason;  // empty: not held
    } cases[] = {
        {core, ""},
        {access, "上级设备 核心交换机-01 离线"},
        {answering, "上级设备 核心交换机-01 离线"},  // held though it answers
        {server, "上级设备 接入交换机-01 离线"},     // its own parent is down itself
        {behind_answering, ""},                      // its parent answers
        {both, ""},                                  // one of two parents is up
        {alone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const PatrolSample s = sample_of(c.device);
        EXPECT_EQ(s.hold ? s.hold->reason : "", c.reason);
    }
    EXPECT_EQ(sample_of(core).holds_back,
              (std::vector<std::string>{"接入交换机-01", "接入交换机-02", "服务器-01"}));
    EXPECT_TRUE(sample_of(access).holds_back.empty());  // held itself: its root tells

    // The second UPS raised offline by the patrol: both down now.
    raised_b = true;
    held = check();
    EXPECT_EQ(sample_of(both).hold->reason, "上级设备 UPS-A、UPS-B 离线");
    // A hold set already (a maintenance window) is kept.
    samples.push_back(answered(server));
    samples.back().hold = PatrolHold{PatrolHold::Kind::maintenance, "机柜A 下电"};
    samples.erase(samples.begin());
    held = check();
    EXPECT_EQ(sample_of(server).hold->kind, PatrolHold::Kind::maintenance);

    // No links: nothing at all.
    get_db().execute("DELETE FROM device_parents");
    EXPECT_TRUE(alerting::Dependencies::load(get_db()).empty());
}

// The root's raise names what it holds back: the first 20 by name, then how many in all; a
// digest line the first five; an offline raise holding nothing back, and its reminder, do not.
TEST(OfflineNotice, NamesWhatItHoldsBackOnce) {
    alerting::FaultNotice n;
    n.device_name = "核心交换机-01";
    n.fault_type = std::string(OFFLINE_FAULT_TYPE);
    n.level = std::string(OFFLINE_LEVEL);
    n.time = "2026-03-01 10:00:00";
    auto with = [&](int behind) {
        alerting::FaultNotice held = n;
        for (int i = 1; i <= behind; ++i) held.holds_back.push_back(fmt::format("服务器-{:02}", i));
        held.holds_back_count = held.holds_back.size();
        return held;
    };
    auto has_line = [](const alerting::Message& m, const std::string& line) {
        return std::find(m.lines.begin(), m.lines.end(), line) != m.lines.end();
    };
    alerting::Message three = alerting::message_for(with(3));
    EXPECT_EQ(three.subject, "【严重】核心交换机-01 离线，影响下级 3 台设备");
    EXPECT_TRUE(has_line(three, "核心交换机-01 离线，影响下级 3 台设备: 服务器-01、服务器-02、服务器-03"));
    EXPECT_TRUE(has_line(three, "状态: 离线，无应答"));

    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += fmt::format("{}服务器-{:02}", i == 1 ? "" : "、", i);
    EXPECT_EQ(alerting::holds_back_text(with(25)),
              "核心交换机-01 离线，影响下级 25 台设备: " + twenty + " 等 25 台");

    alerting::Message alone = alerting::message_for(n);
    EXPECT_EQ(alone.subject, "【严重】核心交换机-01 设备离线");
    alerting::FaultNotice reminder = with(3);
    reminder.kind = PatrolEvent::Kind::reminder;
    EXPECT_FALSE(has_line(alerting::message_for(reminder),
                          "核心交换机-01 离线，影响下级 3 台设备: 服务器-01、服务器-02、服务器-03"));

    std::vector<alerting::FaultNotice> many(11, n);
    many[0] = with(8);
    alerting::Message digest = alerting::digest_for(many);
    EXPECT_TRUE(has_line(digest, "[严重] 核心交换机-01 设备离线，影响下级 8 台设备: "
                                 "服务器-01、服务器-02、服务器-03、服务器-04、服务器-05 等 8 台"));
}

// ---- Against real agents and a real webhook ---------------------------------------------

using testing::HttpReceiver;
using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// A net-snmp agent whose memory is `available_kb` free of 16,000,000 kB, on `port` (0: any).
SnmpAgentOptions agent_options(long available_kb, std::uint16_t port = 0) {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgentOptions options;
    options.port = port;
    options.values = {
        {".1.3.6.1.2.1.1.2.0", "object_id .1.3.6.1.4.1.8072.3.2.10"},
        {ucd + ".4.5.0", "integer 16000000"},
        {ucd + ".4.27.0", "integer " + std::to_string(available_kb)},
    };
    return options;
}
constexpr long kHealthy = 8000000;   // 50 % used
constexpr long kBreaching = 800000;  // 95 % used: "内存异常"

class DependencyAgentsTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::string error;
        secrets::CredentialStore store(paths().DATA_DIR + "/credentials.json");
        snmp::Credential community;
        community.community = "public";
        ASSERT_TRUE(store.save("机房", community, error)) << error;
        get_db().execute(
            "INSERT INTO system_config (config_key, config_value) VALUES "
            "('auto_patrol_enabled', '1')");
    }

    std::int64_t add_agent_device(const std::string& name, const SnmpAgent& agent) {
        const std::int64_t id = add_device(name);
        get_db().execute("UPDATE devices SET ip_address = ? WHERE id = ?", {agent.address(), id});
        sources::DeviceSource source;
        source.device_id = id;
        source.method = sources::Method::snmp;
        source.credential_name = "机房";
        source.port = agent.port();
        source.timeout_ms = 200;
        source.retries = 0;
        EXPECT_TRUE(sources::write_device_source(get_db(), source));
        return id;
    }

    static std::string status(std::int64_t device) {
        return get_db().query_one("SELECT status FROM devices WHERE id = ?", {device})->get_text("status");
    }

    // Collects until `condition` holds (false after a minute).
    static bool collect_until(MonitorEngine& engine, const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            engine._do_collect();
            engine.wait_heals_for_testing();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static std::vector<std::string> subjects(const HttpReceiver& receiver) {
        std::vector<std::string> out;
        for (const nlohmann::json& request : receiver.requests()) {
            out.push_back(request["body"]["subject"].get<std::string>());
        }
        return out;
    }
};

// The core switch's agent dies (and a server behind it with it) while two servers behind it
// breach: one message names the switch and the three, none of theirs; the records say why. A
// restart of the patrol in between repeats and forgets nothing. The switch back: its recovery and
// the silent server's are told, and each server still breaching once.
TEST_F(DependencyAgentsTest, ACoreSwitchDownIsToldOnceAndWhatStillBreachesAfterIt) {
    auto core_agent = std::make_unique<SnmpAgent>(agent_options(kHealthy));
    auto silent_agent = std::make_unique<SnmpAgent>(agent_options(kHealthy));
    auto hot_1 = std::make_unique<SnmpAgent>(agent_options(kHealthy));
    auto hot_2 = std::make_unique<SnmpAgent>(agent_options(kHealthy));
    for (auto* agent : {&core_agent, &silent_agent, &hot_1, &hot_2}) ASSERT_TRUE((*agent)->running());
    const std::int64_t core = add_agent_device("核心交换机-01", *core_agent);
    const std::int64_t server_1 = add_agent_device("服务器-01", *hot_1);
    const std::int64_t server_2 = add_agent_device("服务器-02", *hot_2);
    const std::int64_t server_3 = add_agent_device("服务器-03", *silent_agent);
    for (std::int64_t server : {server_1, server_2, server_3}) {
        ASSERT_TRUE(get_db().transaction(
            [&](Transaction& tx) { device_parents::set_parents(tx, server, {core}); }));
    }
    const std::uint16_t core_port = core_agent->port();
    const std::uint16_t silent_port = silent_agent->port();

    HttpReceiver receiver;
    alerting::NotifySettings settings;
    settings.webhook = {true, alerting::WebhookFormat::generic, receiver.url("generic"), ""};
    std::string error;
    ASSERT_TRUE(alerting::write_notify_settings(
        get_db(), paths().DATA_DIR + "/credentials.json", settings, error))
        << error;
    alerting::Notifier notifier(paths().DATA_DIR + "/credentials.json");
    console::Capture quiet;
    auto engine = std::make_unique<MonitorEngine>(5.0);
    engine->set_patrol_listener(
        [&notifier](const std::vector<PatrolEvent>& events) { notifier.notify(events); });
    ASSERT_TRUE(collect_until(*engine, [&] {
        return get_db().get_table_count("monitor_data") >= 8;  // every agent answered twice
    }));

    // The switch dies with the server behind it; the two others start breaching.
    core_agent->kill();
    silent_agent->kill();
    ASSERT_TRUE(collect_until(*engine, [&] { return status(core) == "离线"; }));
    EXPECT_EQ(status(server_3), "离线");
    const std::uint16_t hot_ports[] = {hot_1->port(), hot_2->port()};
    hot_1.reset();
    hot_2.reset();
    hot_1 = std::make_unique<SnmpAgent>(agent_options(kBreaching, hot_ports[0]));
    hot_2 = std::make_unique<SnmpAgent>(agent_options(kBreaching, hot_ports[1]));
    auto held_records = [] {
        return get_db()
            .query_one("SELECT COUNT(*) AS n FROM fault_records WHERE fault_type = '内存异常' "
                       "AND held_reason = '上级设备 核心交换机-01 离线'")
            ->get_int("n");
    };
    ASSERT_TRUE(collect_until(*engine, [&] { return held_records() == 2; }));
    ASSERT_TRUE(receiver.wait_for_requests(1, 20s));
    notifier.wait_idle();
    EXPECT_EQ(subjects(receiver),
              std::vector<std::string>{"【严重】核心交换机-01 离线，影响下级 3 台设备"});
    const std::string text = receiver.requests()[0]["body"]["text"].get<std::string>();
    EXPECT_NE(text.find("核心交换机-01 离线，影响下级 3 台设备: 服务器-01、服务器-02、服务器-03"),
              std::string::npos)
        << text;
    EXPECT_EQ(get_db()
                  .query_one("SELECT held_kind FROM patrol_state WHERE device_id = ? AND "
                             "fault_key = '状态:设备离线'",
                             {server_3})
                  ->get_text("held_kind"),
              "parent");

    // The program restarts while the switch is still down: nothing is told again.
    engine.reset();
    engine = std::make_unique<MonitorEngine>(5.0);
    engine->set_patrol_listener(
        [&notifier](const std::vector<PatrolEvent>& events) { notifier.notify(events); });
    for (int i = 0; i < 4; ++i) {
        engine->_do_collect();
        engine->wait_heals_for_testing();
    }
    notifier.wait_idle();
    EXPECT_EQ(receiver.requests().size(), 1u);

    // Back: the switch and the silent server recover; the two servers still breach.
    core_agent.reset();
    silent_agent.reset();
    core_agent = std::make_unique<SnmpAgent>(agent_options(kHealthy, core_port));
    silent_agent = std::make_unique<SnmpAgent>(agent_options(kHealthy, silent_port));
    const std::vector<std::string> expected{
        "【严重】核心交换机-01 离线，影响下级 3 台设备", "【已恢复】核心交换机-01 设备离线",
        "【已恢复】服务器-03 设备离线", "【一般】服务器-01 内存异常", "【一般】服务器-02 内存异常"};
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin() + 1, v.end());
        return v;
    };
    ASSERT_TRUE(collect_until(*engine, [&] {
        notifier.wait_idle();
        return receiver.requests().size() >= expected.size();
    })) << fmt::format("{}", fmt::join(subjects(receiver), " | "));
    for (int i = 0; i < 4; ++i) {
        engine->_do_collect();
        engine->wait_heals_for_testing();
    }
    notifier.wait_idle();
    std::vector<std::string> told = subjects(receiver);
    EXPECT_EQ(sorted(told), sorted(expected)) << fmt::format("{}", fmt::join(told, " | "));
    EXPECT_EQ(status(core), "在线");
    EXPECT_EQ(held_records(), 2);  // the records keep why they were not told at first
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE held_reason IS NOT NULL"), 0);
    engine->set_patrol_listener({});
}

// With no parent set, a silent device is "离线" as before and the patrol raises nothing for it.
TEST_F(DependencyAgentsTest, WithoutParentsASilentDeviceRaisesNothing) {
    auto agent = std::make_unique<SnmpAgent>(agent_options(kHealthy));
    ASSERT_TRUE(agent->running());
    const std::int64_t device = add_agent_device("UPS-1", *agent);
    console::Capture quiet;
    MonitorEngine engine(5.0);
    std::vector<PatrolEvent> events;
    engine.set_patrol_listener([&](const std::vector<PatrolEvent>& told) {
        events.insert(events.end(), told.begin(), told.end());
    });
    agent->kill();
    ASSERT_TRUE(collect_until(engine, [&] { return status(device) == "离线"; }));
    for (int i = 0; i < 6; ++i) engine._do_collect();
    engine.wait_heals_for_testing();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state"), 0);
    engine.set_patrol_listener({});
}

}  // namespace
}  // namespace nimbrel
