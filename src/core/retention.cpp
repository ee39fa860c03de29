/*
 * Deletes expired samples, minute rollups, hour rollups and operation logs, each kept for its own
 * number of days. seconds_until_due gives the wait before the next run, read_settings the day
 * counts, and run purges one kind after another, passing the same stop check to each and sharing
 * one progress bar among them. The time stored under LAST_RUN_KEY links the runs: run writes it at
 * its end and seconds_until_due reads it back.
 */
#include "core/retention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/rollups.hpp"
#include "core/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "utils/text.hpp"

namespace nimbrel::retention {
namespace {

constexpr std::int64_t kDay = 86400;

// A missing, unreadable, fractional or out-of-range value gives the fallback: "30" reads as 30,
// while "30.5" and "0" do not count.
int read_days(std::string_view key, int fallback) {
    std::optional<std::string> stored = settings_queries::read_config(key);
    if (!stored) return fallback;
    std::optional<double> value = text::parse_real(text::trim(*stored));
    // The range tests come before the cast, since converting a double that int cannot hold is
    // undefined.
    if (!value || *value < 1 || *value > 1e6 || *value != static_cast<int>(*value)) return fallback;
    return static_cast<int>(*value);
}

// A purge's count in the entry, with how it ended.
std::string counted(const sample_purge::Outcome& outcome) {
    // A failure takes precedence over a stop; the rows deleted before either are still counted.
    std::string_view end = outcome.failed ? "（失败）" : outcome.stopped ? "（已中止）" : "";
    return fmt::format("{} 条{}", outcome.deleted, end);
}

}  // namespace

Settings read_settings(DatabaseManager&) {
    Settings settings;
    settings.sample_days = read_days("data_retention", DATA_RETENTION_DAYS);
    settings.minute_days = read_days(MINUTE_RETENTION_KEY, DEFAULT_MINUTE_DAYS);
    settings.hour_days = read_days(HOUR_RETENTION_KEY, DEFAULT_HOUR_DAYS);
    settings.log_days = read_days("log_retention", LOG_RETENTION_DAYS);
    return settings;
}

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t cutoff_epoch(std::int64_t now, int days) {
    // Counting from the start of the UTC day moves the cut-off once a day: for now = 1000000 the
    // day starts at 950400, and 3 days give 691200.
    return rollups::bucket_of(now, kDay) - static_cast<std::int64_t>(days) * kDay;
}

std::int64_t seconds_until_due(DatabaseManager&, std::int64_t now) {
    std::optional<std::string> stored = settings_queries::read_config(LAST_RUN_KEY);
    if (!stored) return 0;
    std::optional<double> last = text::parse_real(text::trim(*stored));
    // A clock set back by more than a day must not hold retention off until it catches up.
    if (!last || *last > static_cast<double>(now + kDay)) return 0;
    std::int64_t due = static_cast<std::int64_t>(*last) + RUN_EVERY_SECONDS;
    // An overdue run gives 0, not a negative wait.
    return std::max<std::int64_t>(0, due - now);
}

Outcome run(const Settings& settings, std::int64_t now, const std::function<bool()>& should_stop,
            const std::function<void(double)>& on_progress) {
    Outcome outcome;
    // The four purges share the bar in equal parts.
    auto part = [&](int index) {
        return [&on_progress, index](const sample_purge::Progress& p) {
            // Half of the third purge, for example, shows as (2 + 0.5) / 4 = 0.625.
            if (on_progress) on_progress((index + p.fraction) / 4.0);
        };
    };
    outcome.samples = sample_purge::purge_old_samples(settings.sample_days, should_stop, part(0));
    if (!outcome.stopped()) {
        // Index 0 is the minute table and 1 the hour table, as in the upserts of rollups.cpp; each
        // must keep its own day count.
        outcome.minutes = sample_purge::purge_old_rollups(ROLLUP_TABLES[0], settings.minute_days,
                                                          should_stop, part(1));
    }
    if (!outcome.stopped()) {
        outcome.hours = sample_purge::purge_old_rollups(ROLLUP_TABLES[1], settings.hour_days,
                                                        should_stop, part(2));
    }
    if (!outcome.stopped()) {
        outcome.logs =
            sample_purge::purge_old_operation_logs(settings.log_days, should_stop, part(3));
    }
    if (outcome.stopped()) return outcome;  // the next start runs it again
    // The time stored is the `now` passed in, so the length of the purges does not push back the
    // next run.
    settings_queries::write_config(LAST_RUN_KEY, std::to_string(now), "上次自动清理时间（UTC 秒）");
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
