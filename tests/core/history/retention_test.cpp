// Retention that runs by itself: each purge deletes exactly what is older than its setting,
// one operation entry records the counts, and the next run is due a day later.
#include "core/history/retention.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/settings/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

// Gives each test a fresh schema, plus helpers that write rows at chosen ages and read back what a
// purge left.
class RetentionTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }

    // Asks the database for the date, in UTC, so that rows are aged by the same calendar as their
    // stored text. A value of 0 gives today.
    static std::string utc_date(int days_back) {
        return get_db()
            .query_one("SELECT DATE('now', ?) AS d", {fmt::format("-{} days", days_back)})
            ->get_text("d");
    }

    // Writes a roll-up row that counts one sample but has no value for any metric, as a purge goes
    // by the bucket's time alone. The ASSERT leaves only this helper when it fails, not the
    // calling test.
    static void add_bucket(std::string_view table, std::int64_t device, std::int64_t bucket) {
        std::string columns = "device_id, bucket, n";
        std::string values = "?, ?, 1";
        // Column names and values grow together, two for each metric, so the statement follows
        // METRIC_COLUMNS when that list changes.
        for (std::string_view m : METRIC_COLUMNS) {
            columns += fmt::format(", {0}_n, {0}_sum", m);
            values += ", 0, 0";
        }
        ASSERT_EQ(
            get_db().execute(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, values),
                             {static_cast<long long>(device), static_cast<long long>(bucket)}),
            1);
    }

    using Keys = std::set<std::pair<std::int64_t, std::int64_t>>;
    // Returns the keys and not a count, so a purge that deletes the right number of wrong rows is
    // still caught.
    static Keys buckets(std::string_view table) {
        Keys out;
        for (const Row& row :
             get_db().query(fmt::format("SELECT device_id, bucket FROM {}", table))) {
            out.insert({row.get_int("device_id"), row.get_int("bucket")});
        }
        return out;
    }

    static std::vector<std::string> texts(const std::string& sql) {
        std::vector<std::string> out;
        for (const Row& row : get_db().query(sql)) out.push_back(row.values().at(0).as_text());
        return out;
    }
};

// Exactly half of each table is out of date here, which is still within the limit of the hold
// tested below. Adding more old rows without new ones would make the run skip the purge.
TEST_F(RetentionTest, EachPurgeDeletesExactlyWhatIsOlderAndOneEntryCountsThem) {
    // Days for samples, minutes, hours and log entries, in that order. All four differ, so a limit
    // applied to the wrong table shows up.
    const retention::Settings settings{3, 5, 10, 4};
    const std::int64_t now = retention::now_epoch();

    // Roll-ups: per tier and device (device 9 no longer exists), buckets from far back to
    // just after the cut-off.
    Keys kept_minutes, kept_hours;
    std::int64_t old_minutes = 0, old_hours = 0;
    struct Tier {
        std::string_view table;
        std::int64_t unit;
        int days;
        Keys* kept;
        std::int64_t* old;
    };
    for (const Tier& tier :
         {Tier{ROLLUP_TABLES[0], 60, settings.minute_days, &kept_minutes, &old_minutes},
          Tier{ROLLUP_TABLES[1], 3600, settings.hour_days, &kept_hours, &old_hours}}) {
        const std::int64_t cut = retention::cutoff_epoch(now, tier.days);
        for (std::int64_t device : {1, 2, 9}) {
            // Three times before the cut-off and three from it onwards, for three devices: 9 rows
            // to delete and 9 to keep in each tier. The closest pair, `cut - tier.unit` and `cut`,
            // pins the edge.
            std::vector<std::int64_t> times{cut - 40 * 86400, cut - 2 * tier.unit,
                                            cut - tier.unit,  cut,
                                            cut + tier.unit,  now - now % tier.unit};
            for (std::int64_t t : times) {
                add_bucket(tier.table, device, t);
                // A bucket that starts exactly at the cut-off is kept.
                if (t >= cut) {
                    tier.kept->insert({device, t});
                } else {
                    ++*tier.old;
                }
            }
        }
    }
    // Samples and operation entries on both sides of their cut-off dates.
    for (const std::string& stamp : {utc_date(4) + " 23:59:59", utc_date(3) + " 00:00:00",
                                     utc_date(30) + " 12:00:00", utc_date(0) + " 08:00:00"}) {
        // The limit is 3 days, so the last second of day 4 goes and the first second of day 3
        // stays: the cut falls at midnight UTC, not at the present time of day. Day 30 goes as
        // well, which makes two.
        get_db().execute(
            "INSERT INTO monitor_data (device_id, cpu_temp, timestamp) VALUES (1, 50, ?)", {stamp});
    }
    // The same edge for a limit of 4 days: day 5 at 23:59:59 goes, day 4 at 00:00:00 stays.
    for (const std::string& stamp : {utc_date(5) + " 23:59:59", utc_date(4) + " 00:00:00"}) {
        get_db().execute(
            "INSERT INTO operation_logs (operation_type, operation_content, created_at) "
            "VALUES ('配置', 'x', ?)",
            {stamp});
    }

    retention::Outcome outcome;
    {
        console::Capture quiet;
        outcome = retention::run(settings, now, {}, {});
    }
    EXPECT_EQ(outcome.samples.deleted, 2);
    EXPECT_EQ(outcome.minutes.deleted, old_minutes);
    EXPECT_EQ(outcome.hours.deleted, old_hours);
    EXPECT_EQ(outcome.logs.deleted, 1);
    EXPECT_EQ(buckets(ROLLUP_TABLES[0]), kept_minutes);
    EXPECT_EQ(buckets(ROLLUP_TABLES[1]), kept_hours);
    EXPECT_EQ(texts("SELECT timestamp FROM monitor_data ORDER BY timestamp"),
              (std::vector<std::string>{utc_date(3) + " 00:00:00", utc_date(0) + " 08:00:00"}));

    // One entry, written after the purge of the log, with every count.
    Rows entries = get_db().query(
        "SELECT operation_type, operation_content, operator FROM operation_logs "
        "WHERE operation_content LIKE '自动清理%'");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].get_text("operation_type"), "删除");
    EXPECT_EQ(entries[0].get_text("operator"), "系统");
    EXPECT_EQ(
        entries[0].get_text("operation_content"),
        fmt::format("自动清理过期数据：监控数据 2 条（超过 3 天），分钟汇总 {} 条（超过 5 天），"
                    "小时汇总 {} 条（超过 10 天），操作日志 1 条（超过 4 天）",
                    old_minutes, old_hours));

    // Due again a day later.
    EXPECT_EQ(retention::seconds_until_due(get_db(), now), 86400);
    // The run has stored `now` as its time, so the full 86400 seconds remain at that moment and
    // none a day later.
    EXPECT_EQ(retention::seconds_until_due(get_db(), now + 86400), 0);
}

// A clock far ahead (or a history far behind it) makes most of every table look old: nothing
// goes without the operator's word, the console says why, and the entry records it. A history
// with less than half past its limit is purged as usual.
TEST_F(RetentionTest, NoAutomaticPurgeTakesMoreThanHalfOfATable) {
    const retention::Settings settings{5, 5, 5, 5};
    const std::int64_t today = retention::now_epoch();
    constexpr std::int64_t kDay = 86400;
    struct Case {
        const char* name;
        // Days between today and the newest row of the history.
        int first_day_back;  // the history: ten days, one row a device and day, from here back
        int clock_ahead;     // days the retention's clock is ahead of the real one
        bool held;
    };
    for (const Case& c : {Case{"clock 400 days ahead", 0, 400, true},
                          Case{"history 400 days behind the clock", 400, 0, true},
                          Case{"four of ten days past the limit", 0, 0, false}}) {
        SCOPED_TRACE(c.name);
        // The cases share one database. The configuration is emptied too, so that nothing an
        // earlier run stored there carries over.
        for (const char* table :
             {"monitor_data", "rollup_minute", "rollup_hour", "operation_logs", "system_config"}) {
            get_db().execute(fmt::format("DELETE FROM {}", table));
        }
        for (int d = c.first_day_back; d < c.first_day_back + 10; ++d) {
            // Goes back to midnight UTC, then d days, then on to 12:00, the same moment as the
            // text stamps below. Noon is a whole multiple of both 60 and 3600, so it is a valid
            // bucket in either tier.
            const std::int64_t noon = today - today % kDay - d * kDay + 12 * 3600;
            for (std::int64_t device : {1, 2}) {
                get_db().execute(
                    "INSERT INTO monitor_data (device_id, cpu_temp, timestamp) VALUES (?, 50, ?)",
                    {static_cast<long long>(device), utc_date(d) + " 12:00:00"});
                add_bucket(ROLLUP_TABLES[0], device, noon);
                add_bucket(ROLLUP_TABLES[1], device, noon);
            }
            get_db().execute(
                "INSERT INTO operation_logs (operation_type, operation_content, created_at) "
                "VALUES ('配置', 'x', ?)",
                {utc_date(d) + " 12:00:00"});
        }

        retention::Outcome outcome;
        // Lives until the end of the round, because the checks below search what the run printed.
        console::Capture console;
        outcome = retention::run(settings, today + c.clock_ahead * kDay, {}, {});
        for (const sample_purge::Outcome* o :
             {&outcome.samples, &outcome.minutes, &outcome.hours, &outcome.logs}) {
            EXPECT_EQ(o->held, c.held);
            // In the last case days 6 to 9 are past the limit of 5, while day 5 at noon is still
            // kept. That is 4 days times 2 devices, 8 rows, or 4 for the log, which has one row a
            // day.
            EXPECT_EQ(o->deleted, c.held ? 0 : o == &outcome.logs ? 4 : 8);
        }
        // Ten days times two devices make 20 rows; without the 8 old ones 12 remain.
        EXPECT_EQ(get_db().get_table_count("monitor_data"), c.held ? 20 : 12);
        EXPECT_EQ(buckets(ROLLUP_TABLES[0]).size(), c.held ? 20u : 12u);
        EXPECT_EQ(buckets(ROLLUP_TABLES[1]).size(), c.held ? 20u : 12u);
        for (const char* caption : {"监控数据", "分钟汇总", "小时汇总", "操作日志"}) {
            // Checked in both directions: the notice must appear for each table when the purge is
            // held, and must be absent when it is not.
            EXPECT_EQ(console.contains(
                          fmt::format("[数据库] 自动清理已跳过{}: 超过一半的记录早于", caption)),
                      c.held)
                << console.text();
        }
        if (c.held) {
            EXPECT_EQ(
                texts("SELECT operation_content FROM operation_logs WHERE operation_content "
                      "LIKE '自动清理%'"),
                std::vector<std::string>{
                    "自动清理过期数据：监控数据 未清理（超过一半已过期，待确认）（超过 5 天），"
                    "分钟汇总 未清理（超过一半已过期，待确认）（超过 5 天），"
                    "小时汇总 未清理（超过一半已过期，待确认）（超过 5 天），"
                    "操作日志 未清理（超过一半已过期，待确认）（超过 5 天）"});
        }
    }
}

// Uses a fixed time, so the waits are plain sums: a run at 1779950000 was 50000 seconds ago and
// leaves 36400. Text that is no number and a time in the future both make a run due at once, so a
// bad value cannot put off the purge.
TEST_F(RetentionTest, ARunIsDueWhenADayHasPassedOrNoneIsKnown) {
    const std::int64_t now = 1780000000;
    struct Case {
        std::optional<std::string> stored;
        std::int64_t wait;
    };
    for (const Case& c : {Case{std::nullopt, 0}, Case{"1780000000", 86400}, Case{"1779913600", 0},
                          Case{"1779950000", 36400}, Case{"abc", 0}, Case{"1790000000", 0}}) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        // Removes the value of the case before, without which the case with none stored would not
        // be tested.
        get_db().execute("DELETE FROM system_config WHERE config_key = ?",
                         {std::string(retention::LAST_RUN_KEY)});
        if (c.stored) settings_queries::write_config(retention::LAST_RUN_KEY, *c.stored, "");
        EXPECT_EQ(retention::seconds_until_due(get_db(), now), c.wait);
    }
}

// Two values are usable and two are not: "7" is taken, " 400 " is taken despite its spaces, while
// "0" and "1.5" each give way to the default of 90. One bad setting leaves the others as stored.
TEST_F(RetentionTest, SettingsFallBackToTheirDefaultsWhenUnreadable) {
    settings_queries::write_config("data_retention", "7", "");
    settings_queries::write_config(retention::MINUTE_RETENTION_KEY, "0", "");
    settings_queries::write_config(retention::HOUR_RETENTION_KEY, " 400 ", "");
    settings_queries::write_config("log_retention", "1.5", "");
    retention::Settings s = retention::read_settings(get_db());
    EXPECT_EQ(std::tie(s.sample_days, s.minute_days, s.hour_days, s.log_days),
              std::make_tuple(7, 90, 400, 90));
}

}  // namespace
}  // namespace nimbrel
