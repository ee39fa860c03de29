// A device's history for a chart: the plan keeps to at most two points per pixel column and
// reads the coarsest source that still gives one; raw samples, minute and hour roll-ups give
// the same points for the same buckets, and a bucket without samples is a gap.
#include "core/history/history_queries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/history/rollups.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using history_queries::Plan;
using history_queries::Tier;

TEST(HistoryPlanTest, PicksTheCoarsestTierAndNeverMoreThanTwoPointsPerColumn) {
    const std::int64_t from = 1780000000 + 13;
    struct Case {
        std::int64_t span;
        int width;
        Tier tier;
    };
    const std::int64_t hour = 3600, day = 86400;
    const Case cases[] = {
        {hour, 1000, Tier::raw},
        {6 * hour, 1000, Tier::raw},
        {24 * hour, 1000, Tier::minute},
        {7 * day, 1000, Tier::minute},
        {30 * day, 1000, Tier::hour},  // 720 points: still about one a column
        {365 * day, 1000, Tier::hour},
        {hour, 1, Tier::hour},
        {60, 1920, Tier::raw},
        {30 * day, 300, Tier::hour},
        {30 * day, 1920, Tier::minute},
        {1, 1, Tier::raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("span {} width {}", c.span, c.width));
        Plan plan = history_queries::plan_history(from, from + c.span, c.width);
        EXPECT_EQ(plan.tier, c.tier);
        const std::int64_t unit = plan.tier == Tier::raw      ? 1
                                  : plan.tier == Tier::minute ? 60
                                                              : 3600;
        EXPECT_EQ(plan.bucket_seconds % unit, 0);
        std::int64_t met =
            rollups::bucket_of(from + c.span, plan.bucket_seconds) / plan.bucket_seconds -
            rollups::bucket_of(from, plan.bucket_seconds) / plan.bucket_seconds + 1;
        EXPECT_LE(met, 2 * c.width);
        // About one point per column: never needlessly coarse.
        EXPECT_LE(plan.bucket_seconds, std::max<std::int64_t>(unit, c.span / c.width + 1));
    }
    // A finer source that no longer reaches back gives way; so do roll-ups not yet filled.
    history_queries::Horizons horizons{from + 10, from + 10};
    EXPECT_EQ(history_queries::plan_history(from, from + hour, 1000, horizons).tier, Tier::hour);
    EXPECT_EQ(history_queries::plan_history(from, from + hour, 1000, {from + 10, {}}).tier,
              Tier::minute);
    EXPECT_EQ(history_queries::plan_history(from, from + 365 * day, 1000, {}, false).tier,
              Tier::raw);
}

class HistoryQueriesTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
        get_db().execute("INSERT INTO devices (name, device_type) VALUES ('设备-1', '服务器')");
    }
};

// Each tier's statement seeks its device's range; none scans a table.
TEST_F(HistoryQueriesTest, EveryTierSeeksTheDevicesRange) {
    for (Tier tier : {Tier::raw, Tier::minute, Tier::hour}) {
        Params params{60LL, 1LL};
        if (tier == Tier::raw) {
            params.insert(params.end(), {"2026-01-01 00:00:00", "2026-01-02 00:00:00", 0LL, 1LL});
        } else {
            params.insert(params.end(), {0LL, 1LL});
        }
        Rows plan =
            get_db().query("EXPLAIN QUERY PLAN " + history_queries::statement(tier), params);
        std::string text;
        for (const Row& step : plan) text += step.get_text("detail") + "\n";
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("SCAN monitor_data"), std::string::npos);
        EXPECT_EQ(text.find("SCAN rollup_"), std::string::npos);
        EXPECT_NE(
            text.find(
                tier == Tier::raw
                    ? "USING INDEX idx_monitor_data_device_time (device_id=? AND timestamp>? AND timestamp<?)"
                    : "USING PRIMARY KEY (device_id=? AND bucket>? AND bucket<?)"),
            std::string::npos);
    }
}

// Three hours of samples with a gap of 40 minutes, in a zone half an hour off UTC, and then
// 25 minutes the collection still partly holds in memory; every tier gives the same points for
// the buckets it can give.
TEST_F(HistoryQueriesTest, RawMinuteAndHourGiveTheSamePointsAndGapsStayGaps) {
    // The zone for this test only, also when an assertion ends it early.
    struct Zone {
        std::optional<std::string> saved;
        Zone() {
            if (const char* old = std::getenv("TZ")) saved = old;
            setenv("TZ", "Asia/Kolkata", 1);
            tzset();
        }
        ~Zone() {
            if (saved) {
                setenv("TZ", saved->c_str(), 1);
            } else {
                unsetenv("TZ");
            }
            tzset();
        }
    } zone;
    const std::int64_t start = 1780002000;  // a whole hour UTC
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(0.0, 100.0);
    std::uniform_int_distribution<int> percent(0, 99);
    auto store = [&](MonitorEngine& engine, std::int64_t first, std::int64_t end) {
        for (std::int64_t t = first; t < end; t += 5) {
            if (t >= start + 3600 + 600 && t < start + 3600 + 3000) continue;  // the gap
            Sample s;
            s.device_id = 1;
            for (auto& v : s.values) {
                if (percent(rng) >= 20) v = std::round(value(rng) * 100) / 100;
            }
            engine._store_cycle(t, {s});
        }
    };
    console::Capture quiet;
    {
        MonitorEngine engine(5.0);
        store(engine, start, start + 3 * 3600);
    }
    MonitorEngine next_run(5.0);
    next_run.prepare_rollups();
    rollups::Fill fill;
    while (fill.step(get_db(), 500)) {
    }
    const std::int64_t end = start + 3 * 3600 + 25 * 60;
    store(next_run, start + 3 * 3600, end);
    std::optional<rollups::Frontier> frontier = rollups::frontier(get_db());
    ASSERT_TRUE(frontier && frontier->minute && frontier->hour);
    EXPECT_EQ(*frontier->minute, start + 3 * 3600 + 20 * 60);  // the block held
    EXPECT_EQ(*frontier->hour, start + 3 * 3600);              // an hour not over
    const std::int64_t from = start - 100, to = end + 100;
    struct Compare {
        std::int64_t bucket;
        std::vector<Tier> tiers;
    };
    for (const Compare& c :
         {Compare{60, {Tier::raw, Tier::minute}}, Compare{300, {Tier::raw, Tier::minute}},
          Compare{3600, {Tier::raw, Tier::minute, Tier::hour}}}) {
        SCOPED_TRACE(c.bucket);
        std::vector<history_queries::Series> series;
        for (Tier tier : c.tiers) {
            series.push_back(
                history_queries::query_history(get_db(), 1, from, to, {tier, c.bucket}));
            ASSERT_FALSE(series.back().failed);
        }
        const auto& raw = series.front().points;
        ASSERT_FALSE(raw.empty());
        for (std::size_t s = 1; s < series.size(); ++s) {
            const auto& other = series[s].points;
            ASSERT_EQ(other.size(), raw.size());
            for (std::size_t p = 0; p < raw.size(); ++p) {
                EXPECT_EQ(other[p].time, raw[p].time);
                EXPECT_EQ(other[p].samples, raw[p].samples);
                for (std::size_t m = 0; m < 7; ++m) {
                    ASSERT_EQ(other[p].metrics[m].has_value(), raw[p].metrics[m].has_value());
                    if (!raw[p].metrics[m]) continue;
                    EXPECT_EQ(other[p].metrics[m]->n, raw[p].metrics[m]->n);
                    EXPECT_EQ(other[p].metrics[m]->min, raw[p].metrics[m]->min);
                    EXPECT_EQ(other[p].metrics[m]->max, raw[p].metrics[m]->max);
                    EXPECT_NEAR(other[p].metrics[m]->avg, raw[p].metrics[m]->avg, 1e-9);
                }
            }
        }
        // Buckets on a whole multiple of their width, and none inside the gap.
        for (const auto& point : raw) {
            EXPECT_EQ(point.time % c.bucket, 0);
            EXPECT_FALSE(point.time >= start + 3600 + 600 &&
                         point.time + c.bucket <= start + 3600 + 3000)
                << point.time;
        }
        if (c.bucket < 3600) {
            EXPECT_LT(raw.size(), static_cast<std::size_t>((to - from) / c.bucket));
        }
    }
}

}  // namespace
}  // namespace nimbrel
