// A device's metrics over a time range, for a chart `width` pixel columns wide: from the
// coarsest source that still gives about one point per column (at least half a point), and
// never more than two points per column — raw samples grouped per bucket in SQL for short
// ranges, the minute roll-ups, the hour roll-ups (core/history/rollups.hpp). The newest minutes, which
// the collection holds in memory before it writes their roll-ups, come from the raw samples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::history_queries {

enum class Tier { raw, minute, hour };

// Where a range is read from and how wide its points are.
struct Plan {
    Tier tier = Tier::raw;
    std::int64_t bucket_seconds = 1;  // a multiple of the tier's own width
};

// The oldest time each finer source still holds (UTC epoch seconds; nothing: all of it). A
// range that starts before a source's horizon is read from a coarser one.
struct Horizons {
    std::optional<std::int64_t> raw;
    std::optional<std::int64_t> minute;
};

// The plan for [from, to] (UTC epoch seconds, from ≤ to) on `width` columns (at least 1):
// buckets about (to − from) / width wide, of the coarsest tier whose unit is at most twice
// that and whose data reach back to `from`; at most 2 × width buckets meet the range. `rollups_ready`: false while
// the roll-ups still miss samples (the fill is under way), which keeps every range on raw.
Plan plan_history(std::int64_t from, std::int64_t to, int width, const Horizons& horizons = {},
                  bool rollups_ready = true);

// The statement that reads `tier`: ?1 the bucket width, ?2 the device, then the range (raw:
// ?3, ?4 local-time texts bounding the index range, ?5, ?6 UTC seconds; roll-ups: ?3, ?4 UTC
// seconds of the buckets). Each is a range seek on its device (tests check the plan).
const std::string& statement(Tier tier);

// One metric over one point's bucket; nothing when it had no value there.
struct MetricPoint {
    std::int64_t n = 0;
    double min = 0.0;
    double max = 0.0;
    double avg = 0.0;
};

// One bucket with samples (a bucket without any is not listed: it is a gap).
struct Point {
    std::int64_t time = 0;  // the bucket's start, UTC epoch seconds
    std::int64_t samples = 0;
    std::array<std::optional<MetricPoint>, 7> metrics{};  // monitor_data column order
};

struct Series {
    Plan plan;
    std::vector<Point> points;  // by time
    bool failed = false;        // the query failed (the console says why)
};

// The points of `device_id` over [from, to] by `plan`. Any thread.
Series query_history(DatabaseManager& db, std::int64_t device_id, std::int64_t from,
                     std::int64_t to, const Plan& plan);

// The same, planned with the stored retention settings as horizons (relative to now) and the
// state of the fill.
Series query_history(DatabaseManager& db, std::int64_t device_id, std::int64_t from,
                     std::int64_t to, int width);

}  // namespace nimbrel::history_queries
