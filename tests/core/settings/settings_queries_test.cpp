// What the settings and log pages read and write: settings, alarm rules, the chunked purge of
// old samples and the checked purge of old operation entries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_fixture.hpp"
#include "core/history/sample_purge.hpp"
#include "core/logger.hpp"
#include "core/settings/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using testing::EngineTest;

class SettingsQueriesTest : public EngineTest {};

TEST_F(SettingsQueriesTest, ConfigRoundTripAndReplace) {
    EXPECT_EQ(settings_queries::read_config("collect_interval"), std::nullopt);
    EXPECT_TRUE(settings_queries::write_config("collect_interval", "0.5", "数据采集间隔（秒）"));
    // The second write must replace the first row; a second row for the key would make the count
    // 2.
    EXPECT_TRUE(settings_queries::write_config("collect_interval", "7", "数据采集间隔（秒）"));
    EXPECT_EQ(settings_queries::read_config("collect_interval"), "7");
    EXPECT_EQ(count("SELECT COUNT(*) FROM system_config"), 1);
}

// Rule b goes in before a, so a list sorted by name would fail the checks below.
TEST_F(SettingsQueriesTest, RulesListedChangedAndMissingRulesReported) {
    get_db().execute(
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES ('b', 'cpu_temp', 10.0, 80.0, '一般', 0), "
        "('a', 'room_temp', NULL, 30.0, '严重', 1)");
    std::optional<Rows> rules = settings_queries::list_alarm_rules();
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);  // enabled or not, by id
    EXPECT_EQ((*rules)[0].get_text("rule_name"), "b");
    // A missing limit stays NULL; read as 0 it would be a real threshold.
    EXPECT_TRUE((*rules)[1]["threshold_min"].is_null());

    std::int64_t id = (*rules)[0].get_int("id");
    EXPECT_TRUE(settings_queries::set_alarm_level(id, "紧急"));
    // The four values are minimum, maximum, level and enabled. The nullopt overwrites the stored
    // 10.0 with NULL, and the level replaces the one set on the line before.
    EXPECT_TRUE(settings_queries::update_alarm_rule(id, {std::nullopt, 95.5, "严重", true}));
    auto row = get_db().query_one("SELECT * FROM alarm_rules WHERE id = ?", {id});
    EXPECT_TRUE((*row)["threshold_min"].is_null());
    EXPECT_EQ(row->get_real("threshold_max"), 95.5);
    EXPECT_EQ(row->get_text("alarm_level"), "严重");
    EXPECT_EQ(row->get_int("is_enabled"), 1);

    // An UPDATE that matches no row is no error in SQL, yet an unknown id must be reported as
    // false.
    EXPECT_FALSE(settings_queries::set_alarm_level(9999, "紧急"));
    EXPECT_FALSE(settings_queries::update_alarm_rule(9999, {1.0, 2.0, "一般", true}));

    console::Capture quiet;
    get_db().execute("DROP TABLE alarm_rules");
    // A failed read is nullopt, so the page can tell it from an empty list of rules.
    EXPECT_EQ(settings_queries::list_alarm_rules(), std::nullopt);
}

// ---- Purge of old samples ------------------------------------------------------------------

class SamplePurgeTest : public EngineTest {
  protected:
    // `count` samples of one device, alternately old and new when `mixed`.
    static void add_samples(int count, bool mixed) {
        // Even positions are old, so 50 mixed samples hold 25 to delete. The years 2000 and 2099
        // lie far from a 30-day limit, whatever day the test runs.
        std::vector<Params> rows;
        for (int i = 0; i < count; ++i) {
            bool old = !mixed || i % 2 == 0;
            rows.push_back({1, old ? "2000-01-01 12:00:00" : "2099-01-01 12:00:00"});
        }
        get_db().execute_many("INSERT INTO monitor_data (device_id, timestamp) VALUES (?, ?)",
                              rows);
    }
};

TEST_F(SamplePurgeTest, DeletesWhatTheOnePassPurgeDeletesInBoundedSteps) {
    // Single ids, a step that does not divide 50, and one larger than the table must all end with
    // the same rows.
    for (int step : {1, 7, 1000}) {
        SCOPED_TRACE(step);
        get_db().execute("DELETE FROM monitor_data");
        add_samples(50, true);

        std::vector<sample_purge::Progress> seen;
        console::Capture output;
        sample_purge::Outcome outcome = sample_purge::purge_old_samples(
            30, nullptr, [&](const sample_purge::Progress& p) { seen.push_back(p); },
            {.ids_per_step = step, .pause_ms = 0});
        EXPECT_EQ(outcome.deleted, 25);
        EXPECT_FALSE(outcome.stopped || outcome.failed);
        EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_data WHERE timestamp LIKE '2099%'"), 25);
        EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_data"), 25);
        // Steps cover ranges of ids, not matching rows, and each reports once. For 50 ids in steps
        // of 7 that is (50 + 6) / 7 = 8 reports, for steps of 1 it is 50, and for 1000 just 1.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>((50 + step - 1) / step));
        // The count in a report is the running total, not that step's share.
        EXPECT_EQ(seen.back().deleted, 25);
        EXPECT_DOUBLE_EQ(seen.back().fraction, 1.0);
        EXPECT_NE(output.text().find("[监控引擎] 已清理 25 条超过 30 天的监控数据"),
                  std::string::npos);
    }
}

// The purge reads its id range under the shared connection's lock: by two seeks, never by
// scanning millions of rows while the collection waits.
TEST_F(SamplePurgeTest, ReadsItsIdRangeWithoutAScan) {
    // SQLite seeks for a lone MIN or MAX of the row id but scans when one SELECT asks for both, so
    // a harmless-looking rewrite of the statement could bring the scan back.
    for (std::string_view table : {"monitor_data", "operation_logs"}) {
        std::string plan;
        for (const Row& step :
             get_db().query("EXPLAIN QUERY PLAN " + sample_purge::id_range_statement(table))) {
            plan += step.get_text("detail") + "\n";
        }
        SCOPED_TRACE(plan);
        EXPECT_EQ(plan.find(fmt::format("SCAN {}", table)), std::string::npos);
    }
}

TEST_F(SamplePurgeTest, StopsBetweenSteps) {
    // All samples are old, so every id in a step is a deletion and the totals can be worked out.
    add_samples(100, false);
    int asked = 0;
    console::Capture quiet;
    // The stop question comes before each step: it answers no three times and yes the fourth, so 3
    // * 10 samples go and 70 stay.
    sample_purge::Outcome outcome = sample_purge::purge_old_samples(
        30, [&] { return ++asked > 3; }, nullptr, {.ids_per_step = 10, .pause_ms = 0});
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.deleted, 30);  // three steps of ten
    EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_data"), 70);
}

TEST_F(SamplePurgeTest, EmptyTableAndFailure) {
    console::Capture quiet;
    // An empty table has no id range and is no failure. Both callbacks may be null.
    EXPECT_EQ(sample_purge::purge_old_samples(30, nullptr, nullptr).deleted, 0);
    get_db().execute("DROP TABLE monitor_data");
    sample_purge::Outcome outcome = sample_purge::purge_old_samples(30, nullptr, nullptr);
    // The count is 0 here as for the empty table; only this flag tells the two apart.
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.deleted, 0);
}

TEST_F(SettingsQueriesTest, OperationLogPurgeTellsFailureFromNothing) {
    get_db().execute(
        "INSERT INTO operation_logs (operation_type, operation_content, operator, created_at) "
        "VALUES ('新增', 'old', '系统', '2000-01-01 00:00:00'), "
        "('新增', 'new', '系统', datetime('now', 'localtime'))");
    // Three results are told apart: 1 for the old entry, 0 once it is gone, and nullopt when the
    // table cannot be read. The new entry is stamped at run time, so it always falls within the 30
    // days.
    EXPECT_EQ(get_logger().try_clear_operation_logs(30), 1);
    EXPECT_EQ(get_logger().try_clear_operation_logs(30), 0);
    console::Capture quiet;
    get_db().execute("DROP TABLE operation_logs");
    EXPECT_EQ(get_logger().try_clear_operation_logs(30), std::nullopt);
}

}  // namespace
}  // namespace nimbrel
