// The counts behind the statistics page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/queries/statistics_queries.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using statistics_queries::GroupCount;

// The base SetUp runs first and the tables are created on top of it, so the helpers can insert
// from a test's first line.
class StatisticsQueriesTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }
    // The score is a Value and not a number, so that a test can pass Value() for a device without
    // one.
    void add_device(const std::string& status, const Value& health) {
        get_db().execute(
            "INSERT INTO devices (name, device_type, status, health_score) "
            "VALUES ('d', '服务器', ?, ?)",
            {status, health});
    }
    // One device id serves for all rows, since the counts group by type alone.
    void add_faults(const std::string& type, int n) {
        for (int i = 0; i < n; ++i) {
            get_db().execute("INSERT INTO fault_records (device_id, fault_type) VALUES (1, ?)",
                             {type});
        }
    }
    void add_heals(const std::string& result, int n) {
        for (int i = 0; i < n; ++i) {
            get_db().execute("INSERT INTO heal_logs (device_id, heal_result) VALUES (1, ?)",
                             {result});
        }
    }
};

// No average is nullopt and not 0, which would read as a real score.
TEST_F(StatisticsQueriesTest, EmptyTablesGiveNoGroupsAndNoAverage) {
    EXPECT_TRUE(statistics_queries::count_devices_by_status().empty());
    EXPECT_TRUE(statistics_queries::count_faults_by_type().empty());
    EXPECT_TRUE(statistics_queries::count_heals_by_result().empty());
    EXPECT_EQ(statistics_queries::average_health_score(), std::nullopt);
}

TEST_F(StatisticsQueriesTest, CountsPerGroup) {
    add_device("在线", 90);
    add_device("在线", 81);
    add_device("退役", 70);
    add_device("告警", Value());  // no score: left out of the average
    std::vector<GroupCount> statuses = statistics_queries::count_devices_by_status();
    // Sorted here so that the test does not depend on the order of the groups. The names compare
    // by their UTF-8 bytes, which puts 告警 before 在线 before 退役.
    std::sort(statuses.begin(), statuses.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(statuses, (std::vector<GroupCount>{{"告警", 1}, {"在线", 2}, {"退役", 1}}));
    // 241 / 3 is about 80.33; counting the device without a score as 0 would give 60.25.
    EXPECT_DOUBLE_EQ(*statistics_queries::average_health_score(), (90 + 81 + 70) / 3.0);

    add_heals("成功", 3);
    add_heals("失败", 1);
    std::vector<GroupCount> heals = statistics_queries::count_heals_by_result();
    std::sort(heals.begin(), heals.end(), [](auto& a, auto& b) { return a.count > b.count; });
    EXPECT_EQ(heals, (std::vector<GroupCount>{{"成功", 3}, {"失败", 1}}));
}

// The order is part of the result here, so nothing is sorted: added as 2, 6, 5, 1, the groups must
// come back as 6, 5, 2, 1.
TEST_F(StatisticsQueriesTest, FaultTypesLargestFirst) {
    add_faults("网络延迟", 2);
    add_faults("CPU过热", 6);
    add_faults("内存不足", 5);
    add_faults("电源异常", 1);
    EXPECT_EQ(statistics_queries::count_faults_by_type(),
              (std::vector<GroupCount>{
                  {"CPU过热", 6}, {"内存不足", 5}, {"网络延迟", 2}, {"电源异常", 1}}));
}

// A caller gets the same values as from empty tables, and no exception.
TEST_F(StatisticsQueriesTest, AFailedReadIsNoData) {
    console::Capture quiet;
    get_db().execute("DROP TABLE fault_records");
    get_db().close();
    EXPECT_TRUE(statistics_queries::count_devices_by_status().empty());
    EXPECT_TRUE(statistics_queries::count_faults_by_type().empty());
    EXPECT_EQ(statistics_queries::average_health_score(), std::nullopt);
}

}  // namespace
}  // namespace nimbrel
