/*
 * Checks what init_demo_data writes, by reading the tables back with SQL and by the lines it
 * prints. It looks at row counts, at sample values against DEFAULT_THRESHOLDS, at the spacing of
 * samples and at how a fault's state fits its times. Later tests change the generated data by hand
 * and call init_demo_data again, to tell apart skipping, forced regeneration and a run on a
 * database whose devices are gone. The ids they expect rest on a database that starts at 1 and
 * does not give a deleted device's id out again.
 */
#include "database/init_data.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

class DemoDataTest : public testing::TempBaseTest {};

TEST_F(DemoDataTest, NewDatabaseGetsTheWholeSetAndTheSummary) {
    create_schema();
    // Starts after the schema is made, so the captured lines are those of init_demo_data alone.
    console::Capture out;
    ASSERT_TRUE(init_demo_data());
    DatabaseManager& db = get_db();
    EXPECT_EQ(db.get_table_count("devices"), 30);
    EXPECT_EQ(db.get_table_count("monitor_data"), 1500);
    EXPECT_EQ(db.get_table_count("fault_records"), 10);
    EXPECT_EQ(db.get_table_count("heal_logs"), 5);
    EXPECT_EQ(db.get_table_count("alarm_rules"), 6);
    EXPECT_EQ(db.get_table_count("system_config"), 5);
    EXPECT_EQ(db.get_table_count("operation_logs"), 10);
    EXPECT_TRUE(out.contains("  ✅ 已生成 30 台设备，设备ID: 1-30"));
    EXPECT_TRUE(out.contains("   - 设备数量:        30 台"));
    EXPECT_TRUE(out.contains("   - 监控数据记录:    1500 条"));
    EXPECT_TRUE(out.contains("   - 系统配置项:      5 项"));

    // Types in their fixed numbers, names in their pattern.
    auto by_type = db.query("SELECT device_type, COUNT(*) AS n FROM devices GROUP BY device_type");
    std::map<std::string, std::int64_t> counts;
    for (const Row& r : by_type) counts[r.get_text("device_type")] = r.get_int("n");
    // operator[] gives 0 for a type that is absent, so a missing type fails the comparison instead
    // of throwing.
    EXPECT_EQ(counts["服务器"], 10);
    EXPECT_EQ(counts["防火墙"], 2);
    // substr counts bytes: three characters of three bytes each in UTF-8 plus the hyphen make 10.
    EXPECT_EQ(db.query_one("SELECT name FROM devices WHERE id = 1")->get_text("name").substr(0, 10),
              "服务器-");
}

TEST_F(DemoDataTest, SamplesAreEitherAllInBandOrAllOutOfBand) {
    create_demo_data();
    Rows samples = get_db().query("SELECT * FROM monitor_data");
    int abnormal = 0;
    for (const Row& s : samples) {
        int out_of_band = 0;
        for (const Threshold& t : DEFAULT_THRESHOLDS) {
            double v = s.get_real(t.key);
            // Adds 1 for a metric outside its band. A value equal to a bound is inside.
            out_of_band += (v < t.min || v > t.max);
        }
        // A mixed sample, say 3 metrics out and 4 in, fails here.
        ASSERT_TRUE(out_of_band == 0 || out_of_band == 7) << "sample " << s.get_int("id");
        abnormal += out_of_band == 7;
    }
    // The bounds leave room for chance. With independent draws the standard deviation would be
    // about 12.6, so 100 and 270 both lie more than six of them from 180.
    EXPECT_GT(abnormal, 100);  // 12 % of 1500 is 180
    EXPECT_LT(abnormal, 270);
}

TEST_F(DemoDataTest, FiftySamplesPerDeviceThreeHoursTwentyTwoApart) {
    create_demo_data();
    Rows samples = get_db().query(
        "SELECT timestamp FROM monitor_data WHERE device_id = 7 ORDER BY id");
    // 30 devices with 50 samples each make the 1500 rows of the first test. Stopping here also
    // keeps front(), back() and samples[1] below from reaching into a list that is too short.
    ASSERT_EQ(samples.size(), 50u);
    auto first = local_time::parse(samples.front().get_text("timestamp"));
    auto second = local_time::parse(samples[1].get_text("timestamp"));
    auto last = local_time::parse(samples.back().get_text("timestamp"));
    ASSERT_TRUE(first && second && last);
    // 12096 s is 3 h 21 min 36 s, a fiftieth of seven days (604800 s). Fifty samples have 49 gaps,
    // so the last one lies one step short of a week after the first.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*second - *first).count(), 12096);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*last - *first).count(),
              49 * 12096);
}

TEST_F(DemoDataTest, FaultStatesAndResolutionTimesAgree) {
    create_demo_data();
    for (const Row& r : get_db().query("SELECT status, created_at, resolved_at FROM fault_records")) {
        std::string status = r.get_text("status");
        bool closed = status == "已处理" || status == "已忽略";
        EXPECT_EQ(r["resolved_at"].is_null(), !closed) << status;
        if (closed) {
            // Compares text; that orders times correctly because the format is zero-padded and
            // runs from year to second.
            EXPECT_GT(r.get_text("resolved_at"), r.get_text("created_at"));
        }
    }
    auto heal = get_db().query("SELECT fault_id FROM heal_logs ORDER BY id");
    ASSERT_EQ(heal.size(), 5u);
    for (std::size_t k = 0; k < heal.size(); ++k) {
        EXPECT_EQ(heal[k].get_int("fault_id"), static_cast<std::int64_t>(k + 1));
    }
}

TEST_F(DemoDataTest, SecondRunSkipsAndForceRegeneratesWithNewIds) {
    create_demo_data();
    {
        console::Capture out;
        ASSERT_TRUE(init_demo_data(false));
        EXPECT_TRUE(out.contains("⚠️  检测到数据库中已有 30 台设备数据，跳过演示数据生成。"));
        EXPECT_EQ(get_db().get_table_count("monitor_data"), 1500);
    }
    get_db().execute("UPDATE system_config SET config_value = '9' WHERE config_key = 'collect_interval'");
    console::Capture out;
    ASSERT_TRUE(init_demo_data(true));
    EXPECT_TRUE(out.contains("[警告] 强制模式：清空所有现有数据..."));
    // The old devices had ids 1 to 30. Clearing the table does not reset the numbering, so the new
    // ones start at 31.
    EXPECT_TRUE(out.contains("  ✅ 已生成 30 台设备，设备ID: 31-60"));
    EXPECT_EQ(get_db().get_table_count("devices"), 30);
    EXPECT_EQ(get_db().get_table_count("alarm_rules"), 6);
    // A sample left over from the old devices would bring the minimum down to 30 or less.
    EXPECT_EQ(get_db().query_one("SELECT MIN(device_id) AS m FROM monitor_data")->get_int("m"), 31);
}

TEST_F(DemoDataTest, AfterAllDevicesAreDeletedRulesDoubleAndSettingsStay) {
    create_demo_data();
    get_db().execute("DELETE FROM devices");
    get_db().execute("UPDATE system_config SET config_value = '9' WHERE config_key = 'collect_interval'");
    console::Capture quiet;
    ASSERT_TRUE(init_demo_data(false));
    // Without force nothing is cleared first: the 6 rules already there stay and 6 more are added.
    // The setting below keeps the operator's 9, so an existing key is not overwritten.
    EXPECT_EQ(get_db().get_table_count("alarm_rules"), 12);
    EXPECT_EQ(get_db().query_one("SELECT config_value FROM system_config WHERE config_key = "
                                 "'collect_interval'")->get_text("config_value"), "9");
    EXPECT_EQ(get_db().query_one("SELECT MIN(id) AS m FROM devices")->get_int("m"), 31);
}

}  // namespace
}  // namespace nimbrel
