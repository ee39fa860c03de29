#include "core/history/sample_purge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/collection/idle.hpp"
#include "core/history/rollups.hpp"
#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "utils/console.hpp"

namespace nimbrel::sample_purge {

namespace {

// The longest a step waits for the checkpoint: a slow disk makes the purge slower, never the
// log longer than a few steps.
constexpr int kCheckpointWaitMs = 500;

// Between two steps: the checkpoint thread copies what the step wrote into the file, so that
// the write-ahead log starts over instead of growing by a step's pages each time (and a commit
// never meets a log so long that it must checkpoint it itself); then a pause lets waiting
// threads take the lock.
void pace(DatabaseManager& db, int pause_ms) {
    db.wait_for_checkpoint(std::chrono::milliseconds(kCheckpointWaitMs));
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

// Room asked of the collection's pause for a step: twice the longest recent step (the longest
// so far, fading by a fifth a step), as a step's time varies tenfold with the disk's load.
collection_idle::Clock::duration room_after(collection_idle::Clock::duration longest) {
    using std::chrono::milliseconds;
    return std::clamp<collection_idle::Clock::duration>(2 * longest, milliseconds(20),
                                                        milliseconds(1000));
}

// Runs `step` in the collection's idle time (core/collection/idle.hpp) with room for
// room_after(`longest`), then updates `longest`. Nothing when `should_stop` answered true
// meanwhile.
template <typename Work>
std::optional<std::int64_t> in_idle_time(collection_idle::Clock::duration& longest,
                                         const std::function<bool()>& should_stop, Work&& step) {
    collection_idle::Step idle(room_after(longest), should_stop);
    if (!idle.entered()) return std::nullopt;
    auto start = collection_idle::Clock::now();
    std::int64_t deleted = step();
    longest = std::max<collection_idle::Clock::duration>(collection_idle::Clock::now() - start,
                                                         longest * 4 / 5);
    return deleted;
}

// One purge: the table, its date column and the console tag of its failure line.
struct Target {
    std::string_view table;        // one of TABLE_NAMES
    std::string_view date_column;  // compared through DATE()
    std::string_view failed_step;  // the reason printed when a step fails
};

// Deletes the rows of `target` dated before `days` days back, one id range per step; prints
// the failure line `fail_line` with the reason.
Outcome purge_in_steps(const Target& target, int days, const std::function<bool()>& should_stop,
                       const std::function<void(const Progress&)>& on_progress,
                       const Options& options, std::string_view fail_line) {
    DatabaseManager& db = get_db();
    Outcome outcome;
    auto fail = [&](std::string_view why) {
        outcome.failed = true;
        console::print("{}{}", fail_line, why);
        return outcome;
    };

    // Fixed once, so that a purge running across midnight UTC uses one cut-off.
    std::optional<Row> cutoff =
        options.now
            ? db.query_one("SELECT DATE(?, 'unixepoch', ?) AS cutoff",
                           {static_cast<long long>(*options.now), fmt::format("-{} days", days)})
            : db.query_one("SELECT DATE('now', ?) AS cutoff", {fmt::format("-{} days", days)});
    std::optional<Row> range = db.query_one(id_range_statement(target.table));
    if (!cutoff || !range) return fail("无法读取清理范围");
    std::optional<std::int64_t> first = (*range)["first_id"].opt_int();
    std::optional<std::int64_t> last = (*range)["last_id"].opt_int();
    std::string cutoff_date = (*cutoff)["cutoff"].as_text();
    // The id range keeps the step's reads and writes bounded; the date test is the one of the
    // single-statement purges (MonitorEngine::clear_old_data, clear_operation_logs).
    const std::string delete_step =
        fmt::format("DELETE FROM {} WHERE id BETWEEN ? AND ? AND DATE({}) < ?", target.table,
                    target.date_column);

    if (first && last) {
        collection_idle::Clock::duration longest = std::chrono::milliseconds(20);
        const std::int64_t step = std::max<std::int64_t>(options.ids_per_step, 1);
        const double span = static_cast<double>(*last - *first + 1);
        for (std::int64_t low = *first; low <= *last; low += step) {
            if (should_stop && should_stop()) {
                outcome.stopped = true;
                break;
            }
            std::int64_t high = std::min(low + step - 1, *last);
            std::optional<std::int64_t> deleted = in_idle_time(longest, should_stop, [&] {
                return db.execute(delete_step, {low, high, cutoff_date});
            });
            if (!deleted) {
                outcome.stopped = true;
                break;
            }
            if (*deleted < 0) return fail(target.failed_step);
            outcome.deleted += *deleted;
            if (on_progress) {
                on_progress({outcome.deleted, static_cast<double>(high - *first + 1) / span});
            }
            if (high < *last) pace(db, options.pause_ms);
        }
    }
    return outcome;
}

}  // namespace

std::string id_range_statement(std::string_view table) {
    // Two subqueries, each one seek: MIN and MAX in one select scan the whole table.
    return fmt::format(
        "SELECT (SELECT MIN(id) FROM {0}) AS first_id, (SELECT MAX(id) FROM {0}) AS last_id",
        table);
}

Outcome purge_old_rollups(std::string_view table, int days,
                          const std::function<bool()>& should_stop,
                          const std::function<void(const Progress&)>& on_progress,
                          std::int64_t buckets_per_step, int pause_ms,
                          std::optional<std::int64_t> now) {
    DatabaseManager& db = get_db();
    Outcome outcome;
    auto fail = [&] {
        outcome.failed = true;
        console::print("[监控引擎] 清理历史汇总失败: {}", table);
        return outcome;
    };
    const std::int64_t width = table == ROLLUP_TABLES[1] ? rollups::HOUR : rollups::MINUTE;
    const std::string back = fmt::format("-{} days", days);
    const std::string_view devices_sql = "(SELECT COUNT(*) FROM devices) AS devices";
    std::optional<Row> cutoff =
        now ? db.query_one(fmt::format("SELECT CAST(strftime('%s', DATE(?, 'unixepoch', ?)) AS "
                                       "INTEGER) AS cutoff, {}",
                                       devices_sql),
                           {static_cast<long long>(*now), back})
            : db.query_one(fmt::format("SELECT CAST(strftime('%s', DATE('now', ?)) AS INTEGER) "
                                       "AS cutoff, {}",
                                       devices_sql),
                           {back});
    if (!cutoff) return fail();
    const long long cut = cutoff->get_int("cutoff");
    const double devices =
        static_cast<double>(std::max<std::int64_t>(cutoff->get_int("devices"), 1));
    // The table is clustered by device: each look-up below is one seek.
    const std::string next_device = fmt::format(
        "SELECT device_id, bucket FROM {} WHERE device_id > ? ORDER BY device_id, bucket LIMIT 1",
        table);
    const std::string delete_step =
        fmt::format("DELETE FROM {} WHERE device_id = ? AND bucket < ?", table);
    long long device = std::numeric_limits<long long>::min();
    double done_devices = 0;
    collection_idle::Clock::duration longest = std::chrono::milliseconds(20);
    while (true) {
        std::optional<Rows> next = db.try_query(next_device, {device});
        if (!next) return fail();
        if (next->empty()) break;
        device = (*next)[0].get_int("device_id");
        long long oldest = (*next)[0].get_int("bucket");
        // Step by step through this device's old buckets, oldest first.
        while (oldest < cut) {
            if (should_stop && should_stop()) {
                outcome.stopped = true;
                return outcome;
            }
            long long below = std::min<long long>(cut, oldest + buckets_per_step * width);
            std::optional<std::int64_t> deleted = in_idle_time(longest, should_stop, [&] {
                return db.execute(delete_step, {device, below});
            });
            if (!deleted) {
                outcome.stopped = true;
                return outcome;
            }
            if (*deleted < 0) return fail();
            outcome.deleted += *deleted;
            oldest = below;
            pace(db, pause_ms);
        }
        done_devices += 1;
        if (on_progress) on_progress({outcome.deleted, std::min(1.0, done_devices / devices)});
    }
    return outcome;
}

Outcome purge_old_samples(int days, const std::function<bool()>& should_stop,
                          const std::function<void(const Progress&)>& on_progress,
                          const Options& options) {
    Outcome outcome =
        purge_in_steps({"monitor_data", "timestamp", "删除监控数据失败"}, days, should_stop,
                       on_progress, options, "[监控引擎] 清理历史数据失败: ");
    if (!outcome.failed) {
        console::print("[监控引擎] 已清理 {} 条超过 {} 天的监控数据", outcome.deleted, days);
    }
    return outcome;
}

Outcome purge_old_operation_logs(int days, const std::function<bool()>& should_stop,
                                 const std::function<void(const Progress&)>& on_progress,
                                 const Options& options) {
    Outcome outcome =
        purge_in_steps({"operation_logs", "created_at", "删除操作日志失败"}, days, should_stop,
                       on_progress, options, "[日志] 清理操作日志失败: ");
    if (outcome.failed) {
        get_logger().log_system("error", "清理操作日志失败: 删除未能执行");
    } else {
        get_logger().log_system(
            "info", fmt::format("已清理 {} 条超过 {} 天的操作日志", outcome.deleted, days));
    }
    return outcome;
}

}  // namespace nimbrel::sample_purge
