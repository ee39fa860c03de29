// How the operator is told: which channels are on and where they send. What may be shown and
// backed up lives in system_config (keys "notify_*"); what must not (webhook addresses with
// their tokens, signing secrets, the mail password) lives in the credentials file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::alerting {

// The last two carry only escalations (the second receivers); the first three everything else.
enum class ChannelKind { desktop, webhook, mail, escalation_webhook, escalation_mail };
inline constexpr ChannelKind ALL_CHANNELS[] = {ChannelKind::desktop, ChannelKind::webhook,
                                               ChannelKind::mail, ChannelKind::escalation_webhook,
                                               ChannelKind::escalation_mail};
inline constexpr bool is_escalation(ChannelKind kind) {
    return kind == ChannelKind::escalation_webhook || kind == ChannelKind::escalation_mail;
}
// "桌面通知", "Webhook", "邮件", "升级 Webhook", "升级邮件".
std::string channel_name(ChannelKind kind);

// The webhook's payload: a generic JSON document or one of the chat robots.
enum class WebhookFormat { generic, dingtalk, wecom, feishu };
// "generic", "dingtalk", "wecom", "feishu" (as stored); unknown text reads as generic.
std::string format_key(WebhookFormat format);
WebhookFormat parse_format(const std::string& key);

// How the mail server is reached: STARTTLS on the submission port, TLS from the start
// (SMTPS), or plain — plain only to a server on this machine (a local relay).
enum class MailSecurity { starttls, smtps, plain };
std::string security_key(MailSecurity security);  // "starttls", "smtps", "plain"
MailSecurity parse_security(const std::string& key);

struct WebhookSettings {
    bool enabled = false;
    WebhookFormat format = WebhookFormat::generic;
    std::string url;     // secret: the robots' addresses carry their token
    std::string secret;  // secret: signing (DingTalk, Feishu); empty: unsigned
};

struct MailSettings {
    bool enabled = false;
    std::string host;
    int port = 587;
    MailSecurity security = MailSecurity::starttls;
    std::string user;       // empty: no login
    std::string password;   // secret
    std::string from;
    std::vector<std::string> to;
    std::string ca_file;    // a private CA's certificate (PEM); empty: the system's CAs
};

// The second receivers: who hears of a fault nobody took in time (core/alerting/patrol.hpp).
struct EscalationSettings {
    std::string level{"紧急"};
    int after_minutes = 30;            // 0: never
    WebhookSettings webhook;           // its own robot, kept like the first
    std::vector<std::string> mail_to;  // through the mail server of MailSettings; empty: none
};

struct NotifySettings {
    bool desktop_enabled = false;
    WebhookSettings webhook;
    MailSettings mail;
    double repeat_hours = 4.0;  // a fault still "未处理" is told again this often
    EscalationSettings escalation;
};

// The secrets' names in the credentials file.
inline constexpr const char* SECRET_WEBHOOK_URL = "notify.webhook_url";
inline constexpr const char* SECRET_WEBHOOK_SECRET = "notify.webhook_secret";
inline constexpr const char* SECRET_MAIL_PASSWORD = "notify.mail_password";
inline constexpr const char* SECRET_ESCALATE_WEBHOOK_URL = "notify.escalate_webhook_url";
inline constexpr const char* SECRET_ESCALATE_WEBHOOK_SECRET = "notify.escalate_webhook_secret";

// The settings as stored; a missing or malformed value keeps its default (a repeat interval
// outside its bounds too, with one console line). Any thread.
NotifySettings read_notify_settings(DatabaseManager& db,
                                    const std::filesystem::path& credentials_file);

// Stores `settings`: the plain part in system_config, the secrets in the credentials file.
// An empty secret keeps the stored one (forms never show secrets again) unless its name
// (SECRET_*) is in `cleared`: then it is removed. True when every write succeeded; otherwise
// `error` says which failed.
bool write_notify_settings(DatabaseManager& db, const std::filesystem::path& credentials_file,
                           const NotifySettings& settings, std::string& error,
                           const std::vector<std::string>& cleared = {});

// The mail settings the escalation mail goes out with: the server of `settings.mail`, the
// escalation's recipients.
MailSettings escalation_mail(const NotifySettings& settings);

// Recipients from text separated by commas, semicolons or white space.
std::vector<std::string> split_recipients(const std::string& text);

}  // namespace nimbrel::alerting
