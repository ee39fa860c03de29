#include "core/history/history_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "core/history/retention.hpp"
#include "core/history/rollups.hpp"
#include "database/db_manager.hpp"
#include "database/metric_columns.hpp"
#include "database/migrations.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::history_queries {
namespace {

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
    for (std::string_view m : METRIC_COLUMNS) {
        if (from_rollups) {
            out += fmt::format(
                ", SUM({0}_n) AS {0}_n, MIN({0}_min) AS {0}_min, "
                "MAX({0}_max) AS {0}_max, SUM({0}_sum) AS {0}_sum",
                m);
        } else {
            out += fmt::format(
                ", COUNT({0}) AS {0}_n, MIN({0}) AS {0}_min, MAX({0}) AS {0}_max, "
                "TOTAL({0}) AS {0}_sum",
                m);
        }
    }
    return out;
}

std::string raw_statement() {
    std::string columns;
    for (std::string_view m : METRIC_COLUMNS) columns += fmt::format(", {}", m);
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

// The points of a statement's rows, by time.
std::vector<Point> read_points(const Rows& rows) {
    std::vector<Point> points;
    points.reserve(rows.size());
    for (const Row& row : rows) {
        Point& point = points.emplace_back();
        point.time = row.get_int("t");
        point.samples = row.get_int("samples");
        for (std::size_t i = 0; i < METRIC_COLUMNS.size(); ++i) {
            const std::string m(METRIC_COLUMNS[i]);
            std::int64_t n = row.get_int(m + "_n");
            if (n <= 0) continue;
            point.metrics[i] = MetricPoint{n, row.get_real(m + "_min"), row.get_real(m + "_max"),
                                           row.get_real(m + "_sum") / static_cast<double>(n)};
        }
    }
    return points;
}

// Two runs of points by time as one; a bucket in both holds the samples of both.
std::vector<Point> merge_points(std::vector<Point> a, std::vector<Point> b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::vector<Point> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].time < b[j].time)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].time < a[i].time) {
            out.push_back(b[j++]);
        } else {
            Point& p = out.emplace_back(a[i++]);
            const Point& q = b[j++];
            p.samples += q.samples;
            for (std::size_t m = 0; m < p.metrics.size(); ++m) {
                if (!q.metrics[m]) continue;
                if (!p.metrics[m]) {
                    p.metrics[m] = q.metrics[m];
                    continue;
                }
                MetricPoint& x = *p.metrics[m];
                const MetricPoint& y = *q.metrics[m];
                const double n = static_cast<double>(x.n + y.n);
                x.avg = x.avg * (static_cast<double>(x.n) / n) + y.avg * (static_cast<double>(y.n) / n);
                x.min = std::min(x.min, y.min);
                x.max = std::max(x.max, y.max);
                x.n += y.n;
            }
        }
    }
    return out;
}

}  // namespace

const std::string& statement(Tier tier) {
    static const std::string raw = raw_statement();
    static const std::string minute = rollup_statement(ROLLUP_TABLES[0]);
    static const std::string hour = rollup_statement(ROLLUP_TABLES[1]);
    return tier == Tier::raw ? raw : tier == Tier::minute ? minute : hour;
}

Plan plan_history(std::int64_t from, std::int64_t to, int width, const Horizons& horizons,
                  bool rollups_ready) {
    const std::int64_t span = std::max<std::int64_t>(to - from, 1);
    const std::int64_t columns = std::max(width, 1);
    const std::int64_t target = (span + columns - 1) / columns;  // seconds per column

    // The coarsest tier whose buckets still give at least half a point per column.
    Tier tier = Tier::raw;
    if (rollups_ready) {
        tier = 2 * target >= rollups::HOUR     ? Tier::hour
               : 2 * target >= rollups::MINUTE ? Tier::minute
                                               : Tier::raw;
        // A finer source that no longer reaches back to `from` gives way to a coarser one.
        if (tier == Tier::raw && horizons.raw && from < *horizons.raw) tier = Tier::minute;
        if (tier == Tier::minute && horizons.minute && from < *horizons.minute) tier = Tier::hour;
    }
    const std::int64_t unit = unit_of(tier);
    std::int64_t bucket = std::max(unit, target / unit * unit);
    // A range meets at most span / bucket + 1 buckets.
    while (span / bucket + 1 > 2 * columns) bucket += unit;
    return {tier, bucket};
}

Series query_history(DatabaseManager& db, std::int64_t device_id, std::int64_t from,
                     std::int64_t to, const Plan& plan) {
    Series series;
    series.plan = plan;
    const long long b = std::max<std::int64_t>(plan.bucket_seconds, 1);
    const long long device = static_cast<long long>(device_id);
    auto read_raw = [&](std::int64_t first, std::int64_t last) {
        return db.try_query(statement(Tier::raw),
                            {b, device, local_text(first - rollups::HOUR),
                             local_text(last + rollups::HOUR), static_cast<long long>(first),
                             static_cast<long long>(last)});
    };
    if (plan.tier == Tier::raw) {
        std::optional<Rows> rows = read_raw(from, to);
        series.failed = !rows;
        if (rows) series.points = read_points(*rows);
        return series;
    }
    // The newest samples are not in the roll-ups yet: from the tier's frontier on, the points
    // come from the samples themselves (a bucket across it from both).
    std::optional<rollups::Frontier> frontier = rollups::frontier(db);
    if (!frontier) {
        series.failed = true;
        return series;
    }
    const std::int64_t unit = unit_of(plan.tier);
    const std::int64_t first_bucket = rollups::bucket_of(from, unit);
    const std::int64_t held_from =
        (plan.tier == Tier::minute ? frontier->minute : frontier->hour)
            .value_or(std::numeric_limits<std::int64_t>::max());
    if (first_bucket < held_from) {
        std::optional<Rows> rows = db.try_query(
            statement(plan.tier), {b, device, static_cast<long long>(first_bucket),
                                   static_cast<long long>(std::min(to, held_from - 1))});
        if (!rows) {
            series.failed = true;
            return series;
        }
        series.points = read_points(*rows);
    }
    if (held_from <= to) {
        std::optional<Rows> rows = read_raw(std::max(from, held_from), to);
        if (!rows) {
            series.failed = true;
            return series;
        }
        series.points = merge_points(std::move(series.points), read_points(*rows));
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
    bool ready = rollups::pending_ids(db) == 0;
    return query_history(db, device_id, from, to, plan_history(from, to, width, horizons, ready));
}

}  // namespace nimbrel::history_queries
