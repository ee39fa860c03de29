// The notifier against real servers on loopback: the chat robots' payloads and signatures as
// their services check them, mail over STARTTLS and SMTPS with a login, the desktop's
// notification service, the digest of a storm, the rate limit, retries, repeats, and secrets
// that stay in the credentials file.
#include "core/alerting/notifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config.hpp"
#include "core/alarm_engine.hpp"
#include "core/alerting/outbox.hpp"
#include "core/alerting/patrol.hpp"
#include "core/engine_fixture.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "support/notify_servers.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

using namespace std::chrono_literals;
using testing::HttpReceiver;
using testing::MailSink;

constexpr auto kDeadline = std::chrono::seconds(20);

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset_ms =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::function<std::chrono::steady_clock::time_point()> function() const {
        return [offset = offset_ms, start = start] {
            return start + std::chrono::milliseconds(offset->load());
        };
    }
    void advance(std::chrono::milliseconds by) const { *offset_ms += by.count(); }
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class NotifierTest : public testing::EngineTest {
  protected:
    std::string credentials() const { return paths().DATA_DIR + "/credentials.json"; }

    // A raise of "散热故障" on `device` (with its record when `fault_id` is given).
    static PatrolEvent raised(std::int64_t device, std::optional<std::int64_t> fault_id = {},
                              const std::string& level = "严重") {
        PatrolEvent e;
        e.kind = PatrolEvent::Kind::raised;
        e.device_id = device;
        e.fault_type = "散热故障";
        e.level = level;
        e.metric = "cpu_temp";
        e.value = 91.5;
        e.bound = "> 75.0";
        e.fault_id = fault_id;
        return e;
    }

    void configure(const NotifySettings& settings) {
        std::string error;
        ASSERT_TRUE(write_notify_settings(get_db(), credentials(), settings, error)) << error;
    }

    // Queues `events` as the patrol's cycle does, then wakes the notifier.
    static void tell(Notifier& notifier, const std::vector<PatrolEvent>& events) {
        ASSERT_TRUE(outbox::enqueue(get_db(), events, local_time::now_text()));
        notifier.notify(events);
    }

    static NotifierOptions fast() {
        NotifierOptions options;
        options.retry_delays = {10ms, 20ms, 40ms};
        return options;
    }

    // Devices "{prefix}0000".. in one statement.
    static std::vector<std::int64_t> add_devices(const std::string& prefix, int count) {
        std::vector<Params> rows;
        for (int i = 0; i < count; ++i) rows.push_back({fmt::format("{}{:04}", prefix, i), "服务器"});
        get_db().execute_many("INSERT INTO devices (name, device_type) VALUES (?, ?)", rows);
        std::vector<std::int64_t> ids;
        for (const Row& row : get_db().query("SELECT id FROM devices WHERE name LIKE ? ORDER BY id",
                                             {prefix + "%"})) {
            ids.push_back(row.get_int("id"));
        }
        return ids;
    }

    static std::int64_t outbox_rows(const std::string& channel, const std::string& states) {
        return get_db()
            .query_one(fmt::format("SELECT COUNT(*) AS n FROM outbox WHERE channel = ? AND "
                                   "state IN ({})",
                                   states),
                       {channel})
            ->get_int("n");
    }

    // The subject of a generic webhook request.
    static std::string subject(const nlohmann::json& request) {
        return request["body"]["subject"].get<std::string>();
    }
};

// The robots' payloads and signatures, as the receiver checks them the way each service does;
// a wrong secret brings back the service's own error text.
TEST_F(NotifierTest, TheRobotsPayloadsAndSignaturesAreWhatTheirServicesAccept) {
    struct Case {
        WebhookFormat format;
        std::string robot;
        std::string sent_secret;
        std::string checked_secret;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {WebhookFormat::generic, "generic", "", "", ""},
        {WebhookFormat::dingtalk, "dingtalk", "SECa1b2c3+/=", "SECa1b2c3+/=", ""},
        {WebhookFormat::dingtalk, "dingtalk", "", "", ""},
        {WebhookFormat::dingtalk, "dingtalk", "wrong", "SECa1b2c3", "310000 sign not match"},
        {WebhookFormat::wecom, "wecom", "", "", ""},
        {WebhookFormat::feishu, "feishu", "fs-secret=", "fs-secret=", ""},
        {WebhookFormat::feishu, "feishu", "wrong", "fs-secret",
         "19021 sign match fail or timestamp is not within one hour from current time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.robot + " secret " + c.sent_secret);
        HttpReceiver receiver({0, c.checked_secret, false});
        NotifySettings settings;
        settings.webhook = {true, c.format, receiver.url(c.robot), c.sent_secret};
        if (c.sent_secret.empty()) {
            // An empty secret keeps the stored one: take it out by hand.
            std::string error;
            secrets::CredentialStore(credentials()).set_secret(SECRET_WEBHOOK_SECRET, "", error);
        }
        configure(settings);
        Notifier notifier(credentials(), fast());
        SendOutcome outcome = notifier.send_test(ChannelKind::webhook);
        EXPECT_EQ(outcome.ok, c.error.empty());
        EXPECT_EQ(outcome.error, c.error);
        ASSERT_EQ(receiver.requests().size(), 1u);
        EXPECT_EQ(receiver.requests()[0]["valid"], c.error.empty());
        ASSERT_FALSE(notifier.deliveries().empty());
        EXPECT_EQ(notifier.deliveries()[0].channel, "Webhook");
    }
}

// Mail through TLS (STARTTLS and SMTPS, the server's certificate checked against the CA
// given) with a login, to several recipients; a wrong password brings back the server's reply.
TEST_F(NotifierTest, MailGoesOutOverTlsWithALoginToEveryRecipient) {
    for (MailSecurity security : {MailSecurity::starttls, MailSecurity::smtps}) {
        SCOPED_TRACE(security_key(security));
        MailSink sink({security_key(security), "ops", "pa55word"});
        NotifySettings settings;
        settings.mail = {true,  "127.0.0.1", sink.port(), security, "ops", "pa55word",
                         "nimbrel@example.com", {"a@example.com", "b@example.com"},
                         sink.ca_file()};
        configure(settings);
        Notifier notifier(credentials(), fast());
        SendOutcome outcome = notifier.send_test(ChannelKind::mail);
        ASSERT_TRUE(outcome.ok) << outcome.error;
        ASSERT_EQ(sink.mails().size(), 1u);
        nlohmann::json mail = sink.mails()[0];
        EXPECT_EQ(mail["to"], nlohmann::json({"a@example.com", "b@example.com"}));
        EXPECT_TRUE(mail["login"].get<bool>());
        EXPECT_NE(mail["content"].get<std::string>().find("Subject: =?UTF-8?B?"),
                  std::string::npos);

        settings.mail.password = "wrong-password";
        configure(settings);
        outcome = notifier.send_test(ChannelKind::mail);
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.error.find("535"), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.error.find("wrong-password"), std::string::npos);
    }
}

// A server whose certificate no trusted CA signed is refused: verification is never off.
TEST_F(NotifierTest, AnUntrustedCertificateIsRefused) {
    MailSink sink({"starttls", "", ""});
    NotifySettings settings;
    settings.mail = {true, "127.0.0.1", sink.port(), MailSecurity::starttls, "", "",
                     "nimbrel@example.com", {"a@example.com"}, ""};
    configure(settings);
    Notifier notifier(credentials(), fast());
    SendOutcome outcome = notifier.send_test(ChannelKind::mail);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(sink.mails().empty());
}

// 25 devices breaching in one cycle: one digest per channel, naming every device.
TEST_F(NotifierTest, TwentyFiveRaisesInOneCycleGoOutAsOneDigestPerChannel) {
    HttpReceiver receiver;
    MailSink sink({"plain", "", ""});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    settings.mail = {true, "127.0.0.1", sink.port(), MailSecurity::plain, "", "",
                     "nimbrel@example.com", {"ops@example.com"}, ""};
    configure(settings);
    std::vector<PatrolEvent> events;
    for (int i = 0; i < 25; ++i) events.push_back(raised(add_device(fmt::format("R{:02}", i))));
    Notifier notifier(credentials(), fast());
    tell(notifier, events);
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 1u);
    nlohmann::json body = receiver.requests()[0]["body"];
    EXPECT_EQ(subject(receiver.requests()[0]), "【告警汇总】本轮巡检新增 25 条告警");
    EXPECT_EQ(body["faults"].size(), 25u);
    EXPECT_EQ(body["faults"][24]["device_name"], "R24");
    EXPECT_EQ(sink.mails().size(), 1u);

    // Ten raises are told one by one.
    events.resize(10);
    tell(notifier, events);
    notifier.wait_idle();
    EXPECT_EQ(receiver.requests().size(), 11u);
    EXPECT_EQ(sink.mails().size(), 11u);
}

// One raise and its recovery: what the message says.
TEST_F(NotifierTest, ARaiseAndItsRecoveryTellTheDeviceTheValueTheBoundAndHowLong) {
    HttpReceiver receiver;
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    configure(settings);
    std::int64_t device = add_device("web-01");
    get_db().execute("UPDATE devices SET ip_address = ? WHERE id = ?", {"10.0.0.7", device});
    PatrolEvent cleared = raised(device);
    cleared.kind = PatrolEvent::Kind::cleared;
    cleared.value = 45.0;
    cleared.lasted = std::chrono::seconds(754);
    Notifier notifier(credentials(), fast());
    tell(notifier, {raised(device, std::nullopt, "紧急")});
    tell(notifier, {cleared});
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(subject(receiver.requests()[0]), "【紧急】web-01 散热故障");
    std::string text = receiver.requests()[0]["body"]["text"];
    EXPECT_NE(text.find("设备: web-01（服务器，10.0.0.7）"), std::string::npos) << text;
    EXPECT_NE(text.find("CPU温度: 当前值 91.5，阈值 > 75.0"), std::string::npos) << text;
    EXPECT_NE(text.find("时间: "), std::string::npos);
    EXPECT_EQ(subject(receiver.requests()[1]), "【已恢复】web-01 散热故障");
    text = receiver.requests()[1]["body"]["text"];
    EXPECT_NE(text.find("持续时间: 12 分 34 秒"), std::string::npos) << text;
    EXPECT_NE(text.find("CPU温度: 当前值 45.0，已恢复正常"), std::string::npos) << text;

    // A fault raised before a restart clears without a metric of its own.
    cleared.metric.clear();
    cleared.value.reset();
    tell(notifier, {cleared});
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 3u);
    text = receiver.requests()[2]["body"]["text"];
    EXPECT_EQ(text.find(": 当前值"), std::string::npos) << text;
    EXPECT_NE(text.find("已恢复正常"), std::string::npos) << text;
}

// A dead mail server and a webhook answering 500: each send is tried four times, then dropped
// with a system log line; meanwhile handing events over never waits for the network.
TEST_F(NotifierTest, FailedSendsAreRetriedThenDroppedAndNeverHoldTheCaller) {
    HttpReceiver failing({500, "", false});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, failing.url("generic"), ""};
    settings.mail = {true, "127.0.0.1", testing::free_tcp_port(), MailSecurity::plain, "", "",
                     "nimbrel@example.com", {"ops@example.com"}, ""};
    configure(settings);
    std::int64_t device = add_device("A1");
    {
        Notifier notifier(credentials(), fast());
        tell(notifier, {raised(device)});
        notifier.wait_idle();
        EXPECT_EQ(failing.requests().size(), 4u);
        std::vector<Delivery> deliveries = notifier.deliveries();
        ASSERT_EQ(deliveries.size(), 8u);
        for (const Delivery& d : deliveries) EXPECT_FALSE(d.ok);
        EXPECT_NE(deliveries[0].outcome.find("已重试 3 次，放弃"), std::string::npos);
    }
    std::string log = read_text(paths().LOG_FILE);
    EXPECT_NE(log.find("[通知] Webhook 发送失败，重试 3 次后放弃: 【严重】A1 散热故障 (HTTP 500"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[通知] 邮件 发送失败，重试 3 次后放弃"), std::string::npos) << log;

    // A webhook that does not answer: events keep being taken while a send hangs.
    HttpReceiver hanging({0, "", true});
    settings.webhook.url = hanging.url("generic");
    settings.mail.enabled = false;
    configure(settings);
    Notifier notifier(credentials(), fast());
    tell(notifier, {raised(device)});
    ASSERT_TRUE(hanging.wait_for_requests(1, kDeadline));
    for (int i = 0; i < 5; ++i) tell(notifier, {raised(device)});  // returns while it hangs
    hanging.release();
    notifier.wait_idle();
    EXPECT_EQ(hanging.requests().size(), 6u);

    // Stopping (the window closes) gives up a send under way instead of waiting it out.
    HttpReceiver held({0, "", true});
    settings.webhook.url = held.url("generic");
    configure(settings);
    tell(notifier, {raised(device)});
    ASSERT_TRUE(held.wait_for_requests(1, kDeadline));
    notifier.stop();
    EXPECT_EQ(notifier.deliveries()[0].outcome, "失败: 已取消（通知服务停止）");
}

// The collection cycle hands its raises to the notifier and goes on: it has returned while
// the webhook still holds the message (no delivery is recorded yet).
TEST_F(NotifierTest, ACollectionCycleDoesNotWaitForTheWebhook) {
    HttpReceiver hanging({0, "", true});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, hanging.url("generic"), ""};
    configure(settings);
    add_device("A5");
    // Every simulated sample breaks this rule, so one cycle held is enough to raise.
    get_db().execute(
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES ('总是', 'memory_usage', 0, 1, '一般', 1)");
    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('patrol_pending_cycles', "
        "'1'), ('auto_patrol_enabled', '1')");
    Notifier notifier(credentials(), fast());
    MonitorEngine engine(3600);
    engine.set_patrol_listener(
        [&notifier](const std::vector<PatrolEvent>& events) { notifier.notify(events); });
    engine._do_collect();
    ASSERT_TRUE(hanging.wait_for_requests(1, kDeadline));
    engine._do_collect();
    EXPECT_TRUE(notifier.deliveries().empty());  // the send is still under way
    hanging.release();
    notifier.wait_idle();
    // The simulation may break a diagnosis rule too meanwhile: every message went out.
    ASSERT_FALSE(notifier.deliveries().empty());
    for (const Delivery& d : notifier.deliveries()) EXPECT_TRUE(d.ok) << d.outcome;
    std::vector<std::string> subjects;
    for (const nlohmann::json& request : hanging.requests()) subjects.push_back(subject(request));
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), "【一般】A5 总是"), subjects.end());
    engine.set_patrol_listener({});
}

// At most 20 messages a minute per channel: the rest wait for the next minute.
TEST_F(NotifierTest, AChannelSendsTwentyAMinuteAndQueuesTheRest) {
    HttpReceiver receiver;
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    configure(settings);
    std::int64_t device = add_device("A1");
    ManualClock clock;
    NotifierOptions options = fast();
    options.clock = clock.function();
    Notifier notifier(credentials(), options);
    for (int i = 0; i < 25; ++i) tell(notifier, {raised(device)});
    notifier.wait_idle();
    EXPECT_EQ(receiver.requests().size(), 20u);
    clock.advance(61s);
    notifier.poke();
    notifier.wait_idle();
    EXPECT_EQ(receiver.requests().size(), 25u);
}

// The patrol's reminders and failed heals: a reminder is told as still unhandled, a failed
// heal says so.
TEST_F(NotifierTest, RemindersAndFailedHealsAreToldAsSuch) {
    HttpReceiver receiver;
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    configure(settings);
    std::int64_t device = add_device("A1");
    PatrolEvent reminder = raised(device);
    reminder.kind = PatrolEvent::Kind::reminder;
    PatrolEvent heal_failed = raised(device, std::nullopt, "紧急");
    heal_failed.kind = PatrolEvent::Kind::heal_failed;
    Notifier notifier(credentials(), fast());
    tell(notifier, {reminder, heal_failed});
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 2u);
    // The failed heal is as urgent as a raise: it goes first.
    EXPECT_EQ(subject(receiver.requests()[0]), "【自愈失败】A1 散热故障");
    EXPECT_EQ(subject(receiver.requests()[1]), "【严重·仍未处理】A1 散热故障");
    std::string text = receiver.requests()[1]["body"]["text"];
    EXPECT_NE(text.find("状态: 未处理"), std::string::npos) << text;

    // A heal that succeeded is told with the recovery it brought.
    PatrolEvent healed = raised(device);
    healed.kind = PatrolEvent::Kind::cleared;
    healed.heal_result = "成功";
    tell(notifier, {healed});
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 3u);
    EXPECT_EQ(subject(receiver.requests()[2]), "【已恢复】A1 散热故障");
    text = receiver.requests()[2]["body"]["text"];
    EXPECT_NE(text.find("自愈结果: 成功"), std::string::npos) << text;
}

// What waited for the rate limit when the notifier stopped is sent once after the next start.
TEST_F(NotifierTest, AQueuedAlertSurvivesAStopAndIsSentOnceAfterTheNextStart) {
    HttpReceiver receiver;
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    configure(settings);
    std::vector<std::int64_t> devices = add_devices("S", 25);
    ManualClock clock;
    NotifierOptions options = fast();
    options.clock = clock.function();
    {
        Notifier notifier(credentials(), options);
        for (std::int64_t device : devices) tell(notifier, {raised(device)});
        notifier.wait_idle();
        ASSERT_EQ(receiver.requests().size(), 20u);
        std::vector<ChannelBacklog> waiting = notifier.waiting();
        EXPECT_EQ(waiting[static_cast<std::size_t>(ChannelKind::webhook)].pending, 5u);
    }  // the program stops
    Notifier restarted(credentials(), fast());
    restarted.start();
    ASSERT_TRUE(receiver.wait_for_requests(25, kDeadline));
    restarted.wait_idle();
    std::vector<std::string> subjects;
    for (const nlohmann::json& request : receiver.requests()) subjects.push_back(subject(request));
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(std::adjacent_find(subjects.begin(), subjects.end()), subjects.end());
    EXPECT_EQ(subjects.size(), 25u);
    EXPECT_EQ(outbox_rows("webhook", "'pending', 'retrying'"), 0);
}

// Each channel has its own worker: the mail goes out while the webhook's send hangs.
TEST_F(NotifierTest, AHangingWebhookDoesNotDelayTheMail) {
    HttpReceiver hanging({0, "", true});
    MailSink sink({"plain", "", ""});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, hanging.url("generic"), ""};
    settings.mail = {true, "127.0.0.1", sink.port(), MailSecurity::plain, "", "",
                     "nimbrel@example.com", {"ops@example.com"}, ""};
    configure(settings);
    std::int64_t device = add_device("H1");
    Notifier notifier(credentials(), fast());
    tell(notifier, {raised(device, std::nullopt, "紧急")});
    tell(notifier, {raised(device)});
    ASSERT_TRUE(hanging.wait_for_requests(1, kDeadline));
    ASSERT_TRUE(sink.wait_for_mails(2, kDeadline));
    // The webhook's first send has not ended yet (nothing recorded for it).
    for (const Delivery& d : notifier.deliveries()) EXPECT_EQ(d.channel, "邮件") << d.subject;
    hanging.release();
    notifier.wait_idle();
    EXPECT_EQ(hanging.requests().size(), 2u);
}

// A thousand recoveries or reminders in one cycle are one digest per channel; a robot gets a
// digest cut to what it takes, the rest counted.
TEST_F(NotifierTest, AThousandRecoveriesInOneCycleAreOneDigestPerChannel) {
    std::vector<std::int64_t> devices = add_devices("R", 1000);
    struct Case {
        PatrolEvent::Kind kind;
        std::string subject;
    };
    const Case cases[] = {
        {PatrolEvent::Kind::cleared, "【恢复汇总】本轮巡检恢复 1000 条告警"},
        {PatrolEvent::Kind::reminder, "【提醒汇总】1000 条告警仍未处理"},
        {PatrolEvent::Kind::raised, "【告警汇总】本轮巡检新增 1000 条告警"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        HttpReceiver receiver;
        MailSink sink({"plain", "", ""});
        NotifySettings settings;
        settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
        settings.mail = {true, "127.0.0.1", sink.port(), MailSecurity::plain, "", "",
                         "nimbrel@example.com", {"ops@example.com"}, ""};
        configure(settings);
        std::vector<PatrolEvent> events;
        for (std::int64_t device : devices) {
            PatrolEvent e = raised(device);
            e.kind = c.kind;
            e.lasted = std::chrono::seconds(90);
            events.push_back(e);
        }
        Notifier notifier(credentials(), fast());
        tell(notifier, events);
        ASSERT_TRUE(sink.wait_for_mails(1, kDeadline));
        notifier.wait_idle();
        ASSERT_EQ(receiver.requests().size(), 1u);
        EXPECT_EQ(subject(receiver.requests()[0]), c.subject);
        EXPECT_EQ(sink.mails().size(), 1u);
    }

    // WeCom's robot takes 4,096 bytes of markdown: the digest lists what fits.
    HttpReceiver robot;
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::wecom, robot.url("wecom"), ""};
    configure(settings);
    std::vector<PatrolEvent> events;
    for (std::int64_t device : devices) events.push_back(raised(device));
    Notifier notifier(credentials(), fast());
    tell(notifier, events);
    ASSERT_TRUE(robot.wait_for_requests(1, kDeadline));
    notifier.wait_idle();
    ASSERT_EQ(robot.requests().size(), 1u);
    EXPECT_TRUE(robot.requests()[0]["valid"].get<bool>());
    std::string content = robot.requests()[0]["body"]["markdown"]["content"];
    EXPECT_LE(content.size(), 4096u);
    EXPECT_NE(content.find("另有 "), std::string::npos) << content;
    EXPECT_NE(content.find("R0000"), std::string::npos);
}

// A 紧急 raise queued behind a backlog waiting for the rate limit goes out first.
TEST_F(NotifierTest, AnUrgentRaiseQueuedBehindABacklogGoesFirst) {
    HttpReceiver receiver;
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    configure(settings);
    std::vector<std::int64_t> devices = add_devices("B", 30);
    ManualClock clock;
    NotifierOptions options = fast();
    options.clock = clock.function();
    Notifier notifier(credentials(), options);
    std::int64_t first = add_device("F1");
    for (int i = 0; i < 20; ++i) tell(notifier, {raised(first, std::nullopt, "一般")});
    notifier.wait_idle();  // this minute's 20 are gone: what follows waits
    for (std::int64_t device : devices) {
        PatrolEvent cleared = raised(device, std::nullopt, "一般");
        cleared.kind = PatrolEvent::Kind::cleared;
        tell(notifier, {cleared});
    }
    std::int64_t urgent = add_device("U1");
    tell(notifier, {raised(urgent, std::nullopt, "一般")});
    tell(notifier, {raised(urgent, std::nullopt, "紧急")});
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 20u);
    clock.advance(61s);
    notifier.poke();
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 40u);
    EXPECT_EQ(subject(receiver.requests()[20]), "【紧急】U1 散热故障");
    EXPECT_EQ(subject(receiver.requests()[21]), "【一般】U1 散热故障");
    EXPECT_EQ(subject(receiver.requests()[22]).rfind("【已恢复】", 0), 0u);
}

// A channel switched off gets nothing queued, and what waited for it is dropped, not
// delivered when it is switched on again.
TEST_F(NotifierTest, ASwitchedOffChannelQueuesNothingAndDropsWhatWaited) {
    HttpReceiver receiver;
    MailSink sink({"plain", "", ""});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    settings.mail = {false, "127.0.0.1", sink.port(), MailSecurity::plain, "", "",
                     "nimbrel@example.com", {"ops@example.com"}, ""};
    configure(settings);
    std::vector<std::int64_t> devices = add_devices("W", 25);
    ManualClock clock;
    NotifierOptions options = fast();
    options.clock = clock.function();
    Notifier notifier(credentials(), options);
    for (std::int64_t device : devices) tell(notifier, {raised(device)});
    notifier.wait_idle();
    EXPECT_EQ(outbox_rows("mail", "'pending', 'retrying', 'sent', 'dropped'"), 0);
    ASSERT_EQ(receiver.requests().size(), 20u);
    ASSERT_EQ(outbox_rows("webhook", "'pending'"), 5);

    settings.webhook.enabled = false;
    configure(settings);
    notifier.poke();
    notifier.wait_idle();
    EXPECT_EQ(outbox_rows("webhook", "'pending', 'retrying'"), 0);
    settings.webhook.enabled = true;
    configure(settings);
    clock.advance(61s);
    tell(notifier, {raised(devices[0], std::nullopt, "紧急")});
    notifier.wait_idle();
    ASSERT_EQ(receiver.requests().size(), 21u);
    EXPECT_EQ(subject(receiver.requests()[20]), "【紧急】W0000 散热故障");
    EXPECT_TRUE(sink.mails().empty());
}

// A channel that never sends: the oldest reminders are dropped first, then the oldest
// messages merged into one backlog digest; the waiting rows stay bounded, and it is said.
TEST_F(NotifierTest, TheOutboxStaysBoundedWhileAChannelIsDown) {
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, "http://127.0.0.1:9/hook", ""};
    configure(settings);
    std::vector<std::int64_t> devices = add_devices("D", 10);
    console::Capture console;
    auto cycle = [&](PatrolEvent::Kind kind, const std::string& level) {
        std::vector<PatrolEvent> events;
        for (std::int64_t device : devices) {
            PatrolEvent e = raised(device, std::nullopt, level);
            e.kind = kind;
            events.push_back(e);
        }
        ASSERT_TRUE(outbox::enqueue(get_db(), events, local_time::now_text()));
        EXPECT_LE(outbox_rows("webhook", "'pending', 'retrying'"),
                  static_cast<std::int64_t>(outbox::WAITING_KEPT));
    };
    for (int i = 0; i < 25; ++i) cycle(PatrolEvent::Kind::reminder, "一般");
    for (int i = 0; i < 45; ++i) cycle(PatrolEvent::Kind::raised, "严重");
    // The reminders went first: every raise is still there or in the backlog digest.
    auto count = [](const std::string& where) {
        return get_db()
            .query_one("SELECT COUNT(*) AS n FROM outbox WHERE " + where)
            ->get_int("n");
    };
    EXPECT_EQ(count("kind = 'reminder' AND state = 'pending'"), 0);
    EXPECT_GE(count("kind = 'backlog' AND state = 'pending'"), 1);
    std::optional<Row> backlog = get_db().query_one(
        "SELECT subject, priority FROM outbox WHERE kind = 'backlog' ORDER BY id LIMIT 1");
    ASSERT_TRUE(backlog);
    EXPECT_TRUE(backlog->get_text("subject").starts_with("【积压汇总】")) << backlog->get_text("subject");
    bool dropped_said = false;
    bool merged_said = false;
    for (const std::string& line : console.lines()) {
        dropped_said = dropped_said || line.find("丢弃最早的") != std::string::npos;
        merged_said = merged_said || line.find("合并为一条汇总") != std::string::npos;
    }
    EXPECT_TRUE(dropped_said);
    EXPECT_TRUE(merged_said);
}

// The secrets live only in the credentials file (0600): not in any table, the system log, the
// console or the list of deliveries, failures included.
TEST_F(NotifierTest, SecretsAreInNoTableLogLineOrDelivery) {
    const std::string token = "access_token=tok3n-5ecret-9f8e";
    const std::string signing = "SEC-signing-5ecret";
    const std::string password = "mail-pa55-5ecret";
    HttpReceiver receiver({0, signing, false});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::dingtalk, receiver.url("dingtalk") + "?" + token,
                        signing};
    settings.mail = {true, "127.0.0.1", testing::free_tcp_port(), MailSecurity::plain, "ops",
                     password, "nimbrel@example.com", {"ops@example.com"}, ""};
    configure(settings);
    std::int64_t device = add_device("A1");
    console::Capture console;
    {
        Notifier notifier(credentials(), fast());
        tell(notifier, {raised(device)});
        notifier.wait_idle();
        EXPECT_TRUE(notifier.send_test(ChannelKind::webhook).ok);
        // A failing webhook whose error could carry the address.
        settings.webhook.url = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port()) +
                               "/hook?" + token;
        configure(settings);
        tell(notifier, {raised(device)});
        notifier.wait_idle();
        for (const Delivery& d : notifier.deliveries()) {
            for (const std::string* secret : {&token, &signing, &password}) {
                EXPECT_EQ(d.outcome.find(*secret), std::string::npos) << d.outcome;
            }
        }
    }
    get_db().close();
    std::string everything = read_text(paths().DB_PATH) + read_text(paths().LOG_FILE);
    for (const std::string& line : console.lines()) everything += line + "\n";
    for (const std::string* secret : {&token, &signing, &password}) {
        EXPECT_EQ(everything.find(*secret), std::string::npos) << *secret;
    }
    std::string stored = read_text(credentials());
    EXPECT_NE(stored.find(token), std::string::npos);
    EXPECT_NE(stored.find(password), std::string::npos);
    EXPECT_EQ(std::filesystem::status(credentials()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Escalation through the patrol and the outbox to real servers: the raise goes to the first
// receivers; half an hour later (the patrol's clock moved, a restart of the patrol and the
// notifier in between) the fault nobody took goes once to the second webhook (its own robot,
// signed) and the escalation mail, marked "【升级】", and to nobody else; the acknowledged one
// goes nowhere. The second webhook's secrets stay in the credentials file.
TEST_F(NotifierTest, AnUntakenCriticalFaultReachesTheSecondReceiversOnceAfterARestart) {
    const std::string token = "access_token=2nd-l1ne-t0ken";
    const std::string signing = "SEC-2nd-l1ne-signing";
    HttpReceiver first;
    HttpReceiver second({0, signing, false});
    MailSink sink({"plain", "", ""});
    NotifySettings settings;
    settings.webhook = {true, WebhookFormat::generic, first.url("generic"), ""};
    settings.mail = {false, "127.0.0.1", sink.port(), MailSecurity::plain, "", "",
                     "nimbrel@example.com", {}, ""};
    settings.escalation.webhook = {true, WebhookFormat::dingtalk,
                                   second.url("dingtalk") + "?" + token, signing};
    settings.escalation.mail_to = {"duty@example.com", "lead@example.com"};
    configure(settings);
    const std::int64_t taken = add_device("core-01");
    const std::int64_t untaken = add_device("core-02");
    auto hot = [](std::int64_t device) {
        return PatrolSample{{device, {95, 50, 50, 10, 220, 22, 50}}, "在线"};
    };
    PatrolSettings patrol_settings = read_patrol_settings(get_db());
    ASSERT_EQ(patrol_settings.escalate_after_minutes, 30);
    auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    console::Capture console;
    auto run = [&](Patrol& patrol, Notifier& notifier, int cycles) {
        for (int i = 0; i < cycles; ++i) {
            notifier.notify(patrol.check({hot(taken), hot(untaken)}, patrol_settings, at));
            at += std::chrono::minutes(1);
        }
        notifier.wait_idle();
    };
    {
        Patrol patrol(get_db());
        Notifier notifier(credentials(), fast());
        run(patrol, notifier, patrol_settings.pending_cycles);
        ASSERT_EQ(first.requests().size(), 2u);
        ASSERT_TRUE(AlarmEngine().acknowledge(
            count("SELECT id FROM fault_records WHERE device_id = ?", {taken})));
        run(patrol, notifier, 10);
    }  // the program stops
    Patrol patrol(get_db());
    patrol.restore();
    Notifier notifier(credentials(), fast());
    run(patrol, notifier, 19);
    EXPECT_TRUE(second.requests().empty());
    EXPECT_TRUE(sink.mails().empty());
    run(patrol, notifier, 1);  // half an hour after the raise
    ASSERT_TRUE(second.wait_for_requests(1, kDeadline));
    ASSERT_TRUE(sink.wait_for_mails(1, kDeadline));
    run(patrol, notifier, 60);
    notifier.stop();

    EXPECT_EQ(first.requests().size(), 2u);  // the raises only
    ASSERT_EQ(second.requests().size(), 1u);
    const nlohmann::json request = second.requests()[0];
    EXPECT_TRUE(request["valid"].get<bool>()) << request.dump();
    EXPECT_EQ(request["body"]["markdown"]["title"], "【升级】【紧急】core-02 散热故障");
    const std::string text = request["body"]["markdown"]["text"].get<std::string>();
    EXPECT_NE(text.find("已持续: 30 分 0 秒"), std::string::npos) << text;
    EXPECT_EQ(text.find("core-01"), std::string::npos) << text;
    ASSERT_EQ(sink.mails().size(), 1u);
    EXPECT_EQ(sink.mails()[0]["to"], nlohmann::json({"duty@example.com", "lead@example.com"}));

    // The test button reaches the second receivers too.
    Notifier tester(credentials(), fast());
    EXPECT_TRUE(tester.send_test(ChannelKind::escalation_webhook).ok);
    EXPECT_TRUE(tester.send_test(ChannelKind::escalation_mail).ok);
    EXPECT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(sink.mails().size(), 2u);
    tester.stop();

    get_db().close();
    std::string everything = read_text(paths().DB_PATH) + read_text(paths().LOG_FILE);
    for (const std::string& line : console.lines()) everything += line + "\n";
    for (const std::string* secret : {&token, &signing}) {
        EXPECT_EQ(everything.find(*secret), std::string::npos) << *secret;
        EXPECT_NE(read_text(credentials()).find(*secret), std::string::npos) << *secret;
    }
}

// The desktop's notification service: a notice with the urgency of its level; without a
// service one console line, and the other channels go on.
TEST_F(NotifierTest, DesktopNoticesGoToTheServiceAndItsAbsenceStopsNothingElse) {
    testing::NotificationBus bus;
    ASSERT_TRUE(bus.running());
    HttpReceiver receiver;
    NotifySettings settings;
    settings.desktop_enabled = true;
    settings.webhook = {true, WebhookFormat::generic, receiver.url("generic"), ""};
    configure(settings);
    std::int64_t device = add_device("A1");
    console::Capture console;
    Notifier notifier(credentials(), fast());
    tell(notifier, {raised(device, std::nullopt, "紧急")});
    notifier.wait_idle();
    std::string calls = bus.calls();
    EXPECT_NE(calls.find("Notify"), std::string::npos) << calls;
    EXPECT_NE(calls.find("【紧急】A1 散热故障"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"urgency\": 2"), std::string::npos) << calls;

    bus.stop_service();
    tell(notifier, {raised(device)});
    tell(notifier, {raised(device)});
    notifier.wait_idle();
    EXPECT_EQ(receiver.requests().size(), 3u);
    int lines = 0;
    for (const std::string& line : console.lines()) {
        if (line.find("桌面通知暂不可用") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1);
    int desktop_failures = 0;
    for (const Delivery& d : notifier.deliveries()) {
        if (d.channel == "桌面通知" && !d.ok) ++desktop_failures;
    }
    EXPECT_EQ(desktop_failures, 2);
}

}  // namespace
}  // namespace nimbrel::alerting
