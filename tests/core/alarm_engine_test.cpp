/*
 * Tests the alarm engine on both of its sides: comparing monitoring samples with threshold rules,
 * and searching, marking and counting stored fault records. Tests insert rules, devices and
 * samples as rows through the shared get_db() connection, then let an AlarmEngine read them back
 * and compare its results, or the rows it changed, with expected values. A second fixture builds
 * on the first and adds five fault records whose differences make every filter select a
 * recognisable subset. An engine keeps the rules it has loaded, so a test that edits rules needs a
 * new engine, a forced load or an invalidated cache before it checks again.
 */
#include "core/alarm_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/engine_fixture.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using testing::EngineTest;
using testing::SampleValues;

class AlarmEngineTest : public EngineTest {
  protected:
    // The bounds are Value rather than double so that a test can pass a null for a rule open on
    // one side. A rule is enabled unless the caller passes 0 last.
    static void add_rule(const std::string& name, const std::string& metric, Value min, Value max,
                         const std::string& level = "严重", int enabled = 1) {
        get_db().execute(
            "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
            "alarm_level, is_enabled) VALUES (?, ?, ?, ?, ?, ?)",
            {name, metric, min, max, level, enabled});
    }

    // Local time `days` days from now, "%Y-%m-%d %H:%M:%S".
    static std::string days_from_now(int days) {
        // A day is a fixed 24 hours here and the time of day is kept, so a negative count gives a
        // moment in the past, not a midnight.
        return local_time::format(local_time::Clock::now() + std::chrono::hours(24 * days));
    }
};

// Four rules are set up but two alarms are expected: the disabled rule adds none, and neither does
// the humidity that sits exactly on its upper bound.
TEST_F(AlarmEngineTest, CheckDeviceComparesLatestSampleWithEnabledRules) {
    add_rule("CPU高温", "cpu_temp", 10.0, 75.0);
    add_rule("电压", "power_voltage", 200.0, 240.0, "紧急");
    add_rule("停用", "disk_usage", 0.0, 1.0, "一般", 0);
    add_rule("湿度", "room_humidity", 30.0, 70.0);
    std::int64_t id = add_device("srv");
    SampleValues older;
    older.timestamp = "2024-01-01 11:00:00";
    SampleValues latest;
    latest.cpu_temp = 75.004;  // rounds to 75.0 but is above the bound
    // Below the minimum of 200.0 by a small margin; the entry reports it rounded to two decimals,
    // 199.99, with is_high false.
    latest.power_voltage = 199.987;
    latest.room_humidity = 70.0;  // equal to the bound: in range
    add_sample(id, latest);
    // The older sample goes in last on purpose: an engine that took the most recently inserted row
    // instead of the latest timestamp would read the wrong values.
    add_sample(id, older);

    AlarmEngine engine;
    std::vector<AlarmEntry> alarms = engine.check_device(id);
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0].rule_name, "CPU高温");
    EXPECT_EQ(alarms[0].metric, "cpu_temp");
    // The comparison uses the raw 75.004, which exceeds 75.0, while the entry carries the rounded
    // value. An alarm can therefore show a current value equal to its own threshold.
    EXPECT_EQ(alarms[0].current_value, 75.0);
    EXPECT_EQ(alarms[0].threshold_min, 10.0);
    EXPECT_EQ(alarms[0].threshold_max, 75.0);
    EXPECT_TRUE(alarms[0].is_high);
    EXPECT_EQ(alarms[1].rule_name, "电压");
    EXPECT_EQ(alarms[1].current_value, 199.99);
    EXPECT_EQ(alarms[1].alarm_level, "紧急");
    EXPECT_FALSE(alarms[1].is_high);
}

TEST_F(AlarmEngineTest, BoundsAndNullBounds) {
    struct Case {
        Value min;
        Value max;
        double value;
        int alarms;
        // Read when an alarm is expected; in the rows with 0 alarms it is a filler.
        bool is_high;
    };
    const Case cases[] = {
        {10.0, 75.0, 75.0, 0, false},      {10.0, 75.0, 75.01, 1, true},
        {10.0, 75.0, 10.0, 0, false},      {10.0, 75.0, 9.99, 1, false},
        {Value(), 75.0, -100.0, 0, false}, {Value(), 75.0, 80.0, 1, true},
        {10.0, Value(), 1e9, 0, false},    {10.0, Value(), 5.0, 1, false},
        {Value(), Value(), 1e9, 0, false},
    };
    std::int64_t id = add_device("srv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min.repr() + " .. " + c.max.repr() + " value " + std::to_string(c.value));
        // The device stays but rules and samples are cleared, so a case sees exactly one rule and
        // one sample and its alarm count cannot include leftovers.
        get_db().execute("DELETE FROM alarm_rules");
        get_db().execute("DELETE FROM monitor_data");
        add_rule("r", "cpu_temp", c.min, c.max);
        SampleValues v;
        v.cpu_temp = c.value;
        add_sample(id, v);
        // A new engine for each case, because one that was reused would still hold the previous
        // case's rule in its cache.
        std::vector<AlarmEntry> alarms = AlarmEngine().check_device(id);
        ASSERT_EQ(static_cast<int>(alarms.size()), c.alarms);
        if (c.alarms == 1) {
            EXPECT_EQ(alarms[0].is_high, c.is_high);
            // The entry must return the rule's own bounds, a null one included, in the form
            // opt_real gives it.
            EXPECT_EQ(alarms[0].threshold_min, c.min.opt_real());
            EXPECT_EQ(alarms[0].threshold_max, c.max.opt_real());
        }
    }
}

// A latency below a bound is never a fault, whatever the rule says (older files seeded one of
// 1 ms); above its upper bound it is, and other metrics keep both bounds.
TEST_F(AlarmEngineTest, ALatencyBelowItsLowerBoundBreaksNoRule) {
    struct Case {
        const char* metric;
        double value;
        int alarms;
    };
    // With bounds 1 to 100, a latency of 0.02 raises nothing and 100.5 raises one alarm. The
    // cpu_temp row at 0.3 shows that the exemption belongs to the latency metric and not to low
    // values in general.
    const Case cases[] = {
        {"network_latency", 0.02, 0}, {"network_latency", 0.0, 0},   {"network_latency", 0.3, 0},
        {"network_latency", 50.0, 0}, {"network_latency", 100.5, 1}, {"cpu_temp", 0.3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.metric) + " " + std::to_string(c.value));
        get_db().execute("DELETE FROM alarm_rules");
        add_rule("r", c.metric, 1.0, 100.0, "一般");
        // Builds a one-column row without touching the sample table, which is enough for
        // check_sample because the single rule names that column. The metric is an alias and
        // cannot be a bound parameter, so it is formatted into the SQL.
        Row sample = *get_db().query_one(fmt::format("SELECT {:.2f} AS {}", c.value, c.metric));
        EXPECT_EQ(static_cast<int>(AlarmEngine().check_sample(sample).size()), c.alarms);
    }
}

// Each way of having nothing to compare gives an empty list rather than an error: no rules, a null
// value, a metric the sample has no column for, and a device without samples.
TEST_F(AlarmEngineTest, NothingToCompare) {
    std::int64_t id = add_device("srv");
    SampleValues v;
    v.cpu_temp = 99.0;
    v.memory_usage = Value();
    add_sample(id, v);
    AlarmEngine engine;
    EXPECT_TRUE(engine.check_device(id).empty());  // no enabled rule

    add_rule("内存", "memory_usage", 5.0, 90.0);  // null value: skipped
    add_rule("未知", "no_such_metric", 0.0, 1.0);
    // The engine has already loaded its rules once, so the cache is dropped to make sure the two
    // new ones are seen.
    engine.invalidate_cache();
    EXPECT_TRUE(engine.check_device(id).empty());
    EXPECT_TRUE(engine.check_device(add_device("无数据")).empty());
}

TEST_F(AlarmEngineTest, RuleCacheBelongsToTheInstanceAndEmptyCountsAsNotLoaded) {
    AlarmEngine engine;
    EXPECT_TRUE(engine.load_rules().empty());
    add_rule("a", "cpu_temp", 10.0, 75.0);
    EXPECT_EQ(engine.load_rules().size(), 1u);  // an empty cache is read again

    add_rule("b", "cpu_temp", 10.0, 80.0);
    EXPECT_EQ(engine.load_rules().size(), 1u);  // served from the cache
    // A second engine reads the table itself and finds both rules while the first still serves
    // one, so the cache is not shared.
    EXPECT_EQ(AlarmEngine().load_rules().size(), 2u);
    // Passing true reads the table again even though the cache is filled.
    EXPECT_EQ(engine.load_rules(true).size(), 2u);

    get_db().execute("UPDATE alarm_rules SET is_enabled = 0 WHERE rule_name = 'a'");
    engine.invalidate_cache();
    // Invalidating makes the next load read the table, and that read leaves out rule "a", which is
    // now disabled.
    Rows rules = engine.load_rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].get_text("rule_name"), "b");
}

TEST_F(AlarmEngineTest, CheckAllMarksAlarmedActiveDevicesOnly) {
    add_rule("CPU高温", "cpu_temp", 10.0, 75.0);
    add_rule("CPU过热", "cpu_temp", 10.0, 85.0, "紧急");
    SampleValues hot;
    hot.cpu_temp = 90.0;
    std::int64_t online_hot = add_device("a", "在线");
    std::int64_t online_ok = add_device("b", "在线");
    std::int64_t alarmed_ok = add_device("c", "告警");
    std::int64_t maintained_hot = add_device("d", "维护中");
    std::int64_t no_samples = add_device("e", "在线");
    add_sample(online_hot, hot);
    add_sample(online_ok);
    add_sample(alarmed_ok);
    add_sample(maintained_hot, hot);

    AlarmScanSummary summary = AlarmEngine().check_all();
    // Five devices exist. The one in "维护中" is skipped although its sample is hot, which leaves
    // four, including the one with no samples.
    EXPECT_EQ(summary.total_devices, 4);
    EXPECT_EQ(summary.alarmed_devices, 1);
    // Alarms are counted per broken rule, not per device: 90.0 exceeds both 75 and 85, so a single
    // device gives two.
    EXPECT_EQ(summary.total_alarms, 2);

    // Queries the row afresh at every call, so the checks below see what the scan stored.
    auto status = [](std::int64_t id) {
        return get_db().query_one("SELECT status, updated_at FROM devices WHERE id = ?", {id});
    };
    EXPECT_EQ(status(online_hot)->get_text("status"), "告警");
    EXPECT_NE(status(online_hot)->get_text("updated_at"), "2000-01-01 00:00:00");
    EXPECT_EQ(status(online_ok)->get_text("status"), "在线");
    // A device without alarms is not written at all: its updated_at keeps the value it was created
    // with.
    EXPECT_EQ(status(online_ok)->get_text("updated_at"), "2000-01-01 00:00:00");
    // A scan that finds no alarm does not put an alarmed device back to "在线".
    EXPECT_EQ(status(alarmed_ok)->get_text("status"), "告警");
    EXPECT_EQ(status(maintained_hot)->get_text("status"), "维护中");
    EXPECT_EQ(status(no_samples)->get_text("status"), "在线");
    // Scanning changes device status but creates no fault records.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 0);
}

// Holds two devices and five fault records. The insertion order differs from the date order (the
// orphan is newer than "old" but inserted after it), so sorting by id would not pass for sorting
// by date.
class FaultQueryTest : public AlarmEngineTest {
  protected:
    void SetUp() override {
        // The base set-up comes first, since the inserts below go into the database the fixture
        // provides.
        AlarmEngineTest::SetUp();
        server = add_device("服务器-01", "在线", "服务器");
        sw = add_device("交换机-01", "在线", "交换机");
        today = add_fault(server, "网络故障", "未处理", days_from_now(0), "严重",
                          "网络延迟达到150.0ms");
        yesterday =
            add_fault(sw, "散热故障", "处理中", days_from_now(-1), "一般", "CPU温度达到80.0℃");
        old =
            add_fault(sw, "磁盘告警", "已处理", days_from_now(-10), "紧急", "磁盘使用率达到96.0%");
        // No device has the id 999, so this record shows whether a query keeps rows whose device
        // is missing.
        orphan = add_fault(999, "电源故障", "已忽略", days_from_now(-3), "紧急", "电源电压异常");
        // An empty created_at tests how sorting, date filters and counts treat a record without a
        // date.
        undated = add_fault(server, "内存异常", "未处理", "", "一般", "内存使用率95.0%");
    }

    // Keeps the order of the rows, so comparing the result with a list checks the sorting as well
    // as the selection.
    std::vector<std::int64_t> ids(const Rows& rows) {
        std::vector<std::int64_t> out;
        for (const Row& r : rows) out.push_back(r.get_int("id"));
        return out;
    }

    std::int64_t server = 0, sw = 0;
    std::int64_t today = 0, yesterday = 0, old = 0, orphan = 0, undated = 0;
};

TEST_F(FaultQueryTest, FiltersAreBoundAndJoinedWithAnd) {
    using Ids = std::vector<std::int64_t>;
    std::string today_date = local_time::today_text();
    // The first ten characters of the formatted time are its date, the form the date filters take.
    std::string four_days_ago = days_from_now(-4).substr(0, 10);
    AlarmEngine engine;
    // Newest first; "全部" and empty texts impose nothing; the undated record sorts last.
    EXPECT_EQ(ids(engine.query_fault_records("全部", "全部", "全部", "", "", "")),
              (Ids{today, yesterday, orphan, old, undated}));
    EXPECT_EQ(ids(engine.query_fault_records("未处理")), (Ids{today, undated}));
    EXPECT_EQ(ids(engine.query_fault_records({}, "紧急")), (Ids{orphan, old}));
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, "交换机")), (Ids{yesterday, old}));
    // A start date drops "old" at ten days back and the undated record, whose empty text is not on
    // or after any date.
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, four_days_ago)),
              (Ids{today, yesterday, orphan}));
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, four_days_ago, four_days_ago)), Ids{});
    // An end date covers that whole day, since today's record carries a time of day and is still
    // returned. The undated record is excluded by an end date too.
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, today_date)),
              (Ids{today, yesterday, orphan, old}));
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "网络")), (Ids{today}));
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "温度")), (Ids{yesterday}));
    // The keyword is looked up in the fault type as well as the description: three types contain
    // "故障", while "温度" above occurs in a description alone.
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "故障")),
              (Ids{today, yesterday, orphan}));
    EXPECT_EQ(
        ids(engine.query_fault_records("未处理", "严重", "服务器", today_date, today_date, "网络")),
        (Ids{today}));
    // The last argument limits the number of rows after sorting, so 2 keeps the two newest.
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, {}, 2)), (Ids{today, yesterday}));
    // "%" and "_" in the keyword are the characters themselves, not wildcards.
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "96.0%")), (Ids{old}));
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "%")), (Ids{old, undated}));
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "_")), Ids{});
    EXPECT_EQ(ids(engine.query_fault_records({}, {}, {}, {}, {}, "网络%")), Ids{});
    // Quotes in a filter are data, not SQL.
    EXPECT_TRUE(engine.query_fault_records("' OR '1'='1").empty());
}

// An operator types a device's name and expects its records: through the search index (three
// characters or more) and through LIKE (shorter), newest first, with the other filters.
TEST_F(FaultQueryTest, KeywordAlsoMatchesTheDeviceName) {
    using Ids = std::vector<std::int64_t>;
    // "01" has two characters and takes the LIKE path; it matches both device names and so finds
    // every record but the orphan. "服务器-02" differs from a real name in its last character and
    // must find nothing.
    struct Case {
        const char* keyword;
        std::optional<std::string> status, level;
        Ids expected;
    } cases[] = {
        {"服务器-01", {}, {}, {today, undated}},
        {"交换机", {}, {}, {yesterday, old}},
        {"01", {}, {}, {today, yesterday, old, undated}},
        {"服务器-01", "未处理", {}, {today, undated}},
        {"服务器-01", {}, "严重", {today}},
        {"交换机-01", "处理中", "一般", {yesterday}},
        {"服务器-02", {}, {}, {}},
    };
    AlarmEngine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        EXPECT_EQ(ids(engine.query_fault_records(c.status, c.level, {}, {}, {}, c.keyword)),
                  c.expected);
    }
}

// Column names are compared as an ordered list, so adding, dropping or moving a column in the
// query fails here. The orphan's row survives the join with both device columns null.
TEST_F(FaultQueryTest, RowsCarryEveryColumnAndTheJoinedDevice) {
    Rows rows = AlarmEngine().query_fault_records();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{
                                     "id", "device_id", "fault_type", "fault_level", "fault_desc",
                                     "diagnosis_result", "repair_suggestion", "status",
                                     "created_at", "resolved_at", "held_reason", "device_name",
                                     "device_type"}));
    EXPECT_EQ(rows[0].get_text("device_name"), "服务器-01");
    EXPECT_EQ(rows[0].get_text("device_type"), "服务器");
    EXPECT_TRUE(rows[2]["device_name"].is_null());  // the orphan
    EXPECT_TRUE(rows[2]["device_type"].is_null());
}

TEST_F(FaultQueryTest, MarkResolvedAndIgnored) {
    AlarmEngine engine;
    EXPECT_FALSE(engine.mark_resolved(12345));
    EXPECT_FALSE(engine.mark_ignored(12345));
    // Marking an unknown id returns false and leaves no entry in the operation log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);

    EXPECT_TRUE(engine.mark_ignored(today));
    Row entry = last_operation();
    EXPECT_EQ(entry.get_text("operation_type"), "告警处理");
    EXPECT_EQ(entry.get_text("operation_content"), "手动忽略故障 ID=" + std::to_string(today));
    EXPECT_EQ(entry.get_text("operator"), "运维人员");

    EXPECT_TRUE(engine.mark_resolved(today));  // from "已忽略" too
    auto record = get_db().query_one("SELECT * FROM fault_records WHERE id = ?", {today});
    EXPECT_EQ(record->get_text("status"), "已处理");
    // Resolving a record also fills in its resolved_at.
    EXPECT_FALSE(record->get_text("resolved_at").empty());
    EXPECT_EQ(last_operation().get_text("operation_content"),
              "手动标记故障 ID=" + std::to_string(today) + " 为已处理");
}

TEST_F(FaultQueryTest, StatisticsAndFaultTypes) {
    AlarmEngine engine;
    AlarmStatistics stats = engine.get_statistics();
    EXPECT_EQ(stats.today_count, 1);
    // The week starts at the UTC date seven days back; -1, -3 and today are inside, -10 not.
    EXPECT_EQ(stats.week_count, 3);
    // Pending covers "处理中" as well as "未处理": today, yesterday and the undated record.
    EXPECT_EQ(stats.pending_count, 3);
    // The level counts span the whole table whatever the date or status, so the undated and the
    // resolved records are included: 2 + 1 + 2 = 5.
    EXPECT_EQ(stats.by_level,
              (std::map<std::string, std::int64_t>{{"一般", 2}, {"严重", 1}, {"紧急", 2}}));
    EXPECT_EQ(stats.by_type.size(), 5u);
    // Operator[] would add a missing key to the map, so the size is checked before this lookup.
    EXPECT_EQ(stats.by_type["网络故障"], 1);

    EXPECT_EQ(engine.get_fault_types(),
              (std::vector<std::string>{"全部", "内存异常", "散热故障", "电源故障", "磁盘告警",
                                        "网络故障"}));  // byte order of the UTF-8 texts
}

TEST_F(AlarmEngineTest, StatisticsOfAnEmptyTable) {
    AlarmStatistics stats = AlarmEngine().get_statistics();
    EXPECT_EQ(stats.today_count, 0);
    EXPECT_EQ(stats.week_count, 0);
    EXPECT_EQ(stats.pending_count, 0);
    EXPECT_TRUE(stats.by_level.empty());
    EXPECT_TRUE(stats.by_type.empty());
    // The "全部" entry is present even when no fault type exists.
    EXPECT_EQ(AlarmEngine().get_fault_types(), std::vector<std::string>{"全部"});
}

TEST_F(AlarmEngineTest, DatabaseFailuresGiveNeutralResults) {
    // Inserted before the connection closes, so the false from mark_resolved below comes from the
    // failed database and not from an unknown id.
    std::int64_t id = add_fault(1, "网络故障");
    // Captures console output for the rest of the test, while the calls below run against a closed
    // database.
    console::Capture quiet;
    get_db().close();
    AlarmEngine engine;
    EXPECT_FALSE(engine.mark_resolved(id));
    EXPECT_TRUE(engine.query_fault_records().empty());
    EXPECT_EQ(engine.get_fault_types(), std::vector<std::string>{"全部"});
    EXPECT_EQ(engine.get_statistics().pending_count, 0);
    EXPECT_TRUE(engine.check_device(1).empty());
}

}  // namespace
}  // namespace nimbrel
