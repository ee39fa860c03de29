// The queries behind the monitor page: their plans on the samples table; the storage cost the
// settings page estimates the growth from.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config.hpp"
#include "core/queries/monitor_queries.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

class MonitorQueryPlanTest : public testing::TempBaseTest {};

// Every device's latest sample must be a seek in the device index, never a scan of the
// samples (which grow by hundreds of thousands of rows a day).
TEST_F(MonitorQueryPlanTest, LatestSamplesSeekTheDeviceIndex) {
    create_schema();
    for (const char* type : {"全部", "服务器"}) {
        SCOPED_TRACE(type);
        Params params(DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end());
        params.push_back(std::string(type) == "全部" ? Value() : Value(type));
        Rows plan = get_db().query(
            "EXPLAIN QUERY PLAN " + std::string(monitor_queries::LATEST_SAMPLES_SQL), params);
        ASSERT_FALSE(plan.empty());
        std::string text;
        for (const Row& step : plan) text += step.get_text("detail") + "\n";
        EXPECT_EQ(text.find("SCAN m"), std::string::npos) << text;
        EXPECT_EQ(text.find("SCAN monitor_data"), std::string::npos) << text;
        EXPECT_NE(text.find("SEARCH m USING INTEGER PRIMARY KEY"), std::string::npos) << text;
        EXPECT_NE(text.find("USING COVERING INDEX idx_monitor_data_device (device_id=?)"),
                  std::string::npos)
            << text;
    }
}

// The cost of a sample is its own rows' and index entries' (and roll-ups'), whatever else the
// file holds and however many samples there are: a few more samples never change it tenfold,
// and a long operation log is not counted as theirs.
TEST_F(MonitorQueryPlanTest, TheCostOfASampleIsContinuousAndLeavesOtherTablesOut) {
    create_schema();
    // An operation log several times the samples' size.
    ASSERT_TRUE(get_db().transaction([](Transaction& tx) {
        const std::string content(900, 'x');
        for (int i = 0; i < 40'000; ++i) {
            tx.execute(
                "INSERT INTO operation_logs (operation_type, operation_content) "
                "VALUES ('配置', ?)",
                {content});
        }
    }));
    std::int64_t stored = 0;
    auto fill_to = [&stored](std::int64_t samples) {
        ASSERT_TRUE(get_db().transaction([&](Transaction& tx) {
            for (; stored < samples; ++stored) {
                tx.execute(
                    "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, "
                    "disk_usage, network_latency, power_voltage, room_temp, "
                    "room_humidity, timestamp) VALUES (?, 45.5, 60.25, 50.75, 12.5, "
                    "220.5, 24.5, 55.25, '2026-01-01 00:00:00')",
                    {static_cast<long long>(stored % 100 + 1)});
            }
        }));
    };
    std::optional<double> first;
    for (std::int64_t samples : {1'000, 195'000, 200'000, 200'001, 205'000, 260'000}) {
        SCOPED_TRACE(samples);
        fill_to(samples);
        std::optional<monitor_queries::StorageCost> cost = monitor_queries::query_storage_cost();
        ASSERT_TRUE(cost);
        std::optional<double> per_sample = monitor_queries::bytes_per_sample(*cost, samples, 5.0);
        ASSERT_TRUE(per_sample);
        // A row of eight numbers and a time, and two index entries: some tens of bytes each.
        EXPECT_GT(*per_sample, 40.0);
        EXPECT_LT(*per_sample, 250.0);
        if (!first) first = per_sample;
        EXPECT_LT(std::abs(*per_sample - *first) / *first, 0.15) << *per_sample << " " << *first;
    }
}

}  // namespace
}  // namespace nimbrel
