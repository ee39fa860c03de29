// The channels' guards against real receivers on loopback: a webhook's token stays out of every
// text a service sends back, and plain http:// and plain SMTP go only to this machine, however
// the address is written. Nothing here leaves 127.0.0.0/8: a refused address is refused before
// any connection, and the proxy the environment names for the test is a trap on loopback.
#include "core/alerting/channels.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "config.hpp"
#include "core/alerting/notifier.hpp"
#include "core/alerting/outbox.hpp"
#include "core/engine_fixture.hpp"
#include "support/notify_servers.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

using namespace std::chrono_literals;
using testing::HttpReceiver;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A listening socket on loopback that counts the connections made to it, named as every
// proxy of the environment while it lives: a send that got past the checks ends here.
class ProxyTrap {
  public:
    ProxyTrap() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t size = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                 "all_proxy", "NO_PROXY", "no_proxy"}) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            if (std::string(name).find("NO") == std::string::npos &&
                std::string(name).find("no") == std::string::npos) {
                ::setenv(name, proxy.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~ProxyTrap() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::close(fd_);
    }
    // Connections made so far.
    int connections() {
        for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            ++connections_;
            ::close(fd);
        }
        return connections_;
    }

  private:
    int fd_ = -1;
    int connections_ = 0;
    std::map<std::string, std::optional<std::string>> saved_;
};

class ChannelTest : public testing::EngineTest {
  protected:
    std::string credentials() const { return paths().DATA_DIR + "/credentials.json"; }
};

// A service that answers 403 with the request line (path and query) in its body: the error
// says what the service said, with the token masked, in the outcome, the deliveries, the
// system log, the console and the database alike.
TEST_F(ChannelTest, AWebhookTokenNeverShowsInWhatAServiceRepeats) {
    HttpReceiver receiver({403, "", false, true});
    struct Case {
        std::string path;   // after the receiver's address
        std::string token;  // what must never be seen again
        std::string shown;  // what the masked error still says
    };
    const Case cases[] = {
        {"/hook/dingtalk?access_token=9f8e7d6c5b4a3f2e1d0c", "9f8e7d6c5b4a3f2e1d0c",
         "access_token=***"},
        {"/hook/wecom?key=693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa",
         "693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa", "key=***"},
        // A robot whose key is the last segment of the path.
        {"/hook/bot/v2/3c3f0b5e-9d51-4b7a-8c55-77e0a1b2c3d4/feishu",
         "3c3f0b5e-9d51-4b7a-8c55-77e0a1b2c3d4", "/hook/bot/v2/***/feishu"},
        // Written encoded, echoed as sent.
        {"/hook/generic?token=s3cr%2Bt%2Fvalue", "s3cr%2Bt%2Fvalue", "token=***"},
    };
    get_db().execute(
        "INSERT INTO devices (name, device_type, status, health_score, updated_at) "
        "VALUES ('A1', '服务器', '在线', 100, '2000-01-01 00:00:00')");
    console::Capture console;
    const std::string base = receiver.url("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        WebhookSettings webhook{true, WebhookFormat::generic,
                                base.substr(0, base.find("/hook/")) + c.path, ""};
        Message message;
        message.subject = "测试";
        message.lines = {"一行"};
        SendOutcome outcome = send_webhook(webhook, message);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.error.starts_with("HTTP 403: Forbidden: POST ")) << outcome.error;
        EXPECT_NE(outcome.error.find(c.shown), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.error.find(c.token), std::string::npos) << outcome.error;

        // Through the notifier: a test message and a raise that is retried, then dropped.
        NotifySettings settings;
        settings.webhook = webhook;
        std::string error;
        ASSERT_TRUE(write_notify_settings(get_db(), credentials(), settings, error)) << error;
        NotifierOptions options;
        options.retry_delays = {10ms};
        Notifier notifier(credentials(), options);
        EXPECT_FALSE(notifier.send_test(ChannelKind::webhook).ok);
        PatrolEvent raised;
        raised.kind = PatrolEvent::Kind::raised;
        raised.device_id = get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id");
        raised.fault_type = "散热故障";
        raised.level = "严重";
        // Queued as the patrol's cycle queues it, then the notifier woken.
        ASSERT_TRUE(outbox::enqueue(get_db(), {raised}, local_time::now_text()));
        notifier.notify({raised});
        notifier.wait_idle();
        std::vector<Delivery> deliveries = notifier.deliveries();
        ASSERT_GE(deliveries.size(), 2u);
        for (const Delivery& d : deliveries) {
            EXPECT_EQ(d.outcome.find(c.token), std::string::npos) << d.outcome;
        }
    }
    EXPECT_GE(receiver.requests().size(), std::size(cases) * 3);
    std::string log = read_text(paths().LOG_FILE);
    EXPECT_NE(log.find("HTTP 403: Forbidden: POST"), std::string::npos) << log;
    get_db().close();
    std::string everything = log + read_text(paths().DB_PATH) + read_text(paths().DB_PATH + "-wal");
    for (const std::string& line : console.lines()) everything += line + "\n";
    for (const Case& c : cases) {
        EXPECT_EQ(everything.find(c.token), std::string::npos) << c.token;
        EXPECT_EQ(everything.find(c.token.substr(0, 8)), std::string::npos) << c.token;
    }
}

// Plain http:// as libcurl reads the address: only to a literal address of this machine or
// "localhost". The refused ones are refused before anything connects.
TEST_F(ChannelTest, PlainHttpGoesOnlyToThisMachine) {
    const std::pair<std::string, bool> cases[] = {
        {"https://oapi.dingtalk.com/robot/send?access_token=x", true},
        {"https://127.0.0.1@hooks.example.com/x", true},  // encrypted: any host
        {"http://127.0.0.1:8080/hook", true},
        {"http://127.8.9.10/hook", true},
        {"http://localhost:9000/hook", true},
        {"http://LOCALHOST/hook", true},
        {"http://[::1]:8080/hook", true},
        {"HTTP://127.0.0.1/hook", true},
        {"http://127.0.0.1@example.com/hook", false},
        {"http://127.0.0.1:80@example.com/hook", false},
        {"http://127.0.0.1%2f@example.com/hook", false},
        {"http://127.0.0.1.example.com/hook", false},
        {"http://localhost.example.com/hook", false},
        {"http://[::ffff:203.0.113.5]/hook", false},
        {"http://10.0.0.1/hook", false},
        {"http://example.com/hook", false},
        {"ftp://127.0.0.1/hook", false},
        {"127.0.0.1/hook", false},
        {"https://", false},
        {"", false},
    };
    ProxyTrap trap;
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(webhook_url_allowed(url), allowed);
        if (allowed) continue;
        Message message;
        message.subject = "测试";
        SendOutcome outcome = send_webhook({true, WebhookFormat::generic, url, ""}, message);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, url.empty() ? "未配置 Webhook 地址"
                                             : "Webhook 地址必须以 https:// 开头（http:// 仅限本机）");
    }
    EXPECT_EQ(trap.connections(), 0);
}

// Plain SMTP by the same rule, for the server's name as the form takes it.
TEST_F(ChannelTest, PlainSmtpGoesOnlyToThisMachine) {
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.53", true},
        {"localhost", true},
        {"::1", true},
        {"[::1]", true},
        {"127.0.0.1@example.com", false},
        {"127.0.0.1.example.com", false},
        {"localhost.example.com", false},
        {"10.1.2.3", false},
        {"mail.example.com", false},
    };
    ProxyTrap trap;
    for (const auto& [host, allowed] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(plain_smtp_allowed(host), allowed);
        if (allowed) continue;
        MailSettings mail{true, host, 25, MailSecurity::plain, "", "", "nimbrel@example.com",
                          {"ops@example.com"}, ""};
        Message message;
        message.subject = "测试";
        SendOutcome outcome = send_mail(mail, message);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, "不加密的 SMTP 仅限本机邮件服务器");
    }
    // A login or a path written into the server's name never picks another server.
    MailSettings mail{true, "ops@mail.example.com", 25, MailSecurity::starttls, "", "",
                      "nimbrel@example.com", {"ops@example.com"}, ""};
    EXPECT_EQ(send_mail(mail, Message{}).error, "邮件服务器地址格式不正确");
    EXPECT_EQ(trap.connections(), 0);
}

}  // namespace
}  // namespace nimbrel::alerting
