/*
 * Deletes samples older than a number of days in steps over the id range, so that no single
 * statement has to work through the whole table. The cut-off date and the id range are read once
 * at the start; each step then asks should_stop, deletes, reports progress and pauses. Steps
 * already done stay deleted when the purge stops or fails, and the outcome carries their count.
 */
#include "core/sample_purge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "database/db_manager.hpp"
#include "utils/console.hpp"

namespace nimbrel::sample_purge {

Outcome purge_old_samples(int days, const std::function<bool()>& should_stop,
                          const std::function<void(const Progress&)>& on_progress,
                          const Options& options) {
    DatabaseManager& db = get_db();
    Outcome outcome;
    // Keeps the count of rows deleted so far, since those deletions stand.
    auto fail = [&](std::string_view why) {
        outcome.failed = true;
        console::print("[监控引擎] 清理历史数据失败: {}", why);
        return outcome;
    };

    // Fixed once, so that a purge running across midnight UTC uses one cut-off.
    std::optional<Row> cutoff =
        db.query_one("SELECT DATE('now', ?) AS cutoff", {fmt::format("-{} days", days)});
    std::optional<Row> range = db.query_one(
        "SELECT MIN(id) AS first_id, MAX(id) AS last_id FROM monitor_data");
    if (!cutoff || !range) return fail("无法读取清理范围");
    std::optional<std::int64_t> first = (*range)["first_id"].opt_int();
    std::optional<std::int64_t> last = (*range)["last_id"].opt_int();
    std::string cutoff_date = (*cutoff)["cutoff"].as_text();

    // Both are null for an empty table, which is a successful purge of 0 rows.
    if (first && last) {
        const std::int64_t step = std::max<std::int64_t>(options.ids_per_step, 1);
        const double span = static_cast<double>(*last - *first + 1);
        for (std::int64_t low = *first; low <= *last; low += step) {
            if (should_stop && should_stop()) {
                outcome.stopped = true;
                break;
            }
            // Ids 11 to 35 with a step of 10 go as 11-20, 21-30 and 31-35; progress after the
            // first is 10 / 25 = 0.4, and the clamp makes the last exactly 1.
            std::int64_t high = std::min(low + step - 1, *last);
            // The id range keeps the step's reads and writes bounded; the date test is the
            // one MonitorEngine::clear_old_data applies.
            std::int64_t deleted = db.execute(
                "DELETE FROM monitor_data WHERE id BETWEEN ? AND ? AND DATE(timestamp) < ?",
                {low, high, cutoff_date});
            if (deleted < 0) return fail("删除监控数据失败");
            outcome.deleted += deleted;
            if (on_progress) {
                on_progress({outcome.deleted, static_cast<double>(high - *first + 1) / span});
            }
            // No pause after the last step, where nothing is left to wait for.
            if (options.pause_ms > 0 && high < *last) {
                std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
            }
        }
    }
    console::print("[监控引擎] 已清理 {} 条超过 {} 天的监控数据", outcome.deleted, days);
    return outcome;
}

}  // namespace nimbrel::sample_purge
