#include "core/alerting/notify_settings.hpp"

#include <map>

#include <fmt/format.h>

#include "core/secrets/credential_store.hpp"
#include "database/db_manager.hpp"
#include "utils/text.hpp"

namespace nimbrel::alerting {
namespace {

using Config = std::map<std::string, std::string>;

Config read_config(DatabaseManager& db) {
    Config config;
    for (const Row& row : db.query("SELECT config_key, config_value FROM system_config "
                                   "WHERE config_key LIKE 'notify\\_%' ESCAPE '\\'")) {
        config[row.get_text("config_key")] = row.get_text("config_value");
    }
    return config;
}

std::string text_of(const Config& config, const std::string& key, std::string fallback = "") {
    auto found = config.find(key);
    return found == config.end() ? fallback : found->second;
}

bool flag_of(const Config& config, const std::string& key) {
    return text::trim(text_of(config, key, "0")) == "1";
}

template <typename Number>
Number number_of(const Config& config, const std::string& key, Number fallback) {
    try {
        std::string value(text::trim(text_of(config, key)));
        if (value.empty()) return fallback;
        if constexpr (std::is_integral_v<Number>) return static_cast<Number>(std::stoi(value));
        return static_cast<Number>(std::stod(value));
    } catch (const std::exception&) {
        return fallback;  // a hand-edited value that is no number keeps the default
    }
}

}  // namespace

std::string channel_name(ChannelKind kind) {
    switch (kind) {
        case ChannelKind::desktop:
            return "桌面通知";
        case ChannelKind::webhook:
            return "Webhook";
        case ChannelKind::mail:
            break;
    }
    return "邮件";
}

std::string format_key(WebhookFormat format) {
    switch (format) {
        case WebhookFormat::dingtalk:
            return "dingtalk";
        case WebhookFormat::wecom:
            return "wecom";
        case WebhookFormat::feishu:
            return "feishu";
        case WebhookFormat::generic:
            break;
    }
    return "generic";
}

WebhookFormat parse_format(const std::string& key) {
    if (key == "dingtalk") return WebhookFormat::dingtalk;
    if (key == "wecom") return WebhookFormat::wecom;
    if (key == "feishu") return WebhookFormat::feishu;
    return WebhookFormat::generic;
}

std::string security_key(MailSecurity security) {
    switch (security) {
        case MailSecurity::smtps:
            return "smtps";
        case MailSecurity::plain:
            return "plain";
        case MailSecurity::starttls:
            break;
    }
    return "starttls";
}

MailSecurity parse_security(const std::string& key) {
    if (key == "smtps") return MailSecurity::smtps;
    if (key == "plain") return MailSecurity::plain;
    return MailSecurity::starttls;
}

std::vector<std::string> split_recipients(const std::string& text) {
    std::vector<std::string> recipients;
    std::string current;
    auto flush = [&] {
        std::string trimmed(text::trim(current));
        if (!trimmed.empty()) recipients.push_back(trimmed);
        current.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return recipients;
}

NotifySettings read_notify_settings(DatabaseManager& db,
                                    const std::filesystem::path& credentials_file) {
    Config config = read_config(db);
    NotifySettings settings;
    settings.desktop_enabled = flag_of(config, "notify_desktop_enabled");
    settings.repeat_hours = number_of(config, "notify_repeat_hours", settings.repeat_hours);

    settings.webhook.enabled = flag_of(config, "notify_webhook_enabled");
    settings.webhook.format = parse_format(std::string(text::trim(text_of(config, "notify_webhook_format"))));

    MailSettings& mail = settings.mail;
    mail.enabled = flag_of(config, "notify_mail_enabled");
    mail.host = text::trim(text_of(config, "notify_mail_host"));
    mail.security = parse_security(std::string(text::trim(text_of(config, "notify_mail_security"))));
    mail.port = number_of(config, "notify_mail_port",
                          mail.security == MailSecurity::smtps ? 465 : 587);
    mail.user = text::trim(text_of(config, "notify_mail_user"));
    mail.from = text::trim(text_of(config, "notify_mail_from"));
    mail.to = split_recipients(text_of(config, "notify_mail_to"));
    mail.ca_file = text::trim(text_of(config, "notify_mail_ca_file"));

    secrets::CredentialStore store(credentials_file);
    settings.webhook.url = store.secret(SECRET_WEBHOOK_URL).value_or("");
    settings.webhook.secret = store.secret(SECRET_WEBHOOK_SECRET).value_or("");
    mail.password = store.secret(SECRET_MAIL_PASSWORD).value_or("");
    return settings;
}

bool write_notify_settings(DatabaseManager& db, const std::filesystem::path& credentials_file,
                           const NotifySettings& settings, std::string& error) {
    const MailSettings& mail = settings.mail;
    std::string recipients;
    for (const std::string& to : mail.to) recipients += (recipients.empty() ? "" : ",") + to;
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"notify_desktop_enabled", settings.desktop_enabled ? "1" : "0"},
        {"notify_repeat_hours", fmt::format("{}", settings.repeat_hours)},
        {"notify_webhook_enabled", settings.webhook.enabled ? "1" : "0"},
        {"notify_webhook_format", format_key(settings.webhook.format)},
        {"notify_mail_enabled", mail.enabled ? "1" : "0"},
        {"notify_mail_host", mail.host},
        {"notify_mail_port", std::to_string(mail.port)},
        {"notify_mail_security", security_key(mail.security)},
        {"notify_mail_user", mail.user},
        {"notify_mail_from", mail.from},
        {"notify_mail_to", recipients},
        {"notify_mail_ca_file", mail.ca_file},
    };
    for (const auto& [key, value] : plain) {
        if (db.execute("INSERT OR REPLACE INTO system_config (config_key, config_value, "
                       "description) VALUES (?, ?, ?)",
                       {key, value, "通知设置"}) <= 0) {
            error = fmt::format("保存配置 {} 失败", key);
            return false;
        }
    }
    secrets::CredentialStore store(credentials_file);
    const std::pair<const char*, const std::string*> secrets[] = {
        {SECRET_WEBHOOK_URL, &settings.webhook.url},
        {SECRET_WEBHOOK_SECRET, &settings.webhook.secret},
        {SECRET_MAIL_PASSWORD, &mail.password}};
    for (const auto& [key, value] : secrets) {
        if (value->empty()) continue;
        if (!store.set_secret(key, *value, error)) return false;
    }
    return true;
}

}  // namespace nimbrel::alerting
