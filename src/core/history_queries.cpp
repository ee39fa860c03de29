/*
 * Reduces a device's history to roughly as many time buckets as the chart has columns. The
 * width-based query_history gathers the retention horizons and the roll-up state, plan_history
 * picks the source and bucket length from them, and the plan-based overload runs that source's
 * statement. Every statement yields the same column names, so one loop builds the points whatever
 * the tier. Buckets without rows give no point.
 */
#include "core/history_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/retention.hpp"
#include "core/rollups.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::history_queries {
namespace {

// Seconds covered by one stored row of the tier, the finest bucket it can serve; plan_history
// keeps bucket lengths at whole multiples of it.
std::int64_t unit_of(Tier tier) {
    switch (tier) {
        case Tier::raw:
            return 1;
        case Tier::minute:
            return rollups::MINUTE;
        case Tier::hour:
            return rollups::HOUR;
    }
    return 1;
}

// Per metric, the four aggregates as columns m_n, m_min, m_max, m_sum: over raw samples, or
// over the roll-ups' own columns.
std::string aggregate_columns(bool from_rollups) {
    std::string out;
    for (std::string_view m : SAMPLE_METRICS) {
        if (from_rollups) {
            // Counts and sums are added up, never averages, so merged buckets stay weighted: n 2
            // with sum 10 and n 1 with sum 40 give 50 / 3, about 16.7, not the 22.5 that averaging
            // 5 and 40 would.
            out += fmt::format(
                ", SUM({0}_n) AS {0}_n, MIN({0}_min) AS {0}_min, "
                "MAX({0}_max) AS {0}_max, SUM({0}_sum) AS {0}_sum",
                m);
        } else {
            // COUNT of a column skips NULLs, so a metric's count can be lower than the row's
            // samples. TOTAL gives 0.0 where SUM would give NULL.
            out += fmt::format(
                ", COUNT({0}) AS {0}_n, MIN({0}) AS {0}_min, MAX({0}) AS {0}_max, "
                "TOTAL({0}) AS {0}_sum",
                m);
        }
    }
    return out;
}

// Integer division rounds each epoch down to its bucket's start: with 300-second buckets, 1000
// becomes 900. The numbered parameters must match the binding order in query_history.
std::string raw_statement() {
    std::string columns;
    for (std::string_view m : SAMPLE_METRICS) columns += fmt::format(", {}", m);
    // The stored local times bound the index range (an hour wider on each side: the local
    // clock may repeat or skip one); the UTC epoch decides.
    return fmt::format(
        "SELECT (e / ?1) * ?1 AS t, COUNT(*) AS samples{0} FROM ("
        "SELECT CAST(strftime('%s', timestamp, 'utc') AS INTEGER) AS e{1} FROM monitor_data "
        "WHERE device_id = ?2 AND timestamp BETWEEN ?3 AND ?4) "
        "WHERE e BETWEEN ?5 AND ?6 GROUP BY t ORDER BY t",
        aggregate_columns(false), columns);
}

std::string rollup_statement(std::string_view table) {
    return fmt::format(
        "SELECT (bucket / ?1) * ?1 AS t, SUM(n) AS samples{} FROM {} "
        "WHERE device_id = ?2 AND bucket BETWEEN ?3 AND ?4 GROUP BY t ORDER BY t",
        aggregate_columns(true), table);
}

std::string local_text(std::int64_t epoch) {
    return local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch)));
}

}  // namespace

// Each text is built once, on first use, and lives until the program ends, so the returned
// reference stays valid.
const std::string& statement(Tier tier) {
    static const std::string raw = raw_statement();
    static const std::string minute = rollup_statement(ROLLUP_TABLES[0]);
    static const std::string hour = rollup_statement(ROLLUP_TABLES[1]);
    return tier == Tier::raw ? raw : tier == Tier::minute ? minute : hour;
}

Plan plan_history(std::int64_t from, std::int64_t to, int width, const Horizons& horizons,
                  bool rollups_ready) {
    // Both lower limits of 1 keep the divisions below defined for an empty or reversed range and
    // for a width of zero or less.
    const std::int64_t span = std::max<std::int64_t>(to - from, 1);
    const std::int64_t columns = std::max(width, 1);
    // Rounded up: 3600 seconds over 1000 columns is 4 per column.
    const std::int64_t target = (span + columns - 1) / columns;  // seconds per column

    Tier tier = Tier::raw;
    // Without complete roll-ups the raw samples are used whatever the width or the horizons.
    if (rollups_ready) {
        tier = target >= rollups::HOUR     ? Tier::hour
               : target >= rollups::MINUTE ? Tier::minute
                                           : Tier::raw;
        // A finer source that no longer reaches back to `from` gives way to a coarser one.
        if (tier == Tier::raw && horizons.raw && from < *horizons.raw) tier = Tier::minute;
        // Checked after the raw case, so a range just moved to minutes can move on to hours.
        if (tier == Tier::minute && horizons.minute && from < *horizons.minute) tier = Tier::hour;
    }
    const std::int64_t unit = unit_of(tier);
    // With a unit of 60, a target of 150 gives 120 and a target of 20 is raised to 60. Rounding
    // down keeps the buckets aligned with stored rows.
    std::int64_t bucket = std::max(unit, target / unit * unit);
    // A range meets at most span / bucket + 1 buckets.
    while (span / bucket + 1 > 2 * columns) bucket += unit;
    return {tier, bucket};
}

Series query_history(DatabaseManager& db, std::int64_t device_id, std::int64_t from,
                     std::int64_t to, const Plan& plan) {
    Series series;
    series.plan = plan;
    // A zero divisor would make SQLite return NULL for every t.
    const long long b = std::max<std::int64_t>(plan.bucket_seconds, 1);
    std::optional<Rows> rows;
    if (plan.tier == Tier::raw) {
        rows = db.try_query(statement(Tier::raw),
                            {b, static_cast<long long>(device_id), local_text(from - rollups::HOUR),
                             local_text(to + rollups::HOUR), static_cast<long long>(from),
                             static_cast<long long>(to)});
    } else {
        // Roll-up rows are keyed by bucket start, so the lower bound is aligned to the tier's
        // unit, not the plan's bucket; a plain `from` would miss the row it falls inside.
        const std::int64_t unit = unit_of(plan.tier);
        rows = db.try_query(
            statement(plan.tier),
            {b, static_cast<long long>(device_id),
             static_cast<long long>(rollups::bucket_of(from, unit)), static_cast<long long>(to)});
    }
    // A failed query is flagged, which keeps it distinct from a range that has no samples.
    if (!rows) {
        series.failed = true;
        return series;
    }
    series.points.reserve(rows->size());
    for (const Row& row : *rows) {
        Point& point = series.points.emplace_back();
        point.time = row.get_int("t");
        point.samples = row.get_int("samples");
        for (std::size_t i = 0; i < SAMPLE_METRICS.size(); ++i) {
            const std::string m(SAMPLE_METRICS[i]);
            std::int64_t n = row.get_int(m + "_n");
            // A metric without values in this bucket stays unset, which also avoids dividing by
            // zero for the mean.
            if (n <= 0) continue;
            point.metrics[i] = MetricPoint{n, row.get_real(m + "_min"), row.get_real(m + "_max"),
                                           row.get_real(m + "_sum") / static_cast<double>(n)};
        }
    }
    return series;
}

Series query_history(DatabaseManager& db, std::int64_t device_id, std::int64_t from,
                     std::int64_t to, int width) {
    const retention::Settings settings = retention::read_settings(db);
    const std::int64_t now = retention::now_epoch();
    // A day later than the purges' cut-offs: those compare dates, and a local date begins up
    // to a day away from the UTC one.
    Horizons horizons{retention::cutoff_epoch(now, settings.sample_days) + 86400,
                      retention::cutoff_epoch(now, settings.minute_days) + 86400};
    // Any other answer than zero makes the plan stay on raw samples.
    bool ready = rollups::pending_ids(db) == 0;
    return query_history(db, device_id, from, to, plan_history(from, to, width, horizons, ready));
}

}  // namespace nimbrel::history_queries
