// The schema's versions: a file from before versions existed (version 0) is migrated at start-up,
// its kept counts equal the grouped counts, and its search index, once filled, finds exactly
// what LIKE finds; both stay so through any mix of inserts, updates and deletes, also while
// the index of the older rows is still being filled.
#include "database/migrations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/alarm_engine.hpp"
#include "core/logger.hpp"
#include "core/queries/statistics_queries.hpp"
#include "database/backup_check.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"
#include "database/search_index.hpp"
#include "support/schema_steps.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using Groups = std::map<std::optional<std::string>, std::int64_t>;

// The grouped count each kind of row_counts keeps.
const std::map<std::string, std::string> kGroupedCounts{
    {"fault_type", "SELECT fault_type AS v, COUNT(*) AS n FROM fault_records GROUP BY 1"},
    {"fault_level", "SELECT fault_level AS v, COUNT(*) AS n FROM fault_records GROUP BY 1"},
    {"fault_status", "SELECT status AS v, COUNT(*) AS n FROM fault_records GROUP BY 1"},
    {"fault_day", "SELECT DATE(created_at) AS v, COUNT(*) AS n FROM fault_records GROUP BY 1"},
    {"heal_result", "SELECT heal_result AS v, COUNT(*) AS n FROM heal_logs GROUP BY 1"},
    {"device_status", "SELECT status AS v, COUNT(*) AS n FROM devices GROUP BY 1"},
};

// The statement must name its columns v and n. The optional key keeps a null group apart from one
// of empty text, as GROUP BY does, so two results can be compared as whole maps.
Groups read_groups(const std::string& sql, const Params& params = {}) {
    Groups groups;
    for (const Row& row : get_db().query(sql, params))
        groups[row["v"].opt_text()] = row.get_int("n");
    return groups;
}

// A set, because a search and its LIKE counterpart are compared by the rows they find, not by
// their order.
std::set<std::int64_t> ids(const Rows& rows) {
    std::set<std::int64_t> out;
    for (const Row& row : rows) out.insert(row.get_int("id"));
    return out;
}

// Keywords with what LIKE makes of them: wildcards taken literally, ASCII case ignored, other
// case kept, short ones, a device's name, a double quote (phrase syntax in FTS5).
const std::vector<std::string> kKeywords{
    "超过阈值", "阈值",           "网",   "ABC",   "abc",    "äbc",        "ÄBC",     "%", "5%_",
    "a_c",      "服务器-戴尔-01", "戴尔", "\"q\"", "管理员", "不存在的词", "第 3 次",
};

// Builds files of older versions, either from the bare CREATE statements (version 0) or by taking
// newer parts out of a current schema and setting user_version back. random_operation and add_rows
// change the rows; the two expect_ methods then hold kept counts and searches against plain SQL
// over the same rows.
class MigrationTest : public testing::TempBaseTest {
  protected:
    // The tables and indexes as a file of schema version 0 has them.
    void create_version_0() {
        console::Capture quiet;
        for (auto create :
             {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
              CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE, CREATE_OPERATION_LOGS_TABLE,
              CREATE_SYSTEM_CONFIG_TABLE}) {
            // execute gives a negative number for a failed statement, so 0 is a success.
            ASSERT_GE(get_db().execute(create), 0);
        }
        for (auto index : CREATE_FAULT_RECORDS_INDEXES) ASSERT_GE(get_db().execute(index), 0);
        ASSERT_GE(get_db().execute(CREATE_OPERATION_LOGS_TIME_INDEX), 0);
        // No statement above sets user_version, and SQLite reports 0 for a file in which it was
        // never set.
        ASSERT_EQ(schema_version(get_db()), 0);
    }

    // Stands for a start of the program. It is also called on files that are already current and
    // must end at SCHEMA_VERSION either way. A failed ASSERT leaves only this method, not the test
    // that called it.
    void migrate() {
        console::Capture quiet;
        ASSERT_TRUE(init_database());
        ASSERT_EQ(schema_version(get_db()), SCHEMA_VERSION);
    }

    void fill_all() {
        console::Capture quiet;
        // Repeats until a step reports that nothing is left. The small size makes even a few dozen
        // rows take several steps.
        while (search_index::fill_step(get_db(), 5)) {
        }
        ASSERT_TRUE(search_index::ready(get_db(), search_index::OPERATION_LOGS));
        ASSERT_TRUE(search_index::ready(get_db(), search_index::FAULT_RECORDS));
    }

    // One operation of a random mix (a table of them), its values drawn from small vocabularies
    // with nulls, empty texts, malformed times, today and days around it.
    void random_operation(std::mt19937& rng) {
        auto pick = [&](const std::vector<Value>& choices) {
            // The same seed repeats the same draws with one standard library; the standard does
            // not fix how the distribution maps the generator's numbers. choices must not be
            // empty, since size() - 1 would wrap around.
            return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng)];
        };
        const std::vector<Value> types{"散热故障", "网络故障", "磁盘告警", Value(), ""};
        const std::vector<Value> levels{"一般", "严重", "紧急", Value()};
        const std::vector<Value> statuses{"未处理", "处理中", "已处理", "已忽略", Value()};
        // The times aim at the kept day counts: today, a day inside the last week, one outside it
        // and one in the future. "2026-12-8" lacks a zero, so DATE() gives null for it, as it does
        // for the empty text and for null; all three belong to the same group.
        const std::vector<Value> times{local_time::now_text(),
                                       local_time::date_from_today(-3) + " 08:00:00",
                                       local_time::date_from_today(-8) + " 23:59:59",
                                       local_time::date_from_today(2) + " 00:00:00",
                                       "2026-12-8 10:00:00",
                                       "",
                                       Value()};
        // Made to meet kKeywords, near misses included. Taken literally, "a_c" finds just the text
        // that holds it; with _ as a wildcard it would also find "ABC", since LIKE ignores ASCII
        // case.
        const std::vector<Value> texts{"指标超过阈值 ABC",
                                       "Äbc 温度 5%_ 高",
                                       "a_c 与 abc",
                                       "含 \"q\" 的描述",
                                       "第 3 次",
                                       "",
                                       Value(),
                                       "网"};
        // "ABC" stands in a device name as well as in a description, so one keyword can hit a
        // record through its text, through its device or through both.
        const std::vector<Value> names{"服务器-戴尔-01", "交换机-华为-02", "ABC-存储"};
        const std::vector<Value> device_statuses{"在线", "离线", "告警", "维护中", Value()};
        const std::vector<Value> results{"成功", "失败", Value()};
        // Picks the id of a row that exists now. For an empty table it gives 0, which matches no
        // row, so an update or delete by it changes nothing. The offset is a remainder by the row
        // count and so stays between 0 and rows - 1.
        auto some = [&](std::string_view table) -> Value {
            std::int64_t rows = get_db().get_table_count(table);
            if (rows == 0) return Value(0);
            auto row = get_db().query_one(
                "SELECT id FROM " + std::string(table) + " ORDER BY id LIMIT 1 OFFSET ?",
                {static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(rows))});
            return Value(row->get_int("id"));
        };
        // The parameters come from a function, so that values are drawn and ids looked up for the
        // chosen operation alone, at the moment it runs.
        struct Operation {
            std::string sql;
            std::function<Params()> params;
        };
        // Some of these must move a count from one group to another (status, type, level, day),
        // some must leave the counts alone (diagnosis_result), and some remove several rows with
        // one statement. A new kind of change to a counted or searched column belongs in this
        // table.
        const std::vector<Operation> operations{
            {"INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             [&] {
                 // Braces evaluate their elements from left to right, which keeps the order of the
                 // draws fixed.
                 return Params{some("devices"), pick(types),    pick(levels),
                               pick(texts),     pick(statuses), pick(times)};
             }},
            {"UPDATE fault_records SET status = ?, resolved_at = ? WHERE id = ?",
             [&] {
                 return Params{pick(statuses), local_time::now_text(), some("fault_records")};
             }},
            {"UPDATE fault_records SET fault_type = ?, fault_level = ? WHERE id = ?",
             [&] {
                 return Params{pick(types), pick(levels), some("fault_records")};
             }},
            {"UPDATE fault_records SET created_at = ?, fault_desc = ? WHERE id = ?",
             [&] {
                 return Params{pick(times), pick(texts), some("fault_records")};
             }},
            {"UPDATE fault_records SET diagnosis_result = 'x' WHERE id = ?",
             [&] { return Params{some("fault_records")}; }},
            {"DELETE FROM fault_records WHERE id = ?",
             [&] { return Params{some("fault_records")}; }},
            {"DELETE FROM fault_records WHERE device_id = ?",
             [&] { return Params{some("devices")}; }},
            {"INSERT INTO heal_logs (device_id, fault_id, heal_result) VALUES (1, 1, ?)",
             [&] { return Params{pick(results)}; }},
            {"UPDATE heal_logs SET heal_result = ? WHERE id = ?",
             [&] {
                 return Params{pick(results), some("heal_logs")};
             }},
            {"DELETE FROM heal_logs WHERE id = ?", [&] { return Params{some("heal_logs")}; }},
            {"INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', ?)",
             [&] {
                 return Params{pick(names), pick(device_statuses)};
             }},
            {"UPDATE devices SET status = ?, name = ? WHERE id = ?",
             [&] {
                 // A new name changes which fault records a keyword finds, although no row of
                 // fault_records is touched.
                 return Params{pick(device_statuses), pick(names), some("devices")};
             }},
            {"DELETE FROM devices WHERE id = ?", [&] { return Params{some("devices")}; }},
            {"INSERT INTO operation_logs (operation_type, operation_content, operator, created_at) "
             "VALUES ('诊断', ?, ?, ?)",
             [&] {
                 return Params{pick(texts), pick({"管理员", "系统", Value()}), pick(times)};
             }},
            {"UPDATE operation_logs SET operation_content = ? WHERE id = ?",
             [&] {
                 return Params{pick(texts), some("operation_logs")};
             }},
            {"DELETE FROM operation_logs WHERE id <= ?",
             [&] {
                 // Removes the oldest entries as a block: with a smallest id of 10 the bound is
                 // 12, so up to three rows go.
                 auto low = get_db().query_one("SELECT MIN(id) AS id FROM operation_logs");
                 return Params{low ? low->get_int("id") + 2 : 0};
             }},
        };
        const Operation& op =
            operations[std::uniform_int_distribution<std::size_t>(0, operations.size() - 1)(rng)];
        Params params = op.params();
        // A statement that matches no row passes with 0; only an error fails.
        ASSERT_GE(get_db().execute(op.sql, params), 0) << op.sql;
    }

    // The first loop mixes each new device with one random change. The second adds records and log
    // entries with fixed texts, so that there is something for the keywords to find whatever was
    // drawn.
    void add_rows(std::mt19937& rng, int count) {
        for (int i = 0; i < count; ++i) {
            // Inserts first, so that there is something to change and delete.
            get_db().execute("INSERT INTO devices (name, device_type, status) VALUES (?, ?, ?)",
                             {i % 2 ? "服务器-戴尔-01" : "ABC-存储", "服务器", "在线"});
            random_operation(rng);
        }
        for (int i = 0; i < count; ++i) {
            // The device ids run through 1 to 5 in turn: i = 7 gives 3. Descriptions alternate
            // between two texts that different keywords match.
            get_db().execute(
                "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
                "created_at) VALUES (?, '散热故障', '一般', ?, '未处理', ?)",
                {i % 5 + 1, i % 2 ? "指标超过阈值 ABC" : "Äbc 温度 5%_ 高",
                 local_time::now_text()});
            get_db().execute(
                "INSERT INTO operation_logs (operation_type, operation_content, operator, "
                "created_at) VALUES ('诊断', ?, '管理员', ?)",
                {i % 2 ? "第 3 次 a_c" : "含 \"q\" 的描述", local_time::now_text()});
        }
    }

    void expect_counts_equal_grouped_counts() {
        // A file of version 0 has no kept counts; the engines then count the rows.
        for (const auto& [kind, grouped] : kGroupedCounts) {
            // Leaves only this loop: the engine's numbers below are checked for version 0 as well.
            if (schema_version(get_db()) < 1) break;
            SCOPED_TRACE(kind);
            // GROUP BY has no group without rows, while row_counts may still hold an entry that
            // has fallen to 0. Without n > 0 such an entry would look like a difference.
            EXPECT_EQ(read_groups("SELECT value AS v, n FROM row_counts WHERE kind = ? AND n > 0",
                                  {kind}),
                      read_groups(grouped));
        }
        // What the pages read: the engine's counts and the statistics page's groups.
        AlarmStatistics stats = AlarmEngine().get_statistics();
        // The statement must name its count c. An aggregate without GROUP BY gives a row even for
        // an empty table, so there is one to read.
        auto count = [](const std::string& sql, const Params& params = {}) {
            return get_db().query_one(sql, params)->get_int("c");
        };
        EXPECT_EQ(stats.today_count,
                  count("SELECT COUNT(*) AS c FROM fault_records WHERE DATE(created_at) = ?",
                        {local_time::today_text()}));
        EXPECT_EQ(stats.week_count, count("SELECT COUNT(*) AS c FROM fault_records "
                                          "WHERE DATE(created_at) >= DATE('now', '-7 days')"));
        EXPECT_EQ(
            stats.pending_count,
            count("SELECT COUNT(*) AS c FROM fault_records WHERE status IN ('未处理', '处理中')"));
        auto as_groups = [](const std::vector<statistics_queries::GroupCount>& counts) {
            std::map<std::string, std::int64_t> out;
            // Adds up instead of assigning, in case two groups come out under the same name. The
            // lambda below does the same with the SQL result, which keeps both sides comparable.
            for (const auto& c : counts) out[c.name] += c.count;
            return out;
        };
        auto grouped = [](std::string_view sql, const char* column) {
            std::map<std::string, std::int64_t> out;
            for (const Row& row : get_db().query(sql))
                out[row[column].as_text()] += row.get_int("count");
            return out;
        };
        EXPECT_EQ(as_groups(statistics_queries::count_faults_by_type()),
                  grouped(statistics_queries::FAULTS_BY_TYPE_SQL, "fault_type"));
        EXPECT_EQ(as_groups(statistics_queries::count_devices_by_status()),
                  grouped(statistics_queries::DEVICES_BY_STATUS_SQL, "status"));
        EXPECT_EQ(as_groups(statistics_queries::count_heals_by_result()),
                  grouped(statistics_queries::HEALS_BY_RESULT_SQL, "heal_result"));
        std::vector<statistics_queries::GroupCount> types =
            statistics_queries::count_faults_by_type();
        // The maps above lose the order, so the descending counts of the type list are checked
        // separately. Starting at 1 keeps lists of no or one entry out of the loop.
        for (std::size_t i = 1; i < types.size(); ++i)
            EXPECT_GE(types[i - 1].count, types[i].count);
        // Compares two yes-or-no answers, not two counts: there are groups exactly when there are
        // records.
        EXPECT_EQ(stats.by_type.size() + stats.by_level.size() > 0,
                  count("SELECT COUNT(*) AS c FROM fault_records") > 0);
    }

    // Every keyword finds through the engines exactly the rows LIKE finds.
    void expect_search_equals_like() {
        AlarmEngine alarms;
        OperationLogger logs;
        for (const std::string& keyword : kKeywords) {
            SCOPED_TRACE(keyword);
            // One pattern serves both statements below, where ?1 puts the same value into each
            // LIKE. The backslash named by ESCAPE is what makes an escaped % or _ in the pattern
            // literal.
            std::string pattern = contains_pattern(keyword);
            // The empty filters leave the keyword as the only condition. The limit lies far above
            // the number of rows these tests make, so the list is not cut short; the LIKE
            // statement beside it has no limit.
            EXPECT_EQ(
                ids(alarms.query_fault_records(std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, keyword, 100'000)),
                ids(get_db().query(
                    "SELECT f.id FROM fault_records f LEFT JOIN devices d ON f.device_id = d.id "
                    "WHERE f.fault_desc LIKE ?1 ESCAPE '\\' OR f.fault_type LIKE ?1 ESCAPE '\\' "
                    "OR d.name LIKE ?1 ESCAPE '\\'",
                    {pattern})));
            // A log entry is found through its content or its operator: "管理员" occurs in no content
            // made here and matches by the operator alone.
            EXPECT_EQ(ids(logs.query_operation_logs(std::nullopt, std::nullopt, std::nullopt,
                                                    keyword, 100'000)),
                      ids(get_db().query("SELECT id FROM operation_logs WHERE operation_content "
                                         "LIKE ?1 ESCAPE '\\' OR operator LIKE ?1 ESCAPE '\\'",
                                         {pattern})));
        }
    }
};

// Goes through an old file's whole course: rows written before the upgrade, the upgrade, changes
// during the fill, the finished index and a second start. Counts must be right directly after
// migrate(), while the index may lag as long as searches still find the same rows.
TEST_F(MigrationTest, OldFileIsMigratedWithCountsAndAnIndexThatFillsLater) {
    create_version_0();
    std::mt19937 rng(17);
    // Must come before migrate(): only rows that are already there leave the index something to
    // catch up on.
    add_rows(rng, 40);
    migrate();
    expect_counts_equal_grouped_counts();
    // The rows from before are not in the index yet: searches keep LIKE meanwhile.
    EXPECT_FALSE(search_index::ready(get_db(), search_index::FAULT_RECORDS));
    expect_search_equals_like();
    // Changes while the older rows are being indexed, between the fill's chunks.
    for (int i = 0; i < 300; ++i) {
        random_operation(rng);
        // Gives 30 fill steps among 300 changes, so updates and deletes can hit rows the fill has
        // already passed as well as rows still ahead of it.
        if (i % 10 == 0) search_index::fill_step(get_db(), 3);
    }
    // Now that the index is ready, the same comparison is made again; up to here the searches
    // could not rely on it.
    fill_all();
    expect_counts_equal_grouped_counts();
    expect_search_equals_like();
    // A second start changes nothing.
    migrate();
    expect_counts_equal_grouped_counts();
}

TEST_F(MigrationTest, CountsAndIndexFollowARandomMixOfChanges) {
    create_schema();
    // A new file has no older rows to fill in, so its index is ready from the start.
    EXPECT_TRUE(search_index::ready(get_db(), search_index::OPERATION_LOGS));
    std::mt19937 rng(8);
    add_rows(rng, 20);
    for (int round = 0; round < 4; ++round) {
        // Checking after every 150 of the 600 changes narrows a failure down to one round.
        for (int i = 0; i < 150; ++i) random_operation(rng);
        expect_counts_equal_grouped_counts();
        expect_search_equals_like();
    }
}

// Takes one backup on each side of the migration and expects both to be accepted. The old one is
// then restored into the running program, which has to work on version 0 until the next start.
TEST_F(MigrationTest, OldAndNewFilesAreAcceptedForRestoreAndAnOldOneMigratesAtTheNextStart) {
    create_version_0();
    std::mt19937 rng(3);
    add_rows(rng, 10);
    std::string old_backup = base_.file("old.db");
    {
        console::Capture quiet;
        // Copied before migrate(), so this file holds neither the kept counts nor the search
        // index.
        ASSERT_TRUE(get_db().backup(old_backup));
    }
    migrate();
    std::string new_backup = base_.file("new.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(new_backup));
    }
    EXPECT_TRUE(is_nimbrel_database(old_backup));
    EXPECT_TRUE(is_nimbrel_database(new_backup));

    // Restoring the old copy brings version 0 back; the counts are still right meanwhile.
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(old_backup));
    }
    // user_version is stored in the database file itself, so a restore brings the old number back
    // with the old tables.
    EXPECT_EQ(schema_version(get_db()), 0);
    // With version 0 the comparison with row_counts is left out; what remains is that the engine
    // and the statistics page count correctly without it.
    expect_counts_equal_grouped_counts();
    expect_search_equals_like();
    migrate();  // the restart
    fill_all();
    expect_counts_equal_grouped_counts();
    expect_search_equals_like();
}

// A version 2 file (the samples without roll-ups) gains empty roll-ups whose fill starts from
// its first sample; backups of version 2 and 3 are both accepted for a restore, and the restored
// version 2 file is migrated at the next start.
TEST_F(MigrationTest, AVersion2FileGainsRollupsToFillAndItsBackupsRestore) {
    // The file starts as a current one with five samples, one a day from 2026-03-01 on. What came
    // after version 2 is then taken out, and the samples stay.
    create_schema();
    for (int i = 0; i < 5; ++i) {
        get_db().execute(
            "INSERT INTO monitor_data (device_id, cpu_temp, timestamp) VALUES (1, 50.5, ?)",
            {fmt::format("2026-03-0{} 10:00:00", i + 1)});
    }
    for (auto table : {"rollup_minute", "rollup_hour", "rollup_state", "rollup_pending",
                       "patrol_state", "collector_heartbeat", "collector_requests"}) {
        ASSERT_GE(get_db().execute(fmt::format("DROP TABLE {}", table)), 0);
    }
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    // Dropping the tables does not touch this number; without the line the file would still claim
    // the current version.
    ASSERT_GE(get_db().execute("PRAGMA user_version = 2"), 0);
    std::string version_2 = base_.file("v2.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_2));
    }
    migrate();
    auto covered = [] {
        return get_db().query_one("SELECT covered_to FROM rollup_state")->get_int("covered_to");
    };
    // 0 says that no sample is covered yet, although monitor_data already holds five: the
    // migration leaves the filling for later.
    EXPECT_EQ(covered(), 0);
    for (auto table : ROLLUP_TABLES) {
        EXPECT_EQ(get_db().query_one(fmt::format("SELECT COUNT(*) AS n FROM {}", table))->get_int("n"),
                  0)
            << table;
    }
    // A marker. A freshly migrated file has empty roll-ups, so this one row shows at the end that
    // the later backup's own contents came back.
    get_db().execute(
        "INSERT INTO rollup_hour (device_id, bucket, n, cpu_temp_n, cpu_temp_sum, memory_usage_n, "
        "memory_usage_sum, disk_usage_n, disk_usage_sum, network_latency_n, network_latency_sum, "
        "power_voltage_n, power_voltage_sum, room_temp_n, room_temp_sum, room_humidity_n, "
        "room_humidity_sum) VALUES (1, 3600, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
    // Taken after migrate(), so the copy carries SCHEMA_VERSION, as the check after its restore
    // confirms.
    std::string version_3 = base_.file("v3.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_3));
    }
    EXPECT_TRUE(is_nimbrel_database(version_2));
    EXPECT_TRUE(is_nimbrel_database(version_3));

    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_2));
    }
    EXPECT_EQ(schema_version(get_db()), 2);
    migrate();  // the restart
    EXPECT_EQ(covered(), 0);
    // The samples are the source of the roll-ups and must come through restore and migration
    // complete.
    EXPECT_EQ(get_db().get_table_count("monitor_data"), 5);
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_3));
    }
    EXPECT_EQ(schema_version(get_db()), SCHEMA_VERSION);
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM rollup_hour")->get_int("n"), 1);
}

// Version 4: the seeded latency rule's lower bound of 1 ms becomes 0 where the operator left the
// rule as seeded; a rule they changed keeps what they set. New files are seeded with 0.
TEST_F(MigrationTest, AVersion3FilesSeededLatencyRuleLosesItsLowerBoundWhereUntouched) {
    // Three rules with the same lower bound of 1 follow: one exactly as seeded, one with the
    // seeded name but a maximum of 80, and one with the seeded bounds under another name.
    create_schema();
    const char* insert =
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES (?, 'network_latency', ?, ?, ?, 1)";
    get_db().execute(insert, {"网络延迟告警", 1, 100, "一般"});
    // Has to be read before the next insert, which replaces the last id.
    std::int64_t untouched = *get_db().get_last_insert_id();
    get_db().execute(insert, {"网络延迟告警", 1, 80, "一般"});
    std::int64_t edited = *get_db().get_last_insert_id();
    get_db().execute(insert, {"链路延迟", 1, 100, "一般"});
    std::int64_t other = *get_db().get_last_insert_id();
    ASSERT_GE(get_db().execute("DROP TABLE patrol_state"), 0);
    ASSERT_GE(get_db().execute("DROP TABLE collector_heartbeat"), 0);
    ASSERT_GE(get_db().execute("DROP TABLE collector_requests"), 0);
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    ASSERT_GE(get_db().execute("PRAGMA user_version = 3"), 0);
    migrate();
    auto lower = [](std::int64_t id) {
        return get_db()
            .query_one("SELECT threshold_min FROM alarm_rules WHERE id = ?", {id})
            ->get_real("threshold_min");
    };
    // Only the rule that matches the seed in name and in both bounds goes from 1 to 0. The other
    // two each differ in one value and keep 1, so neither the name nor the bounds alone mark a
    // rule as untouched.
    EXPECT_EQ(lower(untouched), 0.0);
    EXPECT_EQ(lower(edited), 1.0);
    EXPECT_EQ(lower(other), 1.0);

    // Two of the rules above bear the seeded name. With them gone, the query by name below can
    // only find the newly generated one.
    get_db().execute("DELETE FROM alarm_rules");
    {
        console::Capture quiet;
        generate_alarm_rules(get_db());
    }
    EXPECT_EQ(get_db()
                  .query_one("SELECT threshold_min FROM alarm_rules WHERE rule_name = ?",
                             {"网络延迟告警"})
                  ->get_real("threshold_min"),
              0.0);
}

// Version 5: the patrol's state starts empty (an open record is not taken for something the
// patrol raised), its rows go with their device, and a version 4 backup restores and migrates.
TEST_F(MigrationTest, AVersion4FileGainsAnEmptyPatrolStateWhoseRowsGoWithTheirDevice) {
    create_schema();
    get_db().execute("INSERT INTO devices (name, device_type, status) VALUES ('D1', '服务器', '告警')");
    const std::int64_t device = *get_db().get_last_insert_id();
    // An open record for a device in the alarm state: just the case from which a migration might
    // conclude that the patrol had raised something.
    get_db().execute(
        "INSERT INTO fault_records (device_id, fault_type, fault_level, status, created_at) "
        "VALUES (?, '散热故障', '紧急', '未处理', '2026-03-01 10:00:00')",
        {device});
    ASSERT_GE(get_db().execute("DROP TABLE patrol_state"), 0);
    ASSERT_GE(get_db().execute("DROP TABLE collector_heartbeat"), 0);
    ASSERT_GE(get_db().execute("DROP TABLE collector_requests"), 0);
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    ASSERT_GE(get_db().execute("PRAGMA user_version = 4"), 0);
    std::string version_4 = base_.file("v4.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_4));
    }
    EXPECT_TRUE(is_nimbrel_database(version_4));
    migrate();
    auto held = [] {
        return get_db().query_one("SELECT COUNT(*) AS n FROM patrol_state")->get_int("n");
    };
    // The open record is there, yet nothing is taken over into the patrol's state.
    EXPECT_EQ(held(), 0);

    get_db().execute(
        "INSERT INTO patrol_state (device_id, fault_key, level, raised_at, reminded_at) "
        "VALUES (?, '规则:CPU温度告警', '严重', 1, 1)",
        {device});
    EXPECT_EQ(held(), 1);
    // The patrol's row was inserted without a fault_id, so deleting the records does not concern
    // it; it is the device's deletion that has to take it along.
    get_db().execute("DELETE FROM fault_records");
    get_db().execute("DELETE FROM devices WHERE id = ?", {device});
    EXPECT_EQ(held(), 0);

    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_4));
    }
    EXPECT_EQ(schema_version(get_db()), 4);
    migrate();  // the restart
    EXPECT_EQ(held(), 0);
    // The device deleted above is back, because the backup was made before that.
    EXPECT_EQ(get_db().get_table_count("devices"), 1);
}

// Version 7: the collector's heartbeat starts absent (no collector ever ran on an older file),
// and a version 6 backup restores and migrates.
TEST_F(MigrationTest, AVersion6FileGainsAnEmptyHeartbeatAndItsBackupRestores) {
    // Removes the heartbeat and the requests together with the parts of versions 8 to 10, then
    // sets the number to 6, so that migrate() has to bring all of them back.
    create_schema();
    ASSERT_GE(get_db().execute("DROP TABLE collector_heartbeat"), 0);
    ASSERT_GE(get_db().execute("DROP TABLE collector_requests"), 0);
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    ASSERT_GE(get_db().execute("PRAGMA user_version = 6"), 0);
    std::string version_6 = base_.file("v6.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_6));
    }
    EXPECT_TRUE(is_nimbrel_database(version_6));
    migrate();
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM collector_heartbeat")->get_int("n"), 0);
    ASSERT_GE(get_db().execute("INSERT INTO collector_heartbeat (id, host, version, pid, "
                               "started_at, beat_at, interval) VALUES (1, 'h', 'v1.0.0', 1, 1, 1, 5)"),
              0);
    // One collector per database: a second row is refused.
    {
        console::Capture quiet;
        // The same columns were accepted above with id 1, so it is the id of 2 that is refused.
        EXPECT_LT(get_db().execute("INSERT INTO collector_heartbeat (id, host, version, pid, "
                                   "started_at, beat_at, interval) VALUES (2, 'h', 'v', 2, 1, 1, 5)"),
                  0);
    }
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_6));
    }
    EXPECT_EQ(schema_version(get_db()), 6);
    migrate();  // the restart
    // The heartbeat inserted above is gone: the backup dates from before it, and the migration
    // adds the table without a row.
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM collector_heartbeat")->get_int("n"), 0);
}

// Version 8: a version 7 file keeps its records and what the patrol holds, none of it held back;
// it gains an empty parents table whose rows go with either device and refuse a device as its
// own parent. Its backup restores and migrates; a backup that says 8 and lacks a held column
// is refused.
TEST_F(MigrationTest, AVersion7FileGainsParentsAndNothingHeld) {
    create_schema();
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('核心', '交换机')");
    const std::int64_t core = *get_db().get_last_insert_id();
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('服务器', '服务器')");
    const std::int64_t server = *get_db().get_last_insert_id();
    get_db().execute(
        "INSERT INTO fault_records (device_id, fault_type, fault_level, status, created_at) "
        "VALUES (?, '散热故障', '紧急', '未处理', '2026-03-01 10:00:00')",
        {server});
    // Puts a raised fault into the patrol's state before the file is taken back to version 7, so
    // that the upgrade meets a row it must keep and give empty held columns.
    get_db().execute(
        "INSERT INTO patrol_state (device_id, fault_key, level, raised_at, reminded_at) "
        "VALUES (?, '诊断:散热故障', '紧急', 1, 1)",
        {server});
    testing::drop_version_11(get_db());
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    ASSERT_GE(get_db().execute("PRAGMA user_version = 7"), 0);
    std::string version_7 = base_.file("v7.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_7));
    }
    EXPECT_TRUE(is_nimbrel_database(version_7));
    migrate();
    auto one = [](const std::string& sql) { return get_db().query_one(sql)->get_int("n"); };
    // Checks two things at once: a record lost on the way would give 0, and so would one marked as
    // held.
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM fault_records WHERE held_reason IS NULL"), 1);
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM patrol_state WHERE held_reason IS NULL AND "
                  "held_kind IS NULL"),
              1);
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM device_parents"), 0);

    ASSERT_GE(get_db().execute("INSERT INTO device_parents (device_id, parent_id) VALUES (?, ?)",
                               {server, core}),
              0);
    {
        console::Capture quiet;
        // The insert above was accepted with core as the parent, so the device is known; what is
        // refused is the same id on both sides.
        EXPECT_LT(get_db().execute("INSERT INTO device_parents (device_id, parent_id) VALUES "
                                   "(?, ?)",
                                   {core, core}),
                  0);
    }
    // core is the parent in the only row, so this covers the parent's side of the link.
    get_db().execute("DELETE FROM devices WHERE id = ?", {core});
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM device_parents"), 0);

    std::string version_8_less = base_.file("v8_less.db");
    // The version number stays as it is while a column goes, so the check of a backup has to look
    // at the columns and not just at the number.
    ASSERT_GE(get_db().execute("ALTER TABLE patrol_state DROP COLUMN held_kind"), 0);
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_8_less));
    }
    EXPECT_FALSE(is_nimbrel_database(version_8_less));
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_7));
    }
    EXPECT_EQ(schema_version(get_db()), 7);
    migrate();  // the restart
    // The raised fault was in the backup from the start; after the second upgrade it is there
    // again, once more not held.
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM patrol_state WHERE held_kind IS NULL"), 1);
    EXPECT_EQ(get_db().get_table_count("devices"), 2);
}

// Version 9: a version 8 file gains no maintenance window (nothing is held as before), its
// backup restores and migrates, a newer backup needs the windows' tables, and a window's device
// rows go with the device and with the window.
TEST_F(MigrationTest, AVersion8FileGainsNoMaintenanceWindowsAndItsBackupRestores) {
    // Taken back to version 8 without any rows. Devices and windows are added only after the
    // upgrade, to try the rules of the new tables.
    create_schema();
    testing::drop_version_11(get_db());
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    ASSERT_GE(get_db().execute("PRAGMA user_version = 8"), 0);
    std::string version_8 = base_.file("v8.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_8));
    }
    EXPECT_TRUE(is_nimbrel_database(version_8));
    migrate();
    auto windows = [] {
        return get_db().query_one("SELECT COUNT(*) AS n FROM maintenance_windows")->get_int("n");
    };
    auto window_devices = [] {
        return get_db()
            .query_one("SELECT COUNT(*) AS n FROM maintenance_window_devices")
            ->get_int("n");
    };
    EXPECT_EQ(windows(), 0);
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('D1', '服务器')");
    const std::int64_t device = *get_db().get_last_insert_id();
    ASSERT_GE(get_db().execute("INSERT INTO maintenance_windows (name, kind, start_at, end_at, "
                               "created_at) VALUES ('W', 'once', '2026-12-20 01:00:00', "
                               "'2026-12-20 05:00:00', '2026-12-19 10:00:00')"),
              0);
    const std::int64_t window = *get_db().get_last_insert_id();
    // Shared by accepted and refused inserts alike, so that the parameters alone make the
    // difference.
    const char* add_device = "INSERT INTO maintenance_window_devices (window_id, device_id) "
                             "VALUES (?, ?)";
    ASSERT_GE(get_db().execute(add_device, {window, device}), 0);
    {
        console::Capture quiet;
        EXPECT_LT(get_db().execute(add_device, {window, device}), 0);  // once per window
        EXPECT_LT(get_db().execute(add_device, {window, device + 100}), 0);  // no such device
    }
    // The two refused inserts left the one good row as it was.
    EXPECT_EQ(window_devices(), 1);
    get_db().execute("DELETE FROM devices WHERE id = ?", {device});
    EXPECT_EQ(window_devices(), 0);
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('D2', '服务器')");
    // The device's id is read while the arguments are built, before this insert runs, so it is
    // that of D2.
    ASSERT_GE(get_db().execute(add_device, {window, *get_db().get_last_insert_id()}), 0);
    // The link's other side: here the window goes and the device stays.
    get_db().execute("DELETE FROM maintenance_windows WHERE id = ?", {window});
    EXPECT_EQ(window_devices(), 0);
    std::string version_9 = base_.file("v9.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_9));
    }
    EXPECT_TRUE(is_nimbrel_database(version_9));
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_8));
    }
    EXPECT_EQ(schema_version(get_db()), 8);
    migrate();  // the restart
    EXPECT_EQ(windows(), 0);

    // A file that claims version 9 without the windows is no file of ours.
    testing::drop_version_9(get_db());
    std::string broken = base_.file("broken.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(broken));
    }
    // Only the tables were dropped after the upgrade. The file still names the current version,
    // and that alone must not be enough.
    EXPECT_FALSE(is_nimbrel_database(broken));
}


// Version 10: an older file's records are not acknowledged and its raises not escalated; they
// can be from then on; a version 9 backup restores and migrates, and a file that says version 10
// without the columns is refused for a restore.
TEST_F(MigrationTest, AVersion9FileGainsAcknowledgementsAndEscalationMarks) {
    create_schema();
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('D1', '服务器')");
    const std::int64_t device = *get_db().get_last_insert_id();
    get_db().execute(
        "INSERT INTO fault_records (device_id, fault_type, fault_level, status, created_at) "
        "VALUES (?, '散热故障', '紧急', '未处理', '2026-03-01 10:00:00')",
        {device});
    const std::int64_t record = *get_db().get_last_insert_id();
    // Carries the record's id in fault_id, which the join after the upgrade needs to bring both
    // rows together.
    get_db().execute(
        "INSERT INTO patrol_state (device_id, fault_key, level, fault_id, raised_at, reminded_at) "
        "VALUES (?, '诊断:散热故障', '紧急', ?, 1, 1)",
        {device, record});
    testing::drop_version_11(get_db());
    testing::drop_version_10(get_db());
    ASSERT_GE(get_db().execute("PRAGMA user_version = 9"), 0);
    std::string version_9 = base_.file("v9.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_9));
    }
    EXPECT_TRUE(is_nimbrel_database(version_9));
    migrate();
    // Reads the new columns of both tables through one join. If the upgrade lost either row or the
    // link between them, there would be no result, and the ASSERT below stops the test before the
    // row is used.
    std::optional<Row> row = get_db().query_one(
        "SELECT f.acked_by, f.acked_at, f.ack_comment, s.escalated_at FROM fault_records f "
        "JOIN patrol_state s ON s.fault_id = f.id");
    ASSERT_TRUE(row);
    for (const char* column : {"acked_by", "acked_at", "ack_comment", "escalated_at"}) {
        EXPECT_TRUE((*row)[column].is_null()) << column;
    }
    {
        console::Capture quiet;
        // Shows that the added columns can be written by the engine and not only read. The call
        // passes no name, and the record still gets one, as checked below.
        EXPECT_TRUE(AlarmEngine().acknowledge(record, "在查"));
    }
    std::optional<Row> acked =
        get_db().query_one("SELECT status, acked_by, ack_comment FROM fault_records");
    EXPECT_EQ(acked->get_text("status"), "未处理");  // acknowledging is not handling
    EXPECT_EQ(acked->get_text("acked_by"), "运维人员");
    EXPECT_EQ(acked->get_text("ack_comment"), "在查");

    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_9));
    }
    EXPECT_EQ(schema_version(get_db()), 9);
    migrate();  // the restart
    // The record was acknowledged before the restore. The backup is older than that, so the null
    // here is the state after a new upgrade.
    EXPECT_TRUE(get_db().query_one("SELECT acked_at FROM fault_records")->operator[]("acked_at").is_null());

    // A file that says 10 but lacks a column of the step is not a backup of this program.
    std::string damaged = base_.file("v10-damaged.db");
    // The column goes while the version number stays, so the number and the contents of the next
    // backup contradict each other.
    get_db().execute("ALTER TABLE fault_records DROP COLUMN ack_comment");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(damaged));
    }
    EXPECT_FALSE(is_nimbrel_database(damaged));
}

// Version 11: a version 7 file (the heartbeat without its `paused`) gains the requests, empty,
// and a heartbeat row kept with paused 0; a version 7 backup restores and migrates.
TEST_F(MigrationTest, AVersion7FileGainsEmptyRequestsAndAHeartbeatThatIsNotPaused) {
    create_schema();
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    ASSERT_GE(get_db().execute("DROP TABLE collector_requests"), 0);
    ASSERT_GE(get_db().execute("DROP TABLE collector_heartbeat"), 0);
    // Written out with the older columns, because the current table already has paused. The row
    // put into it makes the upgrade work on existing data, not on an empty table.
    ASSERT_GE(get_db().execute("CREATE TABLE collector_heartbeat (id INTEGER PRIMARY KEY CHECK "
                               "(id = 1), host TEXT NOT NULL, version TEXT NOT NULL, pid INTEGER "
                               "NOT NULL, started_at INTEGER NOT NULL, beat_at INTEGER NOT NULL, "
                               "interval REAL NOT NULL, cycle_at INTEGER, devices INTEGER NOT "
                               "NULL DEFAULT 0, samples INTEGER NOT NULL DEFAULT 0, failed "
                               "INTEGER NOT NULL DEFAULT 0, stopped_at INTEGER)"),
              0);
    ASSERT_GE(get_db().execute("INSERT INTO collector_heartbeat (id, host, version, pid, "
                               "started_at, beat_at, interval) VALUES (1, 'h', 'v1.0.0', 7, 1, 2, 5)"),
              0);
    ASSERT_GE(get_db().execute("PRAGMA user_version = 7"), 0);
    std::string version_7 = base_.file("v7.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(version_7));
    }
    EXPECT_TRUE(is_nimbrel_database(version_7));
    migrate();
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM collector_requests")->get_int("n"), 0);
    auto beat = get_db().query_one("SELECT pid, paused FROM collector_heartbeat");
    ASSERT_TRUE(beat);
    // The pid of 7 was set before the upgrade; finding it again proves that the row was kept and
    // not made anew.
    EXPECT_EQ(beat->get_int("pid"), 7);
    EXPECT_EQ(beat->get_int("paused"), 0);
    // Only the requests a collector knows.
    {
        console::Capture quiet;
        EXPECT_LT(get_db().execute("INSERT INTO collector_requests (kind, requested_at) "
                                   "VALUES ('format_disk', 1)"),
                  0);
    }
    for (const char* kind : {"collect_now", "start", "stop", "test", "discover"}) {
        // Same columns and same time as the refused insert above, so the kind alone decides.
        EXPECT_GE(get_db().execute("INSERT INTO collector_requests (kind, requested_at) "
                                   "VALUES (?, 1)",
                                   {std::string(kind)}),
                  0)
            << kind;
    }
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().restore(version_7));
    }
    EXPECT_EQ(schema_version(get_db()), 7);
    migrate();  // the restart
    // The five requests just added are gone with the restore, since the backup holds no such table
    // and the upgrade creates it empty.
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM collector_requests")->get_int("n"), 0);
}

// A file written by a later program: neither started on nor restored, and left as it is.
TEST_F(MigrationTest, AFileOfALaterVersionIsRefusedAndLeftAsItIs) {
    migrate();
    std::string later = base_.file("later.db");
    // One above SCHEMA_VERSION is the smallest number that counts as later. Tables and indexes
    // stay those of the current version, so nothing but the number can cause the refusal.
    get_db().execute(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION + 1));
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(later));
    }
    // Sorted by name, so that two lists can be compared directly whatever order the objects were
    // made in.
    auto objects = [] {
        std::vector<std::string> names;
        for (const Row& row : get_db().query("SELECT name FROM sqlite_master ORDER BY name")) {
            names.push_back(row.get_text("name"));
        }
        return names;
    };
    get_db().execute("DROP INDEX idx_operation_logs_created_at");  // what a start would add
    // Recorded after the index was dropped: a start that put it back before refusing the file
    // would make the later list longer.
    auto before = objects();
    const std::string refusal = newer_version_text(SCHEMA_VERSION + 1);
    {
        console::Capture out;
        EXPECT_FALSE(init_database());
        EXPECT_TRUE(out.contains(refusal)) << out.text();
    }
    EXPECT_EQ(objects(), before);
    // The number must not be lowered either; the program that wrote the file has to find it
    // unchanged.
    EXPECT_EQ(schema_version(get_db()), SCHEMA_VERSION + 1);

    EXPECT_FALSE(is_nimbrel_database(later));
    std::string failure;
    console::Capture quiet;
    // The backup was made before the index was dropped and is therefore complete. The reason for
    // the refusal comes back through the second argument.
    EXPECT_FALSE(get_db().restore(later, &failure));
    // Looks for the refusal within the message, which may say more around it.
    EXPECT_NE(failure.find(refusal), std::string::npos) << failure;
}

}  // namespace
}  // namespace nimbrel
