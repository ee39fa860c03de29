// The queries behind the monitor page: their plans on the samples table.
#include <gtest/gtest.h>

#include <string>

#include "config.hpp"
#include "core/monitor_queries.hpp"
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

}  // namespace
}  // namespace nimbrel
