/*
 * Runs one query per function through the caller's DatabaseManager and turns the rows into plain
 * values, keeping nothing between calls. Times cross a boundary here: callers pass UTC epoch
 * seconds while the table stores local text, so bounds are formatted as text for SQL and the rows
 * parsed back to epochs.
 */
#include "core/history/trend_queries.hpp"

#include <algorithm>
#include <chrono>

#include "config.hpp"
#include "database/db_manager.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::trend_queries {
namespace {

std::string local_text(std::int64_t epoch) {
    return local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch)));
}

}  // namespace

std::optional<std::string> device_name(DatabaseManager& db, std::int64_t device_id) {
    std::optional<Row> row =
        db.query_one("SELECT name FROM devices WHERE id = ?", {static_cast<long long>(device_id)});
    if (!row) return std::nullopt;
    return (*row)["name"].as_text();
}

std::vector<FaultMark> device_faults(DatabaseManager& db, std::int64_t device_id,
                                     std::int64_t from, std::int64_t to) {
    // created_at is a local time: the text range is an hour wider on each side (a repeated
    // or skipped hour), and the exact bound is checked on the epoch.
    Rows rows = db.query(
        "SELECT id, fault_type, fault_level, fault_desc, created_at FROM fault_records "
        "WHERE device_id = ? AND created_at >= ? AND created_at <= ? "
        "ORDER BY created_at DESC, id DESC LIMIT ?",
        {static_cast<long long>(device_id), local_text(from - 3600), local_text(to + 3600),
         MAX_FAULTS});
    // Rows arrive newest first so that LIMIT cuts off the oldest; the reversal at the end puts the
    // kept ones in time order.
    std::vector<FaultMark> marks;
    for (const Row& row : rows) {
        auto when = local_time::parse(row["created_at"].as_text());
        if (!when) continue;
        std::int64_t epoch =
            std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
        if (epoch < from || epoch > to) continue;
        marks.push_back({row["id"].as_int(), epoch, row["fault_level"].as_text(),
                         row["fault_type"].as_text(), row["fault_desc"].as_text()});
    }
    std::reverse(marks.begin(), marks.end());
    return marks;
}

// Slot i of the result belongs to DEFAULT_THRESHOLDS[i], so a rule whose metric has no entry there
// adds nothing.
std::array<std::vector<double>, 7> enabled_rule_bounds(DatabaseManager& db) {
    std::array<std::vector<double>, 7> bounds;
    Rows rows = db.query(
        "SELECT metric_type, threshold_min, threshold_max FROM alarm_rules WHERE is_enabled = 1");
    for (const Row& row : rows) {
        std::string metric = row["metric_type"].as_text();
        for (std::size_t i = 0; i < DEFAULT_THRESHOLDS.size(); ++i) {
            if (DEFAULT_THRESHOLDS[i].key != metric) continue;
            for (const char* column : {"threshold_min", "threshold_max"}) {
                // A column without a value is skipped, so a one-sided rule contributes a single
                // bound.
                if (std::optional<double> value = row[column].opt_real()) {
                    bounds[i].push_back(*value);
                }
            }
        }
    }
    for (std::vector<double>& values : bounds) {
        // std::unique drops only equal neighbours, hence the sort first. Rules of 10 to 80 and 10
        // to 90 on one metric leave 10, 80, 90.
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
    }
    return bounds;
}

}  // namespace nimbrel::trend_queries
