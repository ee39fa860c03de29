// Every system_config key the program reads or writes, once: the key, how the forms and the
// operation log name it (caption, unit), the kind of value it holds, its bounds, its default,
// the check a form applies before storing it and the check's message. Pages and engines read,
// check and write through this table; no key, default or bound is written anywhere else.
//
// Values are stored as text. Reading a stored text by its kind:
// - real: a finite decimal number (text::parse_real, blanks around allowed), then the
//   setting's rule for a number outside its bounds (kept, clamped or the default);
// - integer: a decimal whole number (text::parse_integer, blanks around allowed), then the
//   same rule;
// - on/off: "1" is on, "0" off (blanks around allowed);
// - text: as stored.
// A missing key, a failed read and a text not of the kind read as the default.
//
// A form's check is stricter than reading: a real is refused outside its bounds; an integer
// must be written with digits only. Any thread.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace nimbrel {
class DatabaseManager;
class Transaction;
}

namespace nimbrel::settings {

enum class Kind { real, integer, on_off, text };

// What a stored number outside [min, max] reads as.
enum class Outside { kept, clamped, defaulted };

// How a form's check words its refusal ({c} the caption, {u} the unit, "（{u}）" left out when
// the setting has no unit).
enum class Wording {
    none,       // no check
    above_min,  // "{c}必须是大于 {min} 的数字（{u}）"; above max: "{c}不能超过 {max} {u}"
    between,  // "{c}必须是 {min} 到 {max} 之间的数字（{u}）" (a real) / "…的整数（{u}）"
    at_least,  // "{c}必须是不小于 {min} 的整数（{u}）" (max bounds it without being said)
};

struct Setting {
    std::string_view key = {};
    Kind kind = Kind::text;
    std::string_view caption = {};        // as the forms and the operation log name it
    std::string_view unit = {};           // "秒", "天", …; empty: none
    std::string_view description = {};    // stored beside the value
    double fallback = 0;                  // the default of a number (an on/off: 1 on, 0 off)
    std::string_view fallback_text = {};  // the default of a text
    double min = 0;
    double max = 0;
    Wording wording = Wording::none;
    Outside outside = Outside::kept;

    bool operator==(const Setting& other) const { return key == other.key; }
};

// ---- The table -----------------------------------------------------------------------------

// The monitor engine reads it once, at its construction, as a real, and applies its own floor
// of 1 and ceiling of 3600 (a stored "0.5" runs at 1); the page refuses what is not above 0.
inline constexpr Setting COLLECT_INTERVAL{.key = "collect_interval",
                                          .kind = Kind::real,
                                          .caption = "数据采集间隔",
                                          .unit = "秒",
                                          .description = "数据采集间隔（秒）",
                                          .fallback = DEFAULT_COLLECT_INTERVAL,
                                          .min = 0,
                                          .max = 3600,
                                          .wording = Wording::above_min};

// Days kept by the daily retention (core/history/retention.hpp). A count no form would store
// keeps the default: a purge must never follow a mistyped value.
inline constexpr Setting DATA_RETENTION{.key = "data_retention",
                                        .kind = Kind::integer,
                                        .caption = "监控数据保留天数",
                                        .unit = "天",
                                        .description = "监控数据保留天数",
                                        .fallback = DATA_RETENTION_DAYS,
                                        .min = 1,
                                        .max = 999999,
                                        .wording = Wording::at_least,
                                        .outside = Outside::defaulted};
inline constexpr Setting MINUTE_RETENTION{.key = "rollup_minute_retention",
                                          .kind = Kind::integer,
                                          .caption = "分钟汇总保留天数",
                                          .unit = "天",
                                          .description = "分钟汇总保留天数",
                                          .fallback = 90,
                                          .min = 1,
                                          .max = 999999,
                                          .wording = Wording::at_least,
                                          .outside = Outside::defaulted};
inline constexpr Setting HOUR_RETENTION{.key = "rollup_hour_retention",
                                        .kind = Kind::integer,
                                        .caption = "小时汇总保留天数",
                                        .unit = "天",
                                        .description = "小时汇总保留天数",
                                        .fallback = 730,  // two years
                                        .min = 1,
                                        .max = 999999,
                                        .wording = Wording::at_least,
                                        .outside = Outside::defaulted};
// No form edits it; the seed stores it.
inline constexpr Setting LOG_RETENTION{.key = "log_retention",
                                       .kind = Kind::integer,
                                       .caption = "日志保留天数",
                                       .unit = "天",
                                       .description = "日志保留天数",
                                       .fallback = LOG_RETENTION_DAYS,
                                       .min = 1,
                                       .max = 999999,
                                       .wording = Wording::at_least,
                                       .outside = Outside::defaulted};
// When the daily retention last ran (UTC epoch seconds); missing: never.
inline constexpr Setting LAST_AUTO_PURGE{.key = "last_auto_purge",
                                         .kind = Kind::real,
                                         .caption = "上次自动清理时间",
                                         .unit = "秒",
                                         .description = "上次自动清理时间（UTC 秒）"};
// Seeded with the demonstration data; nothing reads it.
inline constexpr Setting APP_VERSION{.key = "app_version",
                                     .kind = Kind::text,
                                     .caption = "软件版本号",
                                     .description = "软件版本号",
                                     .fallback_text = "1.0.0"};

// The patrol (core/alerting/patrol.hpp) reads these once per cycle.
inline constexpr Setting AUTO_PATROL{.key = "auto_patrol_enabled",
                                     .kind = Kind::on_off,
                                     .caption = "启用自动巡检",
                                     .description = "是否启用自动巡检",
                                     .fallback = 0};
// A count below one would raise on nothing held at all: it reads as one.
inline constexpr Setting PATROL_PENDING_CYCLES{.key = "patrol_pending_cycles",
                                               .kind = Kind::integer,
                                               .caption = "越限确认轮数",
                                               .unit = "轮",
                                               .description = "连续越限多少轮后告警",
                                               // The simulation's spikes hold for three cycles
                                               // now and then across a room, never for four.
                                               .fallback = 4,
                                               .min = 1,
                                               // Beyond this a breach would wait longer than
                                               // anyone means.
                                               .max = 100,
                                               .wording = Wording::between,
                                               .outside = Outside::clamped};
inline constexpr Setting PATROL_RECOVERY_CYCLES{.key = "patrol_recovery_cycles",
                                                .kind = Kind::integer,
                                                .caption = "恢复确认轮数",
                                                .unit = "轮",
                                                .description = "连续正常多少轮后视为恢复",
                                                .fallback = 3,
                                                .min = 1,
                                                .max = 100,
                                                .wording = Wording::between,
                                                .outside = Outside::clamped};
// Off without a row: the patrol heals only what the operator switched on (the demonstration
// data seed it "1").
inline constexpr Setting AUTO_HEAL{.key = "auto_heal_enabled",
                                   .kind = Kind::on_off,
                                   .caption = "启用自动自愈",
                                   .description = "是否启用自动自愈",
                                   .fallback = 0};

// The notifier's channels (core/alerting/notify_settings.hpp); its secrets live in the
// credentials file, never here.
inline constexpr std::string_view NOTIFY_DESCRIPTION = "通知设置";
inline constexpr Setting NOTIFY_DESKTOP{.key = "notify_desktop_enabled",
                                        .kind = Kind::on_off,
                                        .caption = "桌面通知",
                                        .description = NOTIFY_DESCRIPTION};
// A repeat longer than a month would mean "never"; 0 says that. A stored value no form would
// store (negative, beyond a month) keeps the default: a damaged row must not silence the
// reminders, nor make an interval too long for the clock's durations.
inline constexpr Setting NOTIFY_REPEAT_HOURS{.key = "notify_repeat_hours",
                                             .kind = Kind::real,
                                             .caption = "重复提醒间隔",
                                             .unit = "小时",
                                             .description = NOTIFY_DESCRIPTION,
                                             .fallback = 4,
                                             .min = 0,
                                             .max = 720,
                                             .wording = Wording::between,
                                             .outside = Outside::defaulted};
inline constexpr Setting NOTIFY_WEBHOOK{.key = "notify_webhook_enabled",
                                        .kind = Kind::on_off,
                                        .caption = "Webhook",
                                        .description = NOTIFY_DESCRIPTION};
inline constexpr Setting NOTIFY_WEBHOOK_FORMAT{.key = "notify_webhook_format",
                                               .kind = Kind::text,
                                               .caption = "Webhook 格式",
                                               .description = NOTIFY_DESCRIPTION,
                                               .fallback_text = "generic"};
inline constexpr Setting NOTIFY_MAIL{.key = "notify_mail_enabled",
                                     .kind = Kind::on_off,
                                     .caption = "邮件",
                                     .description = NOTIFY_DESCRIPTION};
inline constexpr Setting NOTIFY_MAIL_HOST{.key = "notify_mail_host",
                                          .kind = Kind::text,
                                          .caption = "SMTP 服务器",
                                          .description = NOTIFY_DESCRIPTION};
// Without a readable row, the port of the security chosen (465 for SMTPS).
inline constexpr Setting NOTIFY_MAIL_PORT{.key = "notify_mail_port",
                                          .kind = Kind::integer,
                                          .caption = "SMTP 端口",
                                          .description = NOTIFY_DESCRIPTION,
                                          .fallback = 587,
                                          .min = 1,
                                          .max = 65535,
                                          .wording = Wording::between};
inline constexpr Setting NOTIFY_MAIL_SECURITY{.key = "notify_mail_security",
                                              .kind = Kind::text,
                                              .caption = "加密方式",
                                              .description = NOTIFY_DESCRIPTION,
                                              .fallback_text = "starttls"};
inline constexpr Setting NOTIFY_MAIL_USER{.key = "notify_mail_user",
                                          .kind = Kind::text,
                                          .caption = "用户名",
                                          .description = NOTIFY_DESCRIPTION};
inline constexpr Setting NOTIFY_MAIL_FROM{.key = "notify_mail_from",
                                          .kind = Kind::text,
                                          .caption = "发件人",
                                          .description = NOTIFY_DESCRIPTION};
inline constexpr Setting NOTIFY_MAIL_TO{.key = "notify_mail_to",
                                        .kind = Kind::text,
                                        .caption = "收件人",
                                        .description = NOTIFY_DESCRIPTION};
inline constexpr Setting NOTIFY_MAIL_CA_FILE{.key = "notify_mail_ca_file",
                                             .kind = Kind::text,
                                             .caption = "CA 证书",
                                             .description = NOTIFY_DESCRIPTION};

// Escalation: a raise of ESCALATE_LEVEL still open and not acknowledged ESCALATE_AFTER_MINUTES
// after it was raised is told once more, to the second receivers (mail addresses through the
// mail server above, a second webhook whose address and signing secret are in the credentials
// file). 0 minutes, or no second receiver, is off.
inline constexpr Setting ESCALATE_LEVEL{.key = "notify_escalate_level",
                                        .kind = Kind::text,
                                        .caption = "升级级别",
                                        .description = NOTIFY_DESCRIPTION,
                                        .fallback_text = "紧急"};
inline constexpr Setting ESCALATE_AFTER_MINUTES{.key = "escalate_after_minutes",
                                                .kind = Kind::integer,
                                                .caption = "升级等待时间",
                                                .unit = "分钟",
                                                .description = NOTIFY_DESCRIPTION,
                                                .fallback = 30,
                                                .min = 0,
                                                .max = 10080,
                                                .wording = Wording::between,
                                                .outside = Outside::defaulted};
inline constexpr Setting ESCALATE_MAIL_TO{.key = "notify_escalate_mail_to",
                                          .kind = Kind::text,
                                          .caption = "升级收件人",
                                          .description = NOTIFY_DESCRIPTION};
inline constexpr Setting ESCALATE_WEBHOOK{.key = "notify_escalate_webhook_enabled",
                                          .kind = Kind::on_off,
                                          .caption = "升级 Webhook",
                                          .description = NOTIFY_DESCRIPTION};
inline constexpr Setting ESCALATE_WEBHOOK_FORMAT{.key = "notify_escalate_webhook_format",
                                                 .kind = Kind::text,
                                                 .caption = "升级 Webhook 格式",
                                                 .description = NOTIFY_DESCRIPTION,
                                                 .fallback_text = "generic"};

inline constexpr std::array<const Setting*, 28> ALL{
    &COLLECT_INTERVAL,
    &DATA_RETENTION,
    &MINUTE_RETENTION,
    &HOUR_RETENTION,
    &LOG_RETENTION,
    &LAST_AUTO_PURGE,
    &APP_VERSION,
    &AUTO_PATROL,
    &PATROL_PENDING_CYCLES,
    &PATROL_RECOVERY_CYCLES,
    &AUTO_HEAL,
    &NOTIFY_DESKTOP,
    &NOTIFY_REPEAT_HOURS,
    &NOTIFY_WEBHOOK,
    &NOTIFY_WEBHOOK_FORMAT,
    &NOTIFY_MAIL,
    &NOTIFY_MAIL_HOST,
    &NOTIFY_MAIL_PORT,
    &NOTIFY_MAIL_SECURITY,
    &NOTIFY_MAIL_USER,
    &NOTIFY_MAIL_FROM,
    &NOTIFY_MAIL_TO,
    &NOTIFY_MAIL_CA_FILE,
    &ESCALATE_LEVEL,
    &ESCALATE_AFTER_MINUTES,
    &ESCALATE_MAIL_TO,
    &ESCALATE_WEBHOOK,
    &ESCALATE_WEBHOOK_FORMAT,
};

// The entry of `key`; nullptr for a key the program does not know.
const Setting* find(std::string_view key);

// ---- Reading -------------------------------------------------------------------------------

// A stored text read by the setting's kind; nothing when it is missing or not of the kind.
std::optional<double> as_real(const Setting& setting, const std::optional<std::string>& stored);
std::optional<int> as_integer(const Setting& setting, const std::optional<std::string>& stored);
std::optional<bool> as_on_off(const Setting& setting, const std::optional<std::string>& stored);

// The default as a form shows it and a write stores it ("5", "30", "0", "generic").
std::string default_text(const Setting& setting);

// The stored texts of some settings, read in one query.
class Snapshot {
  public:
    Snapshot(DatabaseManager& db, std::initializer_list<const Setting*> settings);
    // Read inside a transaction.
    Snapshot(Transaction& tx, std::initializer_list<const Setting*> settings);

    // The stored text; nothing when the key has no row (or the read failed).
    std::optional<std::string> stored(const Setting& setting) const;
    // By kind, the default for what is missing or unreadable.
    double real(const Setting& setting) const;
    int integer(const Setting& setting) const;
    bool on(const Setting& setting) const;
    std::string text(const Setting& setting) const;

  private:
    std::map<std::string, std::string, std::less<>> stored_;
};

// One setting from the shared database (or `db`): the stored text, or by kind with the default.
std::optional<std::string> stored(const Setting& setting);
std::optional<std::string> stored(DatabaseManager& db, const Setting& setting);
double read_real(const Setting& setting);
int read_integer(const Setting& setting);
bool read_on(const Setting& setting);
std::string read_text(const Setting& setting);

// ---- Checking and writing ------------------------------------------------------------------

// What a form's check made of a typed text: the number it reads (a real, an integer) or the
// refusal's message. An on/off or a text is always accepted.
struct Checked {
    std::optional<double> value;
    std::string refusal;  // empty: accepted
    bool ok() const { return refusal.empty(); }
};
Checked check(const Setting& setting, std::string_view typed);

// A whole number as a form takes it: digits only (blanks around allowed, leading zeros too),
// at most 999999; nothing otherwise.
std::optional<int> parse_count(std::string_view typed);

// The stored form of an on/off.
inline std::string_view on_off_text(bool on) {
    return on ? "1" : "0";
}

// Stores `value` under the setting's key with its description (the row replaced whole). True
// when the write succeeded.
bool write(const Setting& setting, std::string_view value);
bool write(DatabaseManager& db, const Setting& setting, std::string_view value);

}  // namespace nimbrel::settings
