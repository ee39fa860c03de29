/*
 * Checks init_database on a new file, on one that has only part of the tables, and on one where a
 * table cannot be created. The results are read in two ways: from the captured console lines,
 * which ok_lines narrows to the successes, and from the database itself. One test ties
 * METRIC_COLUMNS to the real columns of monitor_data, and another fixes the defaults and the
 * numbering of devices.
 */
#include "database/init_db.hpp"

#include <gtest/gtest.h>

#include "database/db_manager.hpp"
#include "database/metric_columns.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

class InitDatabaseTest : public testing::TempBaseTest {
protected:
    // Keeps the order of printing, so comparing with a full list also checks the order in which
    // the tables are made.
    std::vector<std::string> ok_lines(const console::Capture& out) {
        std::vector<std::string> ok;
        for (const auto& line : out.lines()) {
            if (line.starts_with("  [OK]")) ok.push_back(line);
        }
        return ok;
    }
};

TEST_F(InitDatabaseTest, NewFileGetsSevenEmptyTablesAndTheIndexes) {
    console::Capture out;
    ASSERT_TRUE(init_database());
    EXPECT_EQ(ok_lines(out), (std::vector<std::string>{
                                 "  [OK] 设备资产表 devices 初始化成功",
                                 "  [OK] 监控数据表 monitor_data 初始化成功",
                                 "  [OK] 故障记录表 fault_records 初始化成功",
                                 "  [OK] 自愈日志表 heal_logs 初始化成功",
                                 "  [OK] 告警规则表 alarm_rules 初始化成功",
                                 "  [OK] 操作日志表 operation_logs 初始化成功",
                                 "  [OK] 系统配置表 system_config 初始化成功"}));
    EXPECT_TRUE(out.contains("✅ 数据库表结构初始化完成！"));
    for (auto table : TABLE_NAMES) EXPECT_EQ(get_db().get_table_count(table), 0) << table;
    // The name filter leaves out the indexes SQLite makes itself, whose names start with
    // sqlite_autoindex_.
    auto indexes = get_db().query(
        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='monitor_data' "
        "AND name LIKE 'idx_%' ORDER BY name");
    ASSERT_EQ(indexes.size(), 2u);
}

// The one list of metric columns that statements, roll-ups and sources are made from is the
// table's own, in its order, between device_id and timestamp.
TEST_F(InitDatabaseTest, TheMetricColumnsAreMonitorDatasOwn) {
    console::Capture quiet;
    ASSERT_TRUE(init_database());
    std::vector<std::string> columns;
    for (const Row& row : get_db().query("SELECT name FROM pragma_table_info('monitor_data')")) {
        columns.push_back(row.get_text("name"));
    }
    std::vector<std::string> expected{"id", "device_id"};
    for (std::string_view metric : METRIC_COLUMNS) expected.emplace_back(metric);
    expected.emplace_back("timestamp");
    EXPECT_EQ(columns, expected);
}

TEST_F(InitDatabaseTest, PartialDatabaseGetsMissingTablesAndKeepsRows) {
    {
        console::Capture quiet;
        get_db().execute(CREATE_DEVICES_TABLE);
        get_db().execute("INSERT INTO devices (name, device_type) VALUES ('old', '服务器')");
    }
    console::Capture out;
    ASSERT_TRUE(init_database());
    // The table that was already there gets its line too: 7, not 6.
    EXPECT_EQ(ok_lines(out).size(), 7u);
    EXPECT_EQ(get_db().get_table_count("devices"), 1);
    ASSERT_TRUE(init_database());  // a complete database: nothing touched
    EXPECT_EQ(get_db().get_table_count("devices"), 1);
}

TEST_F(InitDatabaseTest, DefaultsAndIdsThatNeverComeBack) {
    create_schema();
    DatabaseManager& db = get_db();
    // The two times bracket both inserts. The checks below allow equality because all of them can
    // fall within one second, and a default in UTC would miss the bracket wherever local time
    // differs from it.
    std::string before = local_time::now_text();
    db.execute("INSERT INTO devices (name, device_type) VALUES ('a', '服务器')");
    db.execute("INSERT INTO devices (name, device_type) VALUES ('b', '服务器')");
    std::string after = local_time::now_text();
    auto row = db.query_one("SELECT * FROM devices WHERE name = 'a'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_text("status"), "在线");
    EXPECT_EQ(row->get_int("health_score"), 100);
    EXPECT_GE(row->get_text("created_at"), before);
    EXPECT_LE(row->get_text("updated_at"), after);

    db.execute("DELETE FROM devices");
    db.execute("INSERT INTO devices (name, device_type) VALUES ('c', '服务器')");
    // Ids 1 and 2 were used and deleted. A plain rowid table would start at 1 again once empty;
    // the expected 3 needs the highest id ever used to be remembered, as AUTOINCREMENT does.
    EXPECT_EQ(db.query_one("SELECT id FROM devices")->get_int("id"), 3);
}

TEST_F(InitDatabaseTest, FailingTableStopsWithFailLine) {
    {
        console::Capture quiet;
        // A view named like a table blocks its creation.
        get_db().execute("CREATE VIEW heal_logs AS SELECT 1 AS x");
    }
    console::Capture out;
    EXPECT_FALSE(init_database());
    EXPECT_TRUE(out.contains("  [FAIL] 自愈日志表 heal_logs 初始化失败（表未创建）"));
    // alarm_rules comes after heal_logs in the order of creation, so its missing line shows that
    // the run stopped at the failure.
    EXPECT_FALSE(out.contains("alarm_rules 初始化成功"));
}

}  // namespace
}  // namespace nimbrel
