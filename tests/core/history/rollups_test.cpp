// The roll-ups equal a recomputation from the raw samples: kept by the collection (its open
// minute finished by a later run's fill), filled in for samples written before them, across
// minute and hour boundaries, gaps, NULL values and a change of the local clock.
#include "core/history/rollups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "database/migrations.hpp"
#include "support/schema_steps.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using rollups::Accumulator;
using rollups::Aggregate;
using rollups::BucketKey;
using rollups::Buckets;

// Sets the local time zone for the scope (and the C library's view of it).
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// 2026-10-25 00:00 UTC: 02:00 in Berlin, where the hour 02:00–03:00 is then lived twice (an
// hour later it is 02:00 again). 2026-03-08 07:00 UTC: New York's clock jumps from 02:00 to
// 03:00.
constexpr std::int64_t kBerlinFallBack = 1792886400;
constexpr std::int64_t kNewYorkSpringForward = 1772953200;

struct ZoneCase {
    const char* zone;
    std::int64_t start;  // UTC seconds; the run covers the few hours after it
};

const ZoneCase kZones[] = {
    {"UTC", 1780000000},
    {"Europe/Berlin", kBerlinFallBack - 2 * 3600},
    {"America/New_York", kNewYorkSpringForward - 2 * 3600},
    {"Asia/Kolkata", 1780000000 + 17},  // half-hour offset
};

// A sample as the test wrote it.
struct Written {
    std::int64_t device_id;
    std::int64_t epoch;
};

// Random cycles: an interval of 3 to 17 seconds, now and then a pause of up to 25 minutes (a
// stopped engine), each device answering or not (a gap), each value NULL now and then.
std::vector<std::pair<std::int64_t, std::vector<Sample>>> random_cycles(
    std::mt19937& rng, std::int64_t start, std::int64_t span) {
    std::vector<std::pair<std::int64_t, std::vector<Sample>>> cycles;
    std::uniform_int_distribution<int> step(3, 17), pause(60, 1500), percent(0, 99);
    std::uniform_real_distribution<double> value(-20.0, 400.0);
    for (std::int64_t t = start; t < start + span; t += percent(rng) < 2 ? pause(rng) : step(rng)) {
        std::vector<Sample> samples;
        for (std::int64_t device = 1; device <= 4; ++device) {
            if (percent(rng) < 15) continue;
            Sample& s = samples.emplace_back();
            s.device_id = device;
            for (auto& v : s.values) {
                if (percent(rng) >= 10) v = std::round(value(rng) * 100) / 100;
            }
        }
        cycles.emplace_back(t, std::move(samples));
    }
    return cycles;
}

class RollupsTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }

    // The roll-up table as stored.
    static Buckets read_table(std::string_view table) {
        Buckets out;
        for (const Row& row : get_db().query(fmt::format("SELECT * FROM {}", table))) {
            Aggregate& a = out[{row.get_int("device_id"), row.get_int("bucket")}];
            a.n = row.get_int("n");
            for (std::size_t i = 0; i < METRIC_COLUMNS.size(); ++i) {
                const std::string m(METRIC_COLUMNS[i]);
                a.metrics[i].n = row.get_int(m + "_n");
                a.metrics[i].min = row.get_real(m + "_min");
                a.metrics[i].max = row.get_real(m + "_max");
                a.metrics[i].sum = row.get_real(m + "_sum");
            }
        }
        return out;
    }

    // Minute and hour buckets recomputed from monitor_data as stored, each row at the epoch the
    // test wrote it with (rows in id order match `written`).
    static std::pair<Buckets, Buckets> recompute(const std::vector<Written>& written) {
        Rows rows = get_db().query("SELECT * FROM monitor_data ORDER BY id");
        EXPECT_EQ(rows.size(), written.size());
        Buckets minutes, hours;
        for (std::size_t r = 0; r < rows.size() && r < written.size(); ++r) {
            EXPECT_EQ(rows[r].get_int("device_id"), written[r].device_id);
            MetricValues values;
            for (std::size_t i = 0; i < METRIC_COLUMNS.size(); ++i) {
                values[i] = rows[r][METRIC_COLUMNS[i]].opt_real();
            }
            std::int64_t e = written[r].epoch;
            minutes[{written[r].device_id, rollups::bucket_of(e, 60)}].add(values);
            hours[{written[r].device_id, rollups::bucket_of(e, 3600)}].add(values);
        }
        return {minutes, hours};
    }

    static void expect_equal(const Buckets& stored, const Buckets& expected,
                             std::string_view what) {
        ASSERT_EQ(stored.size(), expected.size()) << what;
        for (const auto& [key, want] : expected) {
            auto found = stored.find(key);
            ASSERT_NE(found, stored.end())
                << what << " device " << key.device_id << " bucket " << key.bucket;
            const Aggregate& got = found->second;
            EXPECT_EQ(got.n, want.n) << what << " bucket " << key.bucket;
            for (std::size_t i = 0; i < want.metrics.size(); ++i) {
                EXPECT_EQ(got.metrics[i].n, want.metrics[i].n) << what << " metric " << i;
                if (want.metrics[i].n == 0) continue;
                EXPECT_EQ(got.metrics[i].min, want.metrics[i].min) << what << " metric " << i;
                EXPECT_EQ(got.metrics[i].max, want.metrics[i].max) << what << " metric " << i;
                EXPECT_NEAR(got.metrics[i].sum, want.metrics[i].sum, 1e-6)
                    << what << " metric " << i;
            }
        }
    }

    // Runs the fill to its end in steps of `ids` ids.
    static void fill_all(std::int64_t ids) {
        rollups::Fill fill;
        while (fill.step(get_db(), ids)) {
        }
        EXPECT_EQ(rollups::pending_ids(get_db()), 0);
    }

    static void add_devices() {
        for (int d = 1; d <= 4; ++d) {
            get_db().execute("INSERT INTO devices (name, device_type) VALUES (?, '服务器')",
                             {fmt::format("设备-{}", d)});
        }
    }
};

// The collection's roll-ups over random cycles; the minutes still held when the engine goes are
// left to the next run's fill. The Berlin run ends in the second of its two 02:00 hours, so the
// fill reads that minute's local times where each has two readings.
TEST_F(RollupsTest, CollectionKeepsRollupsEqualToARecomputation) {
    add_devices();
    for (const ZoneCase& zone : kZones) {
        SCOPED_TRACE(zone.zone);
        ScopedTimeZone tz(zone.zone);
        get_db().execute("DELETE FROM monitor_data");
        for (auto table : ROLLUP_TABLES) get_db().execute(fmt::format("DELETE FROM {}", table));
        std::mt19937 rng(static_cast<unsigned>(zone.start));
        std::vector<Written> written;
        {
            console::Capture quiet;
            MonitorEngine engine(5.0);
            ASSERT_TRUE(engine.prepare_rollups());
            for (const auto& [epoch, samples] : random_cycles(rng, zone.start, 4 * 3600)) {
                engine._store_cycle(epoch, samples);
                for (const auto& s : samples) written.push_back({s.device_id, epoch});
            }
            EXPECT_FALSE(engine.held_rollups_for_testing().empty());
        }
        {
            console::Capture quiet;
            MonitorEngine next_run(5.0);
            ASSERT_TRUE(next_run.prepare_rollups());
            EXPECT_GT(rollups::pending_ids(get_db()), 0);  // the lost minutes held
            fill_all(7);
        }
        auto [minutes, hours] = recompute(written);
        expect_equal(read_table("rollup_minute"), minutes, "minute");
        expect_equal(read_table("rollup_hour"), hours, "hour");
    }
}

// The collection writes an hour's rows once the hour is over. Runs that stop in the middle of
// an hour (the next one going on in the same hour while the fill folds in the minute the last
// one held) leave hours that the next start completes from the minute rows.
TEST_F(RollupsTest, HoursOfRunsStoppedMidHourEqualARecomputation) {
    ScopedTimeZone tz("UTC");
    add_devices();
    std::mt19937 rng(11);
    std::vector<Written> written;
    auto cycles = random_cycles(rng, 1780000000 + 1200, 3 * 3600);
    std::size_t c = 0;
    for (std::size_t stop : {cycles.size() / 3, cycles.size() * 2 / 3, cycles.size()}) {
        console::Capture quiet;
        MonitorEngine run(5.0);
        ASSERT_TRUE(run.prepare_rollups());
        rollups::Fill fill;
        for (; c < stop; ++c) {
            run._store_cycle(cycles[c].first, cycles[c].second);
            for (const auto& s : cycles[c].second) written.push_back({s.device_id, cycles[c].first});
            fill.step(get_db(), 5);
        }
        while (fill.step(get_db(), 5)) {
        }
    }
    {
        console::Capture quiet;
        MonitorEngine next_run(5.0);
        ASSERT_TRUE(next_run.prepare_rollups());
        fill_all(1000);
    }
    auto [minutes, hours] = recompute(written);
    expect_equal(read_table("rollup_minute"), minutes, "minute");
    expect_equal(read_table("rollup_hour"), hours, "hour");
}

// Runs that stop mid-hour, each writing the minutes it holds as it stops (the next one going on
// in the same hour): no start has anything to fold in, and the tables equal a recomputation.
TEST_F(RollupsTest, RunsThatWriteWhatTheyHoldAtTheirStopLeaveNothingToFoldIn) {
    ScopedTimeZone tz("UTC");
    add_devices();
    std::mt19937 rng(23);
    std::vector<Written> written;
    auto cycles = random_cycles(rng, 1780000000 + 1200, 3 * 3600);
    std::size_t c = 0;
    for (std::size_t stop : {cycles.size() / 3, cycles.size() / 3 + 1, cycles.size() * 2 / 3,
                             cycles.size()}) {
        console::Capture quiet;
        MonitorEngine run(5.0);
        ASSERT_TRUE(run.prepare_rollups());
        EXPECT_EQ(rollups::pending_ids(get_db()), 0);
        for (; c < stop; ++c) {
            run._store_cycle(cycles[c].first, cycles[c].second);
            for (const auto& s : cycles[c].second) written.push_back({s.device_id, cycles[c].first});
        }
        ASSERT_TRUE(run.write_held_rollups());
        EXPECT_TRUE(run.held_rollups_for_testing().empty());
    }
    {
        console::Capture quiet;
        MonitorEngine next_run(5.0);
        ASSERT_TRUE(next_run.prepare_rollups());
        EXPECT_EQ(rollups::pending_ids(get_db()), 0);
    }
    auto [minutes, hours] = recompute(written);
    expect_equal(read_table("rollup_minute"), minutes, "minute");
    expect_equal(read_table("rollup_hour"), hours, "hour");
}

// The engine's own stop writes the minutes its run holds: a restart folds nothing in.
TEST_F(RollupsTest, AStopWritesTheMinutesItsRunHolds) {
    add_devices();
    for (const char* status : {"在线", "告警"}) {
        get_db().execute("UPDATE devices SET status = ? WHERE id % 2 = ?",
                         {status, std::string(status) == "在线" ? 1 : 0});
    }
    {
        console::Capture quiet;
        MonitorEngine engine(3600);
        ASSERT_TRUE(engine.prepare_rollups());
        std::atomic<int> cycles{0};
        engine.add_callback([&] { ++cycles; });
        engine.start();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cycles.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(cycles.load(), 1);
        EXPECT_FALSE(engine.held_rollups_for_testing().empty());
        engine.stop();
        EXPECT_TRUE(engine.held_rollups_for_testing().empty());
    }
    console::Capture quiet;
    MonitorEngine restart(3600);
    ASSERT_TRUE(restart.prepare_rollups());
    EXPECT_EQ(rollups::pending_ids(get_db()), 0);
    const Buckets minutes = read_table("rollup_minute");
    ASSERT_EQ(minutes.size(), 4u);
    for (const auto& [key, aggregate] : minutes) EXPECT_EQ(aggregate.n, 1) << key.device_id;
    EXPECT_EQ(read_table("rollup_hour").size(), 4u);
}

// The minutes of a block are one Aggregate per device-minute, and their memory goes once the
// block is written.
TEST_F(RollupsTest, TheMinutesOfABlockTakeAnAggregateEachAndGoOnceWritten) {
    ScopedTimeZone tz("UTC");
    constexpr int kDevices = 300;
    for (int d = 1; d <= kDevices; ++d) {
        get_db().execute("INSERT INTO devices (name, device_type) VALUES (?, '服务器')",
                         {fmt::format("设备-{}", d)});
    }
    auto cycle = [](std::int64_t epoch) {
        std::vector<Sample> samples;
        for (int d = 1; d <= kDevices; ++d) samples.push_back(MonitorEngine::_generate_mock_data(d, epoch));
        return samples;
    };
    console::Capture quiet;
    MonitorEngine engine(5.0);
    ASSERT_TRUE(engine.prepare_rollups());
    constexpr std::int64_t kBlock = 1780000800;  // a block's start (and an hour's)
    static_assert(kBlock % rollups::WRITE_BLOCK == 0);
    for (std::int64_t t = kBlock; t < kBlock + rollups::WRITE_BLOCK; t += 15) {
        engine._store_cycle(t, cycle(t));
    }
    const std::size_t device_minutes = kDevices * rollups::WRITE_BLOCK / rollups::MINUTE;
    ASSERT_EQ(engine.held_rollups_for_testing().size(), device_minutes);
    const std::size_t full = engine.held_rollups_bytes_for_testing();
    // A device-minute costs its Aggregate; the rest (device index, the hour) is per device.
    EXPECT_LT(full, device_minutes * sizeof(Aggregate) + kDevices * 200);
    engine._store_cycle(kBlock + rollups::WRITE_BLOCK, cycle(kBlock + rollups::WRITE_BLOCK));
    EXPECT_EQ(engine.held_rollups_for_testing().size(), static_cast<std::size_t>(kDevices));
    // One minute held, and the hour so far: a device's two Aggregates and its index entry.
    EXPECT_LT(engine.held_rollups_bytes_for_testing(), kDevices * (2 * sizeof(Aggregate) + 200));
}

// Samples written before the roll-ups existed (a version 2 file of today's program) across the
// repeated hour of a daylight-saving change, filled in small steps while the collection goes
// on and adds to the same buckets.
TEST_F(RollupsTest, FillOfAnExistingDatabaseEqualsARecomputation) {
    ScopedTimeZone tz("Europe/Berlin");
    add_devices();
    std::mt19937 rng(5);
    std::vector<Written> written;
    auto cycles = random_cycles(rng, kBerlinFallBack - 3 * 3600, 6 * 3600);
    const std::size_t before = cycles.size() * 2 / 3;
    {
        console::Capture quiet;
        MonitorEngine old_program(5.0);
        for (std::size_t c = 0; c < before; ++c) {
            old_program._store_cycle(cycles[c].first, cycles[c].second);
            for (const auto& s : cycles[c].second)
                written.push_back({s.device_id, cycles[c].first});
        }
    }
    // Back to version 2: the file as the program before the roll-ups left it.
    testing::drop_version_11(get_db());
    testing::drop_version_10(get_db());
    testing::drop_version_9(get_db());
    testing::drop_version_8(get_db());
    for (auto table :
         {"rollup_minute", "rollup_hour", "rollup_state", "rollup_pending", "patrol_state",
          "collector_heartbeat"}) {
        ASSERT_GE(get_db().execute(fmt::format("DROP TABLE {}", table)), 0);
    }
    get_db().execute("PRAGMA user_version = 2");
    {
        console::Capture quiet;
        ASSERT_TRUE(init_database());
    }
    ASSERT_EQ(schema_version(get_db()), SCHEMA_VERSION);  // migrated to the current version
    {
        console::Capture quiet;
        MonitorEngine engine(5.0);
        ASSERT_TRUE(engine.prepare_rollups());
        EXPECT_EQ(rollups::pending_ids(get_db()), static_cast<std::int64_t>(written.size()));
        rollups::Fill fill;
        for (std::size_t c = before; c < cycles.size(); ++c) {
            engine._store_cycle(cycles[c].first, cycles[c].second);
            for (const auto& s : cycles[c].second)
                written.push_back({s.device_id, cycles[c].first});
            fill.step(get_db(), 13);
        }
        while (fill.step(get_db(), 13)) {
        }
    }
    {
        console::Capture quiet;
        MonitorEngine next_run(5.0);
        ASSERT_TRUE(next_run.prepare_rollups());
        fill_all(1000);
    }
    auto [minutes, hours] = recompute(written);
    expect_equal(read_table("rollup_minute"), minutes, "minute");
    expect_equal(read_table("rollup_hour"), hours, "hour");
    // The repeated local hour 02:00 is two hour buckets, an hour apart.
    EXPECT_TRUE(hours.contains({1, kBerlinFallBack}) && hours.contains({1, kBerlinFallBack + 3600}))
        << "device 1 sampled through both 02:00 hours";
}

// Where the roll-ups end, from rollup_state and the first sample they do not hold.
TEST_F(RollupsTest, FrontierNamesWhatTheRollupsDoNotHoldYet) {
    ScopedTimeZone tz("UTC");
    add_devices();
    constexpr std::int64_t kHour = 1780002000;  // 2026-05-28 21:00:00 UTC
    struct Case {
        std::optional<std::int64_t> hours_from;
        bool sample_above_covered;
        std::optional<std::int64_t> minute, hour;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt},  // everything written
        {kHour + 600, false, std::nullopt, kHour},          // an hour not over, nothing held
        {std::nullopt, true, kHour + 25 * 60, kHour},       // held minutes, whole hours written
        {kHour - 1200, true, kHour + 25 * 60, kHour - 3600},
    };
    for (const Case& c : cases) {
        get_db().execute("DELETE FROM monitor_data");
        get_db().execute("INSERT INTO monitor_data (device_id, timestamp) VALUES (1, ?)",
                         {"2026-05-28 20:10:00"});
        get_db().execute(
            "UPDATE rollup_state SET covered_to = (SELECT MAX(id) FROM monitor_data), "
            "hours_from = ?",
            {c.hours_from ? Value(static_cast<long long>(*c.hours_from)) : Value()});
        if (c.sample_above_covered) {
            get_db().execute("INSERT INTO monitor_data (device_id, timestamp) VALUES (1, ?)",
                             {"2026-05-28 21:25:13"});
        }
        std::optional<rollups::Frontier> frontier = rollups::frontier(get_db());
        ASSERT_TRUE(frontier);
        EXPECT_EQ(frontier->minute, c.minute);
        EXPECT_EQ(frontier->hour, c.hour);
    }
}

// The local time read back for the fill, around both changes of a zone's clock.
TEST_F(RollupsTest, LocalTimesAreReadBackAsTheInstantsTheyWereWrittenAt) {
    for (const ZoneCase& zone : kZones) {
        SCOPED_TRACE(zone.zone);
        ScopedTimeZone tz(zone.zone);
        rollups::LocalTimeReader reader;
        for (std::int64_t e = zone.start; e < zone.start + 5 * 3600; e += 7) {
            std::string text =
                local_time::format(local_time::Clock::time_point(std::chrono::seconds(e)));
            ASSERT_EQ(reader.read(text), e) << text;
        }
    }
    rollups::LocalTimeReader reader;
    for (const char* bad : {"", "2026-10-25", "2026-13-01 00:00:00", "2026-10-25 24:00:00",
                            "2026-10-25T01:00:00", "abcd-10-25 01:00:00"}) {
        EXPECT_EQ(reader.read(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace nimbrel
