// The settings page's notifications tab: what it stores and shows again (never a secret), its
// checks, the test messages to real servers on loopback with their outcomes, and the list of
// deliveries.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/alerting/notifier.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/alerting/outbox.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/notify_servers.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/settings/notify_tab.hpp"
#include "ui/pages/settings_page.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using alerting::ChannelKind;
using testing::HttpReceiver;
using testing::MailSink;

constexpr const char* kUrl = "https://oapi.dingtalk.com/robot/send?access_token=T0KEN-4f9a";
constexpr const char* kSigning = "SEC-signing-77c1";
constexpr const char* kPassword = "mail-Pa55-e3";

// The bus processes (dbus-launch, dbus-daemon) that run with this process's display: those
// an autolaunch of a session bus would have started for it (the display is this run's own).
std::vector<int> bus_processes_of_this_display() {
    const char* display = std::getenv("DISPLAY");
    std::vector<int> found;
    if (display == nullptr) return found;
    const std::string wanted = std::string("DISPLAY=") + display;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "dbus-launch" && command != "dbus-daemon") continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variables((std::istreambuf_iterator<char>(environ)),
                              std::istreambuf_iterator<char>());
        std::istringstream each(variables);
        for (std::string variable; std::getline(each, variable, '\0');) {
            if (variable == wanted) found.push_back(std::stoi(name));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

class SettingsNotifyTabTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        get_monitor_engine().stop();
        window().show_page("settings");
        auto& settings = *static_cast<ui::SettingsPage*>(window().page("settings"));
        std::vector<std::string> titles = settings.notebook().tab_texts();
        auto at = std::find(titles.begin(), titles.end(), " 通知设置 ");
        ASSERT_NE(at, titles.end());
        settings.notebook().select(static_cast<int>(at - titles.begin()));
        tab_ = &settings.notify_tab();
        pump();
    }

    ui::SettingsNotifyTab& tab() { return *tab_; }
    tk::Widget frame() { return tab_->frame(); }
    tk::Entry entry(const std::string& caption) { return tk::Entry(beside(frame(), caption).path()); }
    void tick(const std::string& text) { invoke(find_by_text(frame(), text)); }
    void save() {
        dialogs().clear();
        invoke(find_by_text(frame(), "💾 保存通知设置"));
    }
    static fs::path credentials() { return fs::path(paths().DATA_DIR) / "credentials.json"; }
    static alerting::NotifySettings stored() {
        return alerting::read_notify_settings(get_db(), credentials());
    }
    static std::string file_text(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every text the database holds, as one string: the config, the logs, everything.
    static std::string database_text() {
        std::string all;
        for (const Row& table : get_db().query(
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
            for (const Row& row : get_db().query("SELECT * FROM \"" + table.get_text("name") + "\"")) {
                for (const Value& value : row.values()) {
                    if (value.is_text()) all += value.as_text() + "\n";
                }
            }
        }
        return all;
    }
    // Sends a test message through `channel` and waits for its outcome.
    std::string send_test(ChannelKind channel) {
        std::vector<tk::Widget> buttons = find_all_by_text(frame(), "发送测试消息");
        EXPECT_EQ(buttons.size(), std::size(alerting::ALL_CHANNELS));  // in channel order
        invoke(buttons.at(static_cast<std::size_t>(channel)));
        EXPECT_TRUE(pump_until([&] { return !tab().testing(channel); }, std::chrono::seconds(20)));
        return tab().test_outcome(channel);
    }

  private:
    ui::SettingsNotifyTab* tab_ = nullptr;
};

TEST_F(SettingsNotifyTabTest, SavesReloadsAndNeverShowsASecretAgain) {
    tick("在本机桌面弹出通知（按告警级别区分紧急程度）");
    tick("推送到群机器人或自建接口");
    choose(tk::Combobox(beside(frame(), "格式:").path()), "钉钉");
    set_entry(entry("地址:"), kUrl);
    set_entry(entry("签名密钥:"), kSigning);
    tick("通过 SMTP 服务器发送邮件");
    set_entry(entry("SMTP 服务器:"), "smtp.example.com");
    set_entry(entry("端口:"), "465");
    choose(tk::Combobox(find_by_class(frame(), "TCombobox").at(1).path()), "SMTPS");
    set_entry(entry("用户名:"), "ops");
    set_entry(entry("密码:"), kPassword);
    set_entry(entry("发件人:"), "nimbrel@example.com");
    set_entry(entry("收件人:"), "a@example.com; b@example.com");
    set_entry(entry("重复提醒间隔:"), "2");
    save();
    EXPECT_TRUE(dialogs().saw("成功", "通知设置已保存并生效"));

    alerting::NotifySettings settings = stored();
    EXPECT_TRUE(settings.desktop_enabled);
    EXPECT_TRUE(settings.webhook.enabled);
    EXPECT_EQ(settings.webhook.format, alerting::WebhookFormat::dingtalk);
    EXPECT_EQ(settings.webhook.url, kUrl);
    EXPECT_EQ(settings.webhook.secret, kSigning);
    EXPECT_EQ(settings.mail.host, "smtp.example.com");
    EXPECT_EQ(settings.mail.port, 465);
    EXPECT_EQ(settings.mail.security, alerting::MailSecurity::smtps);
    EXPECT_EQ(settings.mail.password, kPassword);
    EXPECT_EQ(settings.mail.to, (std::vector<std::string>{"a@example.com", "b@example.com"}));
    EXPECT_EQ(settings.repeat_hours, 2.0);

    // Shown again: everything but the secrets, which only say they are kept.
    tab()._load();
    EXPECT_EQ(entry("SMTP 服务器:").get(), "smtp.example.com");
    EXPECT_EQ(entry("收件人:").get(), "a@example.com, b@example.com");
    EXPECT_EQ(tk::Combobox(beside(frame(), "格式:").path()).get(), "钉钉");
    for (const char* caption : {"地址:", "签名密钥:", "密码:"}) {
        SCOPED_TRACE(caption);
        EXPECT_EQ(entry(caption).get(), "");
        EXPECT_EQ(entry(caption).cget("-show"), "•");
    }
    EXPECT_EQ(find_all_by_text(frame(), "已保存").size(), 3u);

    // Saved again with the secret entries empty: the secrets stay.
    set_entry(entry("SMTP 服务器:"), "smtp2.example.com");
    save();
    EXPECT_TRUE(dialogs().saw("成功"));
    settings = stored();
    EXPECT_EQ(settings.mail.host, "smtp2.example.com");
    EXPECT_EQ(settings.webhook.url, kUrl);
    EXPECT_EQ(settings.webhook.secret, kSigning);
    EXPECT_EQ(settings.mail.password, kPassword);

    // The secrets are in the credentials file only: not in the database, not in the log.
    std::string log = file_text(paths().LOG_FILE);
    std::string db_file = file_text(paths().DB_PATH) + file_text(paths().DB_PATH + "-wal");
    std::string db = database_text();
    for (const char* secret : {"T0KEN-4f9a", kSigning, kPassword}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(db.find(secret), std::string::npos);
        EXPECT_EQ(db_file.find(secret), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_NE(file_text(credentials()).find(secret), std::string::npos);
    }
}

// A kept secret can be removed: "清除" marks it, the save removes it from the credentials file;
// one typed in its place wins, and an enabled webhook still needs an address.
TEST_F(SettingsNotifyTabTest, AKeptSecretIsRemovedWithItsClearButton) {
    tick("推送到群机器人或自建接口");
    set_entry(entry("地址:"), kUrl);
    set_entry(entry("签名密钥:"), kSigning);
    set_entry(entry("SMTP 服务器:"), "smtp.example.com");
    set_entry(entry("用户名:"), "ops");
    set_entry(entry("密码:"), kPassword);
    save();
    ASSERT_TRUE(dialogs().saw("成功"));
    std::vector<tk::Widget> clear = find_all_by_text(frame(), "清除");
    // address, signing secret, password, the second webhook's address and secret
    ASSERT_EQ(clear.size(), 5u);

    // The address of an enabled webhook cannot go without another.
    invoke(clear[0]);
    EXPECT_EQ(find_all_by_text(frame(), "保存后清除").size(), 1u);
    save();
    EXPECT_TRUE(dialogs().saw("校验失败", "启用 Webhook 时必须填写 Webhook 地址"));
    EXPECT_EQ(stored().webhook.url, kUrl);

    // The signing secret and the password go; a new address typed after "清除" is kept.
    invoke(clear[1]);
    invoke(clear[2]);
    set_entry(entry("地址:"), "https://hooks.example.com/other");
    save();
    ASSERT_TRUE(dialogs().saw("成功"));
    alerting::NotifySettings settings = stored();
    EXPECT_EQ(settings.webhook.url, "https://hooks.example.com/other");
    EXPECT_EQ(settings.webhook.secret, "");
    EXPECT_EQ(settings.mail.password, "");
    EXPECT_EQ(settings.mail.user, "ops");
    std::string kept = file_text(credentials());
    EXPECT_EQ(kept.find(kSigning), std::string::npos);
    EXPECT_EQ(kept.find(kPassword), std::string::npos);
    EXPECT_EQ(find_all_by_text(frame(), "已保存").size(), 1u);
    EXPECT_TRUE(find_all_by_text(frame(), "保存后清除").empty());
    EXPECT_NE(file_text(paths().LOG_FILE).find("清除 签名密钥、邮件密码"), std::string::npos);

    // A plain save afterwards keeps what is left.
    save();
    EXPECT_EQ(stored().webhook.url, "https://hooks.example.com/other");
}

// A repeat interval stored out of its bounds shows as the default, and the form saves again.
TEST_F(SettingsNotifyTabTest, ARepeatIntervalOutOfBoundsShowsTheDefaultAndSaves) {
    for (const char* text : {"1e9", "-1", "NaN"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(settings::write(get_db(), settings::NOTIFY_REPEAT_HOURS, text));
        tab()._load();
        EXPECT_EQ(entry("重复提醒间隔:").get(), "4.0");
        save();
        EXPECT_TRUE(dialogs().saw("成功", "通知设置已保存并生效"));
        EXPECT_EQ(*settings::stored(get_db(), settings::NOTIFY_REPEAT_HOURS), "4");
    }
}

// Without a session bus named, a desktop notice fails at once and starts no bus of its own
// (GDBus would autolaunch one through dbus-launch, on this display, and leave it running).
TEST_F(SettingsNotifyTabTest, WithoutASessionBusADesktopNoticeStartsNone) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    std::optional<std::string> address;
    if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS")) address = set;
    std::optional<std::string> runtime;
    if (const char* set = std::getenv("XDG_RUNTIME_DIR")) runtime = set;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", paths().DATA_DIR.c_str(), 1);  // no "bus" socket there
    const std::vector<int> before = bus_processes_of_this_display();

    tick("在本机桌面弹出通知（按告警级别区分紧急程度）");
    save();
    ASSERT_TRUE(dialogs().saw("成功"));
    std::string outcome = send_test(ChannelKind::desktop);

    std::vector<int> started;
    for (int pid : bus_processes_of_this_display()) {
        if (!std::binary_search(before.begin(), before.end(), pid)) started.push_back(pid);
    }
    for (int pid : started) ::kill(pid, SIGTERM);  // what an autolaunch left behind
    if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    if (runtime) {
        ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_TRUE(started.empty()) << started.size() << " bus processes started";
    EXPECT_EQ(outcome, "❌ 发送失败: 无法连接桌面通知服务: 无会话总线");
}

TEST_F(SettingsNotifyTabTest, AFaultyFieldIsNamedAndNothingIsWritten) {
    struct Case {
        std::string caption;  // the entry typed into ("" : none)
        std::string text;
        std::string tick;     // a checkbutton switched on first ("" : none)
        std::string named;    // what the warning names
    };
    const Case cases[] = {
        {"重复提醒间隔:", "-1", "", "重复提醒间隔"},
        {"重复提醒间隔:", "abc", "", "重复提醒间隔"},
        {"端口:", "70000", "", "SMTP 端口"},
        {"地址:", "http://hooks.example.com/x", "", "Webhook 地址"},
        {"", "", "推送到群机器人或自建接口", "Webhook 地址"},
        {"", "", "通过 SMTP 服务器发送邮件", "SMTP 服务器"},
        {"收件人:", "ops-at-example", "", "收件人"},
        // Plain http:// to another machine, however the address begins.
        {"地址:", "http://127.0.0.1@hooks.example.com/x", "", "Webhook 地址"},
        {"地址:", "http://127.0.0.1.example.com/x", "", "Webhook 地址"},
        // The escalation's fields.
        {"超过", "-5", "", "升级等待时间"},
        {"超过", "1.5", "", "升级等待时间"},
        {"升级地址:", "http://hooks.example.com/x", "", "升级 Webhook 地址"},
        {"", "", "升级时推送到另一个群机器人", "升级 Webhook 地址"},
        {"升级收件人:", "duty-at-example", "", "升级收件人"},
        {"升级收件人:", "duty@example.com", "", "SMTP 服务器"},  // no mail server to send by
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption + c.text + c.tick);
        tab()._load();
        if (!c.tick.empty()) tick(c.tick);
        if (!c.caption.empty()) set_entry(entry(c.caption), c.text);
        save();
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().messages[0].title, "校验失败");
        EXPECT_NE(dialogs().messages[0].text.find(c.named), std::string::npos)
            << dialogs().messages[0].text;
    }
    // Plain SMTP to another machine, however its name begins.
    for (const char* host : {"127.0.0.1.example.com", "127.0.0.1@mail.example.com"}) {
        SCOPED_TRACE(host);
        tab()._load();
        set_entry(entry("SMTP 服务器:"), host);
        choose(tk::Combobox(find_by_class(frame(), "TCombobox").at(1).path()), "不加密（仅本机）");
        save();
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().messages[0].title, "校验失败");
        EXPECT_EQ(dialogs().messages[0].text, "不加密的 SMTP 仅限本机邮件服务器");
    }
    EXPECT_FALSE(get_db().query_one(
        "SELECT 1 FROM system_config WHERE config_key LIKE 'notify_%'"));
    EXPECT_FALSE(fs::exists(credentials()));
}

// The escalation's fields: saved, shown again without the second webhook's secrets (kept in the
// credentials file only), logged without them; the test buttons reach the second receivers.
TEST_F(SettingsNotifyTabTest, TheEscalationsFieldsSaveAndTheirTestsReachTheSecondReceivers) {
    const std::string token = "access_token=2nd-T0KEN-88";
    const std::string signing = "SEC-2nd-signing-31";
    HttpReceiver second({0, signing, false});
    MailSink sink({"plain", "", ""});
    // The first receivers stay off: the escalation mail goes by their server all the same.
    set_entry(entry("SMTP 服务器:"), "127.0.0.1");
    set_entry(entry("端口:"), std::to_string(sink.port()));
    choose(tk::Combobox(find_by_class(frame(), "TCombobox").at(1).path()), "不加密（仅本机）");
    set_entry(entry("发件人:"), "nimbrel@example.com");
    EXPECT_EQ(tk::Combobox(beside(frame(), "升级级别:").path()).get(), "紧急");
    EXPECT_EQ(entry("超过").get(), "30");
    choose(tk::Combobox(beside(frame(), "升级级别:").path()), "严重");
    set_entry(entry("超过"), "45");
    set_entry(entry("升级收件人:"), "duty@example.com; lead@example.com");
    tick("升级时推送到另一个群机器人");
    choose(tk::Combobox(beside(frame(), "升级格式:").path()), "钉钉");
    set_entry(entry("升级地址:"), second.url("dingtalk") + "?" + token);
    set_entry(entry("升级密钥:"), signing);
    save();
    ASSERT_TRUE(dialogs().saw("成功", "通知设置已保存并生效"));

    alerting::EscalationSettings escalation = stored().escalation;
    EXPECT_EQ(escalation.level, "严重");
    EXPECT_EQ(escalation.after_minutes, 45);
    EXPECT_EQ(escalation.mail_to, (std::vector<std::string>{"duty@example.com", "lead@example.com"}));
    EXPECT_TRUE(escalation.webhook.enabled);
    EXPECT_EQ(escalation.webhook.format, alerting::WebhookFormat::dingtalk);
    EXPECT_EQ(escalation.webhook.secret, signing);
    EXPECT_FALSE(stored().webhook.enabled);
    EXPECT_FALSE(stored().mail.enabled);

    tab()._load();
    EXPECT_EQ(tk::Combobox(beside(frame(), "升级级别:").path()).get(), "严重");
    EXPECT_EQ(entry("升级收件人:").get(), "duty@example.com, lead@example.com");
    for (const char* caption : {"升级地址:", "升级密钥:"}) {
        SCOPED_TRACE(caption);
        EXPECT_EQ(entry(caption).get(), "");
        EXPECT_EQ(entry(caption).cget("-show"), "•");
    }
    EXPECT_EQ(find_all_by_text(frame(), "已保存").size(), 2u);

    EXPECT_EQ(send_test(ChannelKind::escalation_webhook), "✅ 测试消息已发送");
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_TRUE(second.requests()[0]["valid"].get<bool>()) << second.requests()[0].dump();
    EXPECT_EQ(send_test(ChannelKind::escalation_mail), "✅ 测试消息已发送");
    ASSERT_EQ(sink.mails().size(), 1u);
    EXPECT_EQ(sink.mails()[0]["to"], nlohmann::json({"duty@example.com", "lead@example.com"}));

    std::string log = file_text(paths().LOG_FILE);
    EXPECT_NE(log.find("升级 严重 级 45 分钟（升级邮件 2 人，升级 Webhook 开）"), std::string::npos);
    std::string db = database_text() + file_text(paths().DB_PATH) +
                     file_text(paths().DB_PATH + "-wal");
    for (const std::string* secret : {&token, &signing}) {
        SCOPED_TRACE(*secret);
        EXPECT_EQ(db.find(*secret), std::string::npos);
        EXPECT_EQ(log.find(*secret), std::string::npos);
        EXPECT_NE(file_text(credentials()).find(*secret), std::string::npos);
    }
}

TEST_F(SettingsNotifyTabTest, TestMessagesShowTheOutcomeAndFillTheDeliveries) {
    HttpReceiver receiver;
    MailSink sink({"plain", "", ""});
    tick("推送到群机器人或自建接口");
    set_entry(entry("地址:"), receiver.url("generic"));
    set_entry(entry("SMTP 服务器:"), "127.0.0.1");
    set_entry(entry("端口:"), std::to_string(sink.port()));
    choose(tk::Combobox(find_by_class(frame(), "TCombobox").at(1).path()), "不加密（仅本机）");
    set_entry(entry("发件人:"), "nimbrel@example.com");
    set_entry(entry("收件人:"), "ops@example.com");
    save();
    ASSERT_TRUE(dialogs().saw("成功"));

    EXPECT_EQ(send_test(ChannelKind::webhook), "✅ 测试消息已发送");
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(send_test(ChannelKind::mail), "✅ 测试消息已发送");
    EXPECT_EQ(sink.mails().size(), 1u);

    // A receiver that is gone: the outcome carries the sender's own error text.
    set_entry(entry("地址:"), "http://127.0.0.1:" + std::to_string(testing::free_tcp_port()) + "/x");
    save();
    std::string failed = send_test(ChannelKind::webhook);
    EXPECT_TRUE(failed.starts_with("❌ 发送失败: ")) << failed;
    EXPECT_GT(failed.size(), std::string("❌ 发送失败: ").size() + 3);

    // Newest first; the timer keeps the list in step with the notifier.
    tk::Treeview list = find_tree(frame());
    ASSERT_TRUE(pump_until([&] { return list.rows().size() == 3; }));
    std::vector<tk::TreeRow> rows = list.rows();
    EXPECT_EQ(rows[0].values[1], "Webhook");
    EXPECT_TRUE(rows[0].values[3].starts_with("失败（测试）")) << rows[0].values[3];
    EXPECT_EQ(rows[0].tags, std::vector<std::string>{"failed"});
    EXPECT_EQ(rows[1].values[1], "邮件");
    EXPECT_EQ(rows[1].values[3], "成功（测试）");
    EXPECT_EQ(rows[2].values[1], "Webhook");
}

// What waits per channel shows above the deliveries: five raises beyond this minute's twenty.
TEST_F(SettingsNotifyTabTest, WhatWaitsIsCountedPerChannel) {
    HttpReceiver receiver;
    tick("推送到群机器人或自建接口");
    set_entry(entry("地址:"), receiver.url("generic"));
    save();
    ASSERT_TRUE(dialogs().saw("成功"));
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('N1', '服务器')");
    PatrolEvent event;
    event.device_id = *get_db().get_last_insert_id();
    event.fault_type = "散热故障";
    event.level = "严重";
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(alerting::outbox::enqueue(get_db(), {event}, "2026-03-01 10:00:00"));
    }
    alerting::get_notifier().notify({event});
    ASSERT_TRUE(pump_until([&] {
        return !find_all_by_text(frame(), "待发送：桌面通知 0 条，Webhook 5 条，邮件 0 条").empty();
    }, std::chrono::seconds(20)));
    EXPECT_EQ(receiver.requests().size(), 20u);
}

}  // namespace
}  // namespace nimbrel
