#include "core/history/retention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "config.hpp"
#include "core/history/rollups.hpp"
#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::retention {
namespace {

constexpr std::int64_t kDay = 86400;

// A purge's count in the entry, with how it ended.
std::string counted(const sample_purge::Outcome& outcome) {
    if (outcome.held) return "未清理（超过一半已过期，待确认）";
    std::string_view end = outcome.failed ? "（失败）" : outcome.stopped ? "（已中止）" : "";
    return fmt::format("{} 条{}", outcome.deleted, end);
}

// "YYYY-MM-DD" of `epoch` in UTC.
std::string utc_date(std::int64_t epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm fields{};
    gmtime_r(&t, &fields);
    return fmt::format("{:04}-{:02}-{:02}", fields.tm_year + 1900, fields.tm_mon + 1,
                       fields.tm_mday);
}

// Whether the row in the middle, by time, of one device's rows in `table` is older than `cut`
// (UTC epoch seconds), i.e. more than half of them would go. The device is the one of the
// newest sample (the one still collected), else the table's first. Each look-up is a seek or a
// walk of that device's rows in an index.
bool most_of_a_device_due(DatabaseManager& db, std::string_view table, std::string_view time,
                          std::string_view old_test, std::int64_t cut) {
    std::optional<Row> device =
        db.query_one(fmt::format("SELECT COALESCE((SELECT device_id FROM {0} WHERE device_id = "
                                 "(SELECT device_id FROM monitor_data ORDER BY id DESC LIMIT 1)), "
                                 "(SELECT device_id FROM {0} ORDER BY device_id LIMIT 1)) AS id",
                                 table));
    if (!device || (*device)["id"].is_null()) return false;
    const long long id = device->get_int("id");
    std::optional<Row> count =
        db.query_one(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE device_id = ?", table), {id});
    if (!count || count->get_int("n") <= 0) return false;
    std::optional<Row> middle = db.query_one(
        fmt::format("SELECT {} AS old FROM {} WHERE device_id = ?1 ORDER BY {} LIMIT 1 OFFSET ?2",
                    old_test, table, time),
        {id, static_cast<long long>(count->get_int("n") / 2), static_cast<long long>(cut)});
    return middle && middle->get_int("old") == 1;
}

// Whether more than half of what `kind` purges is older than its cut-off: then the clock has
// most likely jumped ahead, and nothing goes without the operator's word (a manual purge).
bool more_than_half_due(DatabaseManager& db, std::string_view kind, std::int64_t cut) {
    if (kind == "monitor_data") {
        // Samples are stamped in local time and purged by their UTC date, as the manual purge.
        return most_of_a_device_due(db, "monitor_data", "timestamp",
                                    "DATE(timestamp) < DATE(?3, 'unixepoch')", cut);
    }
    if (kind == "operation_logs") {
        // created_at is UTC "YYYY-MM-DD HH:MM:SS": a text before the date is a day before it.
        std::optional<Row> counts = db.query_one(
            "SELECT (SELECT COUNT(*) FROM operation_logs) AS n, (SELECT COUNT(*) FROM "
            "operation_logs WHERE created_at < DATE(?, 'unixepoch')) AS due",
            {static_cast<long long>(cut)});
        return counts && counts->get_int("due") * 2 > counts->get_int("n");
    }
    return most_of_a_device_due(db, kind, "bucket", "bucket < ?3", cut);
}

// Runs `purge` unless more than half of `table` is due; then says so on the console.
sample_purge::Outcome guarded(std::string_view table, std::string_view caption, int days,
                              std::int64_t now,
                              const std::function<sample_purge::Outcome()>& purge) {
    const std::int64_t cut = cutoff_epoch(now, days);
    if (!more_than_half_due(get_db(), table, cut)) return purge();
    sample_purge::Outcome held;
    held.held = true;
    console::print(
        "[数据库] 自动清理已跳过{}: 超过一半的记录早于 {}，请核对系统时间；"
        "确需清理请手动执行",
        caption, utc_date(cut));
    return held;
}

}  // namespace

Settings read_settings(DatabaseManager& db) {
    const settings::Snapshot stored(db, {&settings::DATA_RETENTION, &settings::MINUTE_RETENTION,
                                         &settings::HOUR_RETENTION, &settings::LOG_RETENTION});
    Settings days;
    days.sample_days = stored.integer(settings::DATA_RETENTION);
    days.minute_days = stored.integer(settings::MINUTE_RETENTION);
    days.hour_days = stored.integer(settings::HOUR_RETENTION);
    days.log_days = stored.integer(settings::LOG_RETENTION);
    return days;
}

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t cutoff_epoch(std::int64_t now, int days) {
    return rollups::bucket_of(now, kDay) - static_cast<std::int64_t>(days) * kDay;
}

std::int64_t seconds_until_due(DatabaseManager& db, std::int64_t now) {
    std::optional<double> last =
        settings::as_real(settings::LAST_AUTO_PURGE, settings::stored(db, settings::LAST_AUTO_PURGE));
    // A clock set back by more than a day must not hold retention off until it catches up.
    if (!last || *last > static_cast<double>(now + kDay)) return 0;
    std::int64_t due = static_cast<std::int64_t>(*last) + RUN_EVERY_SECONDS;
    return std::max<std::int64_t>(0, due - now);
}

Outcome run(const Settings& settings, std::int64_t now, const std::function<bool()>& should_stop,
            const std::function<void(double)>& on_progress) {
    Outcome outcome;
    // The four purges share the bar in equal parts.
    auto part = [&](int index) {
        return [&on_progress, index](const sample_purge::Progress& p) {
            if (on_progress) on_progress((index + p.fraction) / 4.0);
        };
    };
    sample_purge::Options options;
    options.now = now;
    outcome.samples = guarded("monitor_data", "监控数据", settings.sample_days, now, [&] {
        return sample_purge::purge_old_samples(settings.sample_days, should_stop, part(0), options);
    });
    if (!outcome.stopped()) {
        outcome.minutes = guarded(ROLLUP_TABLES[0], "分钟汇总", settings.minute_days, now, [&] {
            return sample_purge::purge_old_rollups(ROLLUP_TABLES[0], settings.minute_days,
                                                   should_stop, part(1), 5'000, 2, now);
        });
    }
    if (!outcome.stopped()) {
        outcome.hours = guarded(ROLLUP_TABLES[1], "小时汇总", settings.hour_days, now, [&] {
            return sample_purge::purge_old_rollups(ROLLUP_TABLES[1], settings.hour_days,
                                                   should_stop, part(2), 5'000, 2, now);
        });
    }
    if (!outcome.stopped()) {
        outcome.logs = guarded("operation_logs", "操作日志", settings.log_days, now, [&] {
            return sample_purge::purge_old_operation_logs(settings.log_days, should_stop, part(3),
                                                          options);
        });
    }
    if (outcome.stopped()) return outcome;  // the next start runs it again
    settings::write(settings::LAST_AUTO_PURGE, std::to_string(now));
    get_logger().log_operation("删除", log_text(settings, outcome), "系统");
    return outcome;
}

std::string log_text(const Settings& settings, const Outcome& outcome) {
    return fmt::format(
        "自动清理过期数据：监控数据 {}（超过 {} 天），分钟汇总 {}（超过 {} 天），"
        "小时汇总 {}（超过 {} 天），操作日志 {}（超过 {} 天）",
        counted(outcome.samples), settings.sample_days, counted(outcome.minutes),
        settings.minute_days, counted(outcome.hours), settings.hour_days, counted(outcome.logs),
        settings.log_days);
}

}  // namespace nimbrel::retention
