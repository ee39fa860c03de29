// The window as the viewer of a real collector service (the built nimbrel-collector on the
// test's data directory): its buttons act on the service through requests, its bell counts
// what the service's patrol raised, a silent service is told once on the desktop and by the
// bell, and where the window cannot use a credential (the service's file is its own) the
// service tests a connection or runs a discovery for it, against a real agent (snmpd).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "config.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "database/db_manager.hpp"
#include "support/notify_servers.hpp"
#include "support/process.hpp"
#include "support/snmp_agent.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/device_page.hpp"
#include "ui/pages/monitor_page.hpp"
#include "ui/windows/device_dialogs.hpp"
#include "ui/windows/discovery_dialog.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

class ViewerOfACollectorTest : public testing::UiTest {
  protected:
    bool as_viewer() override { return true; }

    void TearDown() override {
        if (collector_) {
            collector_->send_signal(SIGCONT);
            collector_->send_signal(SIGTERM);
            EXPECT_EQ(collector_->wait_exit(60s), 0) << collector_->output();
            collector_.reset();
        }
        secrets::override_credentials_file_for_testing(std::nullopt);
        UiTest::TearDown();
        // After the services: the viewer's watch may still hold a connection to the bus.
        bus_.reset();
    }

    static void set(const settings::Setting& setting, const std::string& value) {
        ASSERT_TRUE(settings::write(setting, value));
    }

    // The real service on this test's data directory, once it collects.
    void start_collector() {
        collector_ = std::make_unique<testing::ChildProcess>(
            NIMBREL_COLLECTOR_EXE, "/",
            std::map<std::string, std::optional<std::string>>{
                {"NOTIFY_SOCKET", std::nullopt},
                {"WATCHDOG_USEC", std::nullopt},
                // Its own notices are not this window's.
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
            std::vector<std::string>{"--data-dir", paths().DATA_DIR});
        ASSERT_TRUE(collector_->wait_for_output("[采集服务] ✅ 采集服务已启动", 60s))
            << collector_->output();
    }

    std::int64_t scalar(const std::string& sql) {
        std::optional<Row> row = get_db().query_one(sql);
        return row ? row->get_int("n") : -1;
    }

    ui::MonitorPage& monitor_page() {
        window().show_page("monitor");
        return *dynamic_cast<ui::MonitorPage*>(window().page("monitor"));
    }

    // The monitor page's badge (the label whose text begins "  ● ").
    tk::Widget find_by_text_prefix(const std::string& prefix) {
        for (const tk::Widget& label : find_by_class(page_frame("monitor"), "Label")) {
            if (label.cget("-text").starts_with(prefix)) return label;
        }
        return {};
    }

    // The service's credentials file (the data directory's) holds "机房" with `community`;
    // this window's file is `window_file` instead, which it cannot use.
    void give_the_service_a_credential(const std::string& community) {
        secrets::CredentialStore store(paths().DATA_DIR + "/credentials.json");
        snmp::Credential credential;
        credential.community = community;
        std::string error;
        ASSERT_TRUE(store.save("机房", credential, error)) << error;
    }

    // Every text of every request row: a secret must be in none.
    std::string every_request_text() {
        std::string all;
        for (const Row& row : get_db().query("SELECT kind, params, answer, result FROM "
                                             "collector_requests")) {
            for (const char* column : {"kind", "params", "answer", "result"}) {
                all += row.get_text(column) + "\n";
            }
        }
        return all;
    }

    ui::DevicePage& device_page() {
        window().show_page("device");
        return *static_cast<ui::DevicePage*>(window().page("device"));
    }

    std::unique_ptr<testing::ChildProcess> collector_;
    std::unique_ptr<testing::NotificationBus> bus_;
};

TEST_F(ViewerOfACollectorTest, ItsButtonsCollectStopAndStartTheService) {
    // Long: what arrives after "立即采集" is the service's answer, not its loop.
    set(settings::COLLECT_INTERVAL, "30");
    start_collector();
    ASSERT_TRUE(pump_until(
        [&] { return status_text("monitor").starts_with("采集服务: 运行中"); }, 60s));
    ui::MonitorPage& page = monitor_page();
    EXPECT_FALSE(get_monitor_engine().is_running());
    const std::int64_t before = scalar("SELECT MAX(id) AS n FROM monitor_data");
    const std::int64_t active =
        scalar("SELECT COUNT(*) AS n FROM devices WHERE status IN ('在线', '告警')");

    invoke(find_by_text(page_frame("monitor"), "🔄 立即采集"));
    ASSERT_TRUE(pump_until([&] { return !page.last_answer().empty(); }, 60s));
    EXPECT_EQ(page.last_answer(), "已采集 " + std::to_string(active) + " 台设备");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM monitor_data WHERE id > " + std::to_string(before)),
              active);

    invoke(find_by_text(page_frame("monitor"), "🔴 停止采集"));
    ASSERT_TRUE(pump_until([&] { return page.last_answer() == "采集已停止"; }, 60s));
    EXPECT_EQ(find_by_text_prefix("  ● ").cget("-text"), "  ● 已停止");
    ASSERT_TRUE(pump_until(
        [&] { return status_text("monitor").starts_with("采集服务: 采集已停止"); }, 60s));
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_red));

    invoke(find_by_text(page_frame("monitor"), "🟢 启动采集"));
    ASSERT_TRUE(pump_until([&] { return page.last_answer() == "采集已启动"; }, 60s));
    EXPECT_EQ(find_by_text_prefix("  ● ").cget("-text"), "  ● 采集中");
    ASSERT_TRUE(pump_until(
        [&] { return status_text("monitor").starts_with("采集服务: 运行中"); }, 60s));
    EXPECT_FALSE(get_monitor_engine().is_running());
}

TEST_F(ViewerOfACollectorTest, TheBellCountsWhatTheServicesPatrolRaised) {
    set(settings::COLLECT_INTERVAL, "1");
    set(settings::AUTO_PATROL, "1");
    set(settings::PATROL_PENDING_CYCLES, "1");
    // Nothing raised clears while the test runs, so every raise is still held when counted.
    set(settings::PATROL_RECOVERY_CYCLES, "100");
    // Every sample breaks it: the service's patrol raises it for every collected device.
    ASSERT_GE(get_db().execute("UPDATE alarm_rules SET threshold_min = 0, threshold_max = 1 "
                               "WHERE rule_name = 'CPU温度告警'"),
              1);
    const std::int64_t active =
        scalar("SELECT COUNT(*) AS n FROM devices WHERE status IN ('在线', '告警')");
    start_collector();
    auto held = [&] {
        return scalar("SELECT COUNT(*) AS n FROM patrol_state WHERE fault_key = '规则:CPU温度告警'");
    };
    ASSERT_TRUE(pump_until([&] { return held() == active; }, 60s)) << collector_->output();
    // Each raise once (the other rules and faults raise too, now and then: all are counted).
    ASSERT_TRUE(pump_until([&] {
        return window().get_alarm_bell().count() == scalar("SELECT COUNT(*) AS n FROM patrol_state");
    }, 60s));
    EXPECT_GE(window().get_alarm_bell().count(), active);
    EXPECT_EQ(window().get_alarm_bell().label().cget("-text"),
              "🔔 " + std::to_string(window().get_alarm_bell().count()) + " 条新告警");
}

TEST_F(ViewerOfACollectorTest, ASilentServiceIsToldOnceOnTheDesktopAndByTheBell) {
    bus_ = std::make_unique<testing::NotificationBus>();
    testing::NotificationBus& bus = *bus_;
    ASSERT_TRUE(bus.running());
    set(settings::NOTIFY_DESKTOP, "1");
    set(settings::COLLECT_INTERVAL, "1");
    set(settings::AUTO_PATROL, "0");  // nothing else for the bell to count
    start_collector();
    ASSERT_TRUE(pump_until(
        [&] { return status_text("monitor").starts_with("采集服务: 运行中"); }, 60s));
    EXPECT_EQ(window().get_alarm_bell().count(), 0);

    // Hung: it runs, and beats no more.
    console::Capture quiet;
    collector_->send_signal(SIGSTOP);
    ASSERT_TRUE(pump_until([&] { return bus.calls().find("采集服务无响应") != std::string::npos; },
                           60s))
        << bus.calls();
    ASSERT_TRUE(pump_until([&] { return status_text("monitor").starts_with("⚠ 采集服务无响应"); },
                           60s));
    EXPECT_EQ(status_colour("monitor"), std::string(THEME.fg_red));
    EXPECT_EQ(window().get_alarm_bell().count(), 1);
    // Once: in three more seconds the watch looks a dozen times and tells nothing more.
    const std::string shown = status_text("monitor");
    pump_until([] { return false; }, 3s);
    auto told = [&] {
        std::string calls = bus.calls();
        int n = 0;
        for (auto at = calls.find("采集服务无响应"); at != std::string::npos;
             at = calls.find("采集服务无响应", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(told(), 1) << bus.calls();
    EXPECT_EQ(window().get_alarm_bell().count(), 1);
    EXPECT_EQ(status_text("monitor"), shown);

    // Back: collecting again ends the silence; a later one would be told again.
    collector_->send_signal(SIGCONT);
    ASSERT_TRUE(pump_until(
        [&] { return status_text("monitor").starts_with("采集服务: 运行中"); }, 60s));
}

TEST_F(ViewerOfACollectorTest, TheServiceTestsAConnectionWithACredentialTheWindowCannotUse) {
    const std::string community = "kept-by-the-service";
    testing::SnmpAgentOptions options;
    options.community = community;
    options.values = {{".1.3.6.1.2.1.1.1.0", "octet_str \"机房一号交换机\""}};
    testing::SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    give_the_service_a_credential(community);
    set(settings::COLLECT_INTERVAL, "30");
    start_collector();

    // Absent: the window's store is empty. A directory: it cannot be read at all. The
    // service's own file (readable here, as root): the window tests by itself.
    const std::string directory = base_.file("unreadable-credentials");
    std::filesystem::create_directory(directory);
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::int64_t requests_after;
    };
    for (const Case& c : {Case{"absent", base_.file("no-credentials.json"), 1},
                          Case{"unreadable", directory, 2}, Case{"readable", std::nullopt, 2}}) {
        SCOPED_TRACE(c.what);
        secrets::override_credentials_file_for_testing(c.file);
        ui::DevicePage& page = device_page();
        page._on_add();
        ASSERT_NE(page.get_form(), nullptr);
        ui::DeviceDialog& form = *page.get_form();
        tk::Widget dialog = form.get_dialog();
        form.notebook().select(1);
        choose(beside(dialog, "采集方式"), "SNMP");
        choose(beside(dialog, "凭据"), "机房");
        set_entry(beside(dialog, "IP地址"), agent.address());
        set_entry(beside(dialog, "端口"), std::to_string(agent.port()));
        set_entry(beside(dialog, "超时(毫秒)"), "500");
        set_entry(beside(dialog, "重试次数"), "0");
        invoke(find_by_text(dialog, "🔌 测试连接"));
        EXPECT_EQ(dialogs().last(), nullptr) << dialogs().last()->text;
        ASSERT_TRUE(pump_until([&] { return !form.testing(); }, 60s)) << collector_->output();
        const std::string text = form.test_text();
        EXPECT_NE(text.find("sysDescr: 机房一号交换机"), std::string::npos) << text;
        EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM collector_requests WHERE kind = 'test' "
                         "AND state = 'done' AND params LIKE '%\"credential_name\":\"机房\"%'"),
                  c.requests_after);
        form.get_dialog().destroy();
    }
    EXPECT_EQ(every_request_text().find(community), std::string::npos) << every_request_text();
}

TEST_F(ViewerOfACollectorTest, TheServiceRunsADiscoveryWithACredentialTheWindowCannotUse) {
    const std::string community = "kept-by-the-service";
    testing::SnmpAgentOptions options;
    options.address = "127.0.0.57";
    options.community = community;
    options.values = {{".1.3.6.1.2.1.1.5.0", "octet_str \"core-sw1\""}};
    testing::SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    give_the_service_a_credential(community);
    secrets::override_credentials_file_for_testing(base_.file("no-credentials.json"));
    set(settings::COLLECT_INTERVAL, "30");
    start_collector();

    ui::DevicePage& page = device_page();
    invoke(find_by_text(page_frame("device"), "🔍 网络发现"));
    ui::DiscoveryDialog& dialog = *page.get_discovery();
    std::vector<tk::Widget> entries = find_by_class(dialog.get_dialog(), "TEntry");
    set_entry(entries.at(0), "127.0.0.56/30");  // .57 and .58
    choose(find_by_class(dialog.get_dialog(), "TCombobox").at(0), "机房");
    set_entry(entries.at(1), std::to_string(agent.port()));
    invoke(find_by_text(dialog.get_dialog(), "开始"));
    EXPECT_EQ(dialogs().last(), nullptr) << dialogs().last()->text;
    ASSERT_TRUE(pump_until([&] { return !dialog.probing(); }, 60s)) << collector_->output();

    std::vector<tk::TreeRow> found = rows(find_tree(dialog.get_dialog()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].values.at(0), "127.0.0.57");
    EXPECT_EQ(found[0].values.at(1), "core-sw1");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM collector_requests WHERE kind = 'discover' "
                     "AND state = 'done'"),
              1);
    EXPECT_EQ(every_request_text().find(community), std::string::npos) << every_request_text();
}

}  // namespace
}  // namespace nimbrel
