/*
 * Converts the notification settings between their stored form and the NotifySettings structure.
 * Plain values are texts in the database, while webhook addresses, signing secrets and the mail
 * password go through the credential store. Reading tolerates missing or damaged values by falling
 * back to defaults, and the key functions and their parsers must agree on the spellings for a
 * saved choice to be read back. Writing saves the plain values first, then the secrets, and stops
 * at the first failure.
 */
#include "core/alerting/notify_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/secrets/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::alerting {
namespace {

// Every plain setting of the channels, read in one query.
settings::Snapshot read_plain(DatabaseManager& db) {
    // A new plain setting has to be named here as well as in read_notify_settings and
    // write_notify_settings.
    return settings::Snapshot(
        db, {&settings::NOTIFY_DESKTOP, &settings::NOTIFY_REPEAT_HOURS, &settings::NOTIFY_WEBHOOK,
             &settings::NOTIFY_WEBHOOK_FORMAT, &settings::NOTIFY_MAIL, &settings::NOTIFY_MAIL_HOST,
             &settings::NOTIFY_MAIL_PORT, &settings::NOTIFY_MAIL_SECURITY,
             &settings::NOTIFY_MAIL_USER, &settings::NOTIFY_MAIL_FROM, &settings::NOTIFY_MAIL_TO,
             &settings::NOTIFY_MAIL_CA_FILE, &settings::ESCALATE_LEVEL,
             &settings::ESCALATE_AFTER_MINUTES, &settings::ESCALATE_WEBHOOK,
             &settings::ESCALATE_WEBHOOK_FORMAT, &settings::ESCALATE_MAIL_TO});
}

// Blanks around a stored text would defeat the exact comparisons in parse_format and
// parse_security, and would end up in host and user names.
std::string trimmed(const settings::Snapshot& stored, const settings::Setting& setting) {
    return std::string(text::trim(stored.text(setting)));
}

// The repeat interval; a stored text that does not read (damaged, or out of its bounds) is
// said once on the console, not at every read.
double repeat_hours(const settings::Snapshot& stored) {
    // Both an absent and an unreadable text give the fallback, but only the unreadable one is
    // reported, since absence just means nothing was saved.
    const settings::Setting& setting = settings::NOTIFY_REPEAT_HOURS;
    std::optional<std::string> text = stored.stored(setting);
    std::optional<double> hours = settings::as_real(setting, text);
    if (hours) return *hours;
    if (text) {
        // Static, because settings are read afresh for each due row and by several worker threads.
        // Only the last bad text is remembered: the same one stays silent, a different one is
        // printed.
        static std::mutex mutex;
        static std::string said;  // guarded by mutex: the last text said
        std::lock_guard lock(mutex);
        if (said != *text) {
            said = *text;
            console::print("[通知] {}的存储值“{}”无效（应为 {} 到 {} {}），按默认 {} {}",
                           setting.caption, *text, setting.min, setting.max, setting.unit,
                           settings::default_text(setting), setting.unit);
        }
    }
    return setting.fallback;
}

}  // namespace

// The name shown in the delivery list and in log lines. Mail leaves the switch and shares the
// final return.
std::string channel_name(ChannelKind kind) {
    switch (kind) {
        case ChannelKind::desktop:
            return "桌面通知";
        case ChannelKind::webhook:
            return "Webhook";
        case ChannelKind::escalation_webhook:
            return "升级 Webhook";
        case ChannelKind::escalation_mail:
            return "升级邮件";
        case ChannelKind::mail:
            break;
    }
    return "邮件";
}

// Borrows the server, port, security and login of the ordinary mail and replaces only the
// recipients and the switch. It works on a copy, so the caller's settings stay as they are, and
// the ordinary mail may be off while this one is on.
MailSettings escalation_mail(const NotifySettings& settings) {
    MailSettings mail = settings.mail;
    mail.enabled = !settings.escalation.mail_to.empty();
    mail.to = settings.escalation.mail_to;
    return mail;
}

// These spellings are stored in the database. Changing one without parse_format would make saved
// choices read back as generic.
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

// The comparison is exact and case-sensitive, so "WeCom" or an empty text gives generic;
// read_notify_settings trims the text first.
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

// An unknown text becomes starttls, so a damaged value does not select the unencrypted mode; only
// the exact word "plain" does.
MailSecurity parse_security(const std::string& key) {
    if (key == "smtps") return MailSecurity::smtps;
    if (key == "plain") return MailSecurity::plain;
    return MailSecurity::starttls;
}

// Commas, semicolons and white space all separate, and empty pieces are skipped: "a, b;;c" gives
// a, b and c, as the space after the comma and the second semicolon close nothing. Duplicates are
// kept in order.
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
    // The last recipient has no separator after it and would be lost without this call.
    flush();
    return recipients;
}

// Does not fail on a missing value: plain ones fall back to defaults and absent secrets become
// empty strings. The result is a copy, so later changes show only in a new read.
NotifySettings read_notify_settings(DatabaseManager& db,
                                    const std::filesystem::path& credentials_file) {
    const settings::Snapshot stored = read_plain(db);
    NotifySettings settings;
    settings.desktop_enabled = stored.on(settings::NOTIFY_DESKTOP);
    settings.repeat_hours = repeat_hours(stored);

    settings.webhook.enabled = stored.on(settings::NOTIFY_WEBHOOK);
    settings.webhook.format = parse_format(trimmed(stored, settings::NOTIFY_WEBHOOK_FORMAT));

    MailSettings& mail = settings.mail;
    mail.enabled = stored.on(settings::NOTIFY_MAIL);
    mail.host = trimmed(stored, settings::NOTIFY_MAIL_HOST);
    // Read before the port, whose fallback depends on it: 465 for smtps, the setting's own default
    // for starttls and plain.
    mail.security = parse_security(trimmed(stored, settings::NOTIFY_MAIL_SECURITY));
    // Without a readable port, the one of the security chosen.
    mail.port = settings::as_integer(settings::NOTIFY_MAIL_PORT,
                                     stored.stored(settings::NOTIFY_MAIL_PORT))
                    .value_or(mail.security == MailSecurity::smtps
                                  ? 465
                                  : static_cast<int>(settings::NOTIFY_MAIL_PORT.fallback));
    mail.user = trimmed(stored, settings::NOTIFY_MAIL_USER);
    mail.from = trimmed(stored, settings::NOTIFY_MAIL_FROM);
    mail.to = split_recipients(stored.text(settings::NOTIFY_MAIL_TO));
    mail.ca_file = trimmed(stored, settings::NOTIFY_MAIL_CA_FILE);

    EscalationSettings& escalation = settings.escalation;
    escalation.level = trimmed(stored, settings::ESCALATE_LEVEL);
    // A negative stored number becomes 0, so later code can take the delay as a span.
    escalation.after_minutes = std::max(0, stored.integer(settings::ESCALATE_AFTER_MINUTES));
    escalation.webhook.enabled = stored.on(settings::ESCALATE_WEBHOOK);
    escalation.webhook.format = parse_format(trimmed(stored, settings::ESCALATE_WEBHOOK_FORMAT));
    escalation.mail_to = split_recipients(stored.text(settings::ESCALATE_MAIL_TO));

    // An absent secret and an empty one look the same to the caller. This fits the writer, which
    // treats an empty field as "leave the stored one alone".
    secrets::CredentialStore store(credentials_file);
    escalation.webhook.url = store.secret(SECRET_ESCALATE_WEBHOOK_URL).value_or("");
    escalation.webhook.secret = store.secret(SECRET_ESCALATE_WEBHOOK_SECRET).value_or("");
    settings.webhook.url = store.secret(SECRET_WEBHOOK_URL).value_or("");
    settings.webhook.secret = store.secret(SECRET_WEBHOOK_SECRET).value_or("");
    mail.password = store.secret(SECRET_MAIL_PASSWORD).value_or("");
    return settings;
}

// On false, error holds the reason. Nothing here undoes the settings written before the failure,
// so a caller must not assume that the old state is still in place.
bool write_notify_settings(DatabaseManager& db, const std::filesystem::path& credentials_file,
                           const NotifySettings& settings, std::string& error,
                           const std::vector<std::string>& cleared) {
    const MailSettings& mail = settings.mail;
    // The inverse of split_recipients: a and b become "a,b", and an empty list becomes an empty
    // text, which reads back as no recipients.
    auto joined = [](const std::vector<std::string>& addresses) {
        std::string text;
        for (const std::string& to : addresses) text += (text.empty() ? "" : ",") + to;
        return text;
    };
    const std::string recipients = joined(mail.to);
    const EscalationSettings& escalation = settings.escalation;
    // All texts are built before the first write. Each pairs with the setting it belongs to, so
    // the loop below needs no case per type.
    const std::vector<std::pair<const settings::Setting*, std::string>> plain = {
        {&settings::NOTIFY_DESKTOP, std::string(settings::on_off_text(settings.desktop_enabled))},
        {&settings::NOTIFY_REPEAT_HOURS, fmt::format("{}", settings.repeat_hours)},
        {&settings::NOTIFY_WEBHOOK, std::string(settings::on_off_text(settings.webhook.enabled))},
        {&settings::NOTIFY_WEBHOOK_FORMAT, format_key(settings.webhook.format)},
        {&settings::NOTIFY_MAIL, std::string(settings::on_off_text(mail.enabled))},
        {&settings::NOTIFY_MAIL_HOST, mail.host},
        {&settings::NOTIFY_MAIL_PORT, std::to_string(mail.port)},
        {&settings::NOTIFY_MAIL_SECURITY, security_key(mail.security)},
        {&settings::NOTIFY_MAIL_USER, mail.user},
        {&settings::NOTIFY_MAIL_FROM, mail.from},
        {&settings::NOTIFY_MAIL_TO, recipients},
        {&settings::NOTIFY_MAIL_CA_FILE, mail.ca_file},
        {&settings::ESCALATE_LEVEL, escalation.level},
        {&settings::ESCALATE_AFTER_MINUTES, std::to_string(escalation.after_minutes)},
        {&settings::ESCALATE_WEBHOOK,
         std::string(settings::on_off_text(escalation.webhook.enabled))},
        {&settings::ESCALATE_WEBHOOK_FORMAT, format_key(escalation.webhook.format)},
        {&settings::ESCALATE_MAIL_TO, joined(escalation.mail_to)},
    };
    for (const auto& [setting, value] : plain) {
        if (!settings::write(db, *setting, value)) {
            error = fmt::format("保存配置 {} 失败", setting->key);
            return false;
        }
    }
    secrets::CredentialStore store(credentials_file);
    // Holds pointers into the settings argument rather than copies of the secrets; they are used
    // only within this call.
    const std::pair<const char*, const std::string*> secrets[] = {
        {SECRET_WEBHOOK_URL, &settings.webhook.url},
        {SECRET_WEBHOOK_SECRET, &settings.webhook.secret},
        {SECRET_MAIL_PASSWORD, &mail.password},
        {SECRET_ESCALATE_WEBHOOK_URL, &escalation.webhook.url},
        {SECRET_ESCALATE_WEBHOOK_SECRET, &escalation.webhook.secret}};
    for (const auto& [key, value] : secrets) {
        // The elements of cleared are std::string, so the key is compared by its characters and
        // not by its pointer.
        const bool clear = std::find(cleared.begin(), cleared.end(), key) != cleared.end();
        // An empty field alone keeps what is stored, so a form can leave a password blank without
        // erasing it. An empty value whose key is in cleared goes on to set_secret, and a
        // non-empty value is stored whether or not its key is listed.
        if (value->empty() && !clear) continue;
        // An empty value removes the secret.
        if (!store.set_secret(key, *value, error)) return false;
    }
    return true;
}

}  // namespace nimbrel::alerting
