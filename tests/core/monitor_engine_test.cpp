/*
 * Runs MonitorEngine against a temporary database and judges it by three traces: rows in
 * monitor_data, console lines held by a Capture, and thread names listed under /proc. Tests of the
 * loop start the engine, poll a counter that a callback or observer raises, and stop the engine
 * before comparing final totals, because the loop thread writes them. Those callbacks capture
 * locals of the test, so the engine has to be stopped before the locals go out of scope. The
 * remaining tests call the collection, sample generator, query and clean-up methods directly, with
 * no loop running.
 */
#include "core/monitor_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "config.hpp"
#include "core/collection/cycle.hpp"
#include "core/collection/observer.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Polls `condition` until it holds or 20 seconds pass.
bool wait_until(const std::function<bool()>& condition) {
    // The steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        // Checked only after the condition has failed, so a condition that already holds succeeds
        // without a sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Threads of this process named "MonitorThread": the engine's own. A joined thread can stay
// listed for a moment after the join, so a count is waited for rather than read once.
int monitor_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        // A thread may end between being listed and its comm file being read; the name then stays
        // empty and the thread is not counted.
        std::string name;
        std::getline(comm, name);
        if (name == "MonitorThread") ++count;
    }
    return count;
}

// Compares whole lines, so the same message with another number in it does not count.
int count_lines(const console::Capture& out, const std::string& line) {
    auto lines = out.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Tests rely on the fresh tables numbering devices from 1 in the order they are added, and use
// those ids in their expectations.
class MonitorEngineTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }

    // The name is built from the status, so devices added with the same status share a name; tests
    // tell them apart by id.
    void add_device(const std::string& status) {
        get_db().execute("INSERT INTO devices (name, device_type, status) VALUES (?, ?, ?)",
                         {"d" + status, "服务器", status});
    }

    // Counts the whole table, all devices and cycles together.
    std::int64_t samples() { return get_db().get_table_count("monitor_data"); }
};

// A value that parses is logged as stored and only then raised to the floor: "0" logs 0.0 and
// gives 1.0. One that does not parse leaves the default of 5.0 and logs the reason instead. Blanks
// around a number are accepted, while "nan" and the hexadecimal "0x10" are refused.
TEST_F(MonitorEngineTest, IntervalComesFromTheConfigurationWithAFloor) {
    struct Case {
        std::optional<std::string> stored;
        double interval;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, 5.0, {"[监控引擎] 初始化完成，采集间隔: 5.0秒"}},
        {"abc",
         5.0,
         {"[监控引擎] 加载配置失败，使用默认值: could not convert string to float: 'abc'",
          "[监控引擎] 初始化完成，采集间隔: 5.0秒"}},
        {"0",
         1.0,
         {"[监控引擎] 从配置加载采集间隔: 0.0秒", "[监控引擎] 初始化完成，采集间隔: 1.0秒"}},
        {"-3",
         1.0,
         {"[监控引擎] 从配置加载采集间隔: -3.0秒", "[监控引擎] 初始化完成，采集间隔: 1.0秒"}},
        {"2.5",
         2.5,
         {"[监控引擎] 从配置加载采集间隔: 2.5秒", "[监控引擎] 初始化完成，采集间隔: 2.5秒"}},
        {"nan",
         5.0,
         {"[监控引擎] 加载配置失败，使用默认值: could not convert string to float: 'nan'",
          "[监控引擎] 初始化完成，采集间隔: 5.0秒"}},
        {" 7\t",
         7.0,
         {"[监控引擎] 从配置加载采集间隔: 7.0秒", "[监控引擎] 初始化完成，采集间隔: 7.0秒"}},
        {"0x10",
         5.0,
         {"[监控引擎] 加载配置失败，使用默认值: could not convert string to float: '0x10'",
          "[监控引擎] 初始化完成，采集间隔: 5.0秒"}},
    };
    for (const auto& c : cases) {
        // Removes the previous case's row; the case without a stored value needs the table empty,
        // and then expects no line about loading.
        get_db().execute("DELETE FROM system_config");
        if (c.stored) {
            get_db().execute("INSERT INTO system_config (config_key, config_value) VALUES (?, ?)",
                             {"collect_interval", *c.stored});
        }
        // Has to exist before the engine, since the expected lines are printed during
        // construction.
        console::Capture out;
        MonitorEngine engine;
        EXPECT_EQ(engine.get_interval(), c.interval) << c.stored.value_or("(none)");
        EXPECT_EQ(out.lines(), c.lines) << c.stored.value_or("(none)");
    }
    console::Capture quiet;
    // An interval passed to the constructor meets the same floor as a stored one.
    EXPECT_EQ(MonitorEngine(0.3).get_interval(), 1.0);
}

TEST_F(MonitorEngineTest, SetIntervalKeepsItWithinOneSecondAndOneHour) {
    console::Capture out;
    MonitorEngine engine(5.0);
    // The range is 1 to 3600 at both ends. NaN compares false with everything, so it needs a
    // defined result of its own: the lower bound.
    const std::pair<double, double> cases[] = {
        {0.2, 1.0},
        {10, 10.0},
        {3600, 3600.0},
        {3600.5, 3600.0},
        {1e300, 3600.0},
        {HUGE_VAL, 3600.0},
        {std::nan(""), 1.0},
    };
    for (auto [asked, applied] : cases) {
        engine.set_interval(asked);
        EXPECT_EQ(engine.get_interval(), applied) << asked;
    }
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集间隔已更新为 10.0 秒"), 1);
    // The message carries the applied value, not the one asked for: 3600, 3600.5, 1e300 and
    // infinity each log 3600.0, hence four.
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集间隔已更新为 3600.0 秒"), 4);
    EXPECT_EQ(MonitorEngine(1e300).get_interval(), 3600.0);
}

// The loop sleeps an hour after its first cycle; a shorter interval must end that sleep.
TEST_F(MonitorEngineTest, AShorterIntervalEndsTheWaitUnderWay) {
    add_device("在线");
    console::Capture out;
    MonitorEngine engine(3600);
    std::atomic<int> cycles{0};
    engine.add_callback([&] { ++cycles; });
    engine.start();
    // An exact count cannot be missed by the polling here, as the next cycle is an hour away.
    ASSERT_TRUE(wait_until([&] { return cycles.load() == 1; }));
    engine.set_interval(1);
    // Two more cycles are needed: the first shows that the long sleep ended, the second that the
    // new interval is then used.
    EXPECT_TRUE(wait_until([&] { return cycles.load() >= 3; }));
    engine.stop();
}

// A cycle longer than the interval is reported with its length while cycles overrun, and no
// longer once they keep the interval again or the engine stops.
TEST_F(MonitorEngineTest, ReportsCyclesLongerThanTheInterval) {
    // Sleeping in the observer makes the cycle itself longer, because the time observers take is
    // part of its length: 1.3 seconds against an interval of 1.0.
    struct SlowObserver : collection::CycleObserver {
        std::atomic<bool> slow{true};
        void cycle_finished(const collection::CycleResult&) override {
            if (slow.load()) std::this_thread::sleep_for(1300ms);
        }
    };
    add_device("在线");
    console::Capture out;
    MonitorEngine engine(1.0);
    auto observer = std::make_shared<SlowObserver>();
    engine.add_observer(observer);
    EXPECT_FALSE(engine.lagging_cycle_seconds());
    engine.start();
    ASSERT_TRUE(wait_until([&] { return engine.lagging_cycle_seconds().has_value(); }));
    EXPECT_GE(*engine.lagging_cycle_seconds(), 1.3);
    observer->slow.store(false);
    EXPECT_TRUE(wait_until([&] { return !engine.lagging_cycle_seconds(); }));
    // Made slow again so that a lag is being reported at the moment of the stop; otherwise the
    // last check would pass without the stop clearing anything.
    observer->slow.store(true);
    ASSERT_TRUE(wait_until([&] { return engine.lagging_cycle_seconds().has_value(); }));
    engine.stop();
    EXPECT_FALSE(engine.lagging_cycle_seconds());
}

// The interval is an hour: stop returning at all shows that the wait ends at once.
TEST_F(MonitorEngineTest, StartStopAndRestartKeepOneThread) {
    add_device("在线");
    add_device("告警");
    add_device("离线");
    console::Capture out;
    MonitorEngine engine(3600);
    std::atomic<int> cycles{0};
    engine.add_callback([&] { ++cycles; });

    engine.start();
    ASSERT_TRUE(wait_until([&] { return cycles.load() >= 1; }));
    EXPECT_TRUE(engine.is_running());
    // Two of the three devices are active, as "离线" is not sampled. Samples are stored before the
    // callbacks run, so the counter reaching 1 means that they are already there.
    EXPECT_EQ(samples(), 2);
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 1; }));

    engine.start();
    EXPECT_EQ(count_lines(out, "[监控引擎] 已在运行中，跳过启动"), 1);
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 1; }));

    engine.stop();
    EXPECT_FALSE(engine.is_running());
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 0; }));
    engine.stop();
    EXPECT_EQ(count_lines(out, "[监控引擎] 未在运行，跳过停止"), 1);

    engine.start();
    ASSERT_TRUE(wait_until([&] { return cycles.load() >= 2; }));
    engine.stop();
    // Two cycles of two samples: the restart collects at once and does not wait out the hour
    // first.
    EXPECT_EQ(samples(), 4);

    std::vector<std::string> expected_order = {"[监控引擎] 采集线程已启动，间隔 3600.0 秒",
                                               "[监控引擎] 采集线程主循环已退出",
                                               "[监控引擎] 采集线程已停止"};
    auto lines = out.lines();
    auto at = lines.begin();
    // Each search goes on from the previous hit, so other lines may stand between these but their
    // order is fixed. A missing line leaves `at` at the end, and the later ones fail too.
    for (const auto& line : expected_order) {
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << line;
    }
    // Three starts were asked for, but the one made while running did not enter the loop.
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集线程进入主循环"), 2);
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集线程已停止"), 2);
}

// A full disk (the page limit stands in for it): each cycle that cannot store its samples
// says so, the thread goes on, nothing stored is lost, and collection resumes once space
// returns.
TEST_F(MonitorEngineTest, FullDiskFailsEachCycleWithoutStoppingTheThread) {
    // So many devices make one cycle's samples need new pages, which is what the page limit below
    // refuses.
    for (int i = 0; i < 300; ++i) add_device("在线");
    console::Capture out;
    MonitorEngine engine(1.0);
    std::atomic<int> cycles{0};
    engine.add_callback([&] { ++cycles; });
    engine.start();
    ASSERT_TRUE(wait_until([&] { return cycles.load() >= 1; }));

    auto pages = get_db().query_one("PRAGMA page_count")->get_int("page_count");
    // With the limit at the present size the file cannot grow, and SQLite reports it as full; what
    // is already stored stays readable.
    ASSERT_GE(get_db().execute(fmt::format("PRAGMA max_page_count = {}", pages)), 0);
    const std::int64_t stored = samples();
    const int full_from = cycles.load();
    // Callbacks also run after a cycle that failed to store, so the counter goes on rising while
    // the disk is full.
    ASSERT_TRUE(wait_until([&] { return cycles.load() >= full_from + 3; }));
    auto failures = [&] {
        auto lines = out.lines();
        return std::count(lines.begin(), lines.end(),
                          "[数据库] 事务已回滚: database or disk is full");
    };
    // Only two of the three cycles are sure to fail: the first may have stored its samples just
    // before the limit was set and run its callbacks after.
    EXPECT_GE(failures(), 2);
    EXPECT_TRUE(engine.is_running());
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 1; }));
    EXPECT_EQ(samples(), stored);  // no cycle half-stored, nothing earlier lost
    EXPECT_EQ(get_db().query_one("PRAGMA integrity_check")->get_text("integrity_check"), "ok");

    ASSERT_GE(get_db().execute("PRAGMA max_page_count = 1073741823"), 0);
    ASSERT_TRUE(wait_until([&] { return samples() >= stored + 300; }));
    engine.stop();
    // A cycle stores its 300 samples in one transaction, so a remainder would mean that part of a
    // cycle was kept.
    EXPECT_EQ(samples() % 300, 0);
}

std::atomic<int> plain_calls{0};
// A plain function, unlike a lambda, can be recognised when it is added a second time; having no
// captures, it counts in a global.
void plain_callback() {
    ++plain_calls;
}

TEST_F(MonitorEngineTest, CallbacksRunAfterEveryCycleEvenWithoutActiveDevices) {
    add_device("离线");
    add_device("维护中");
    // The global outlives the test, so a repeated run in the same process would start from the old
    // count.
    plain_calls = 0;
    console::Capture out;
    MonitorEngine engine(1.0);
    std::atomic<int> after_failure{0};
    // Added first, so that the callbacks behind it show that an exception does not end the round.
    engine.add_callback([] { throw std::runtime_error("boom"); });
    engine.add_callback(plain_callback);
    engine.add_callback(plain_callback);  // listed once
    engine.add_callback(MonitorEngine::Callback{});
    engine.add_callback([&] { ++after_failure; });

    engine.start();
    ASSERT_TRUE(wait_until([&] { return after_failure.load() >= 2; }));
    engine.stop();
    // Comparable only after the stop, when no cycle is halfway through its callbacks. Equal counts
    // show that the function added twice ran once a cycle.
    EXPECT_EQ(plain_calls.load(), after_failure.load());
    EXPECT_EQ(count_lines(out, "[监控引擎] 回调执行异常: boom"), after_failure.load());
    EXPECT_EQ(samples(), 0);
}

TEST_F(MonitorEngineTest, OneCollectionSamplesActiveDevicesWithOneTimestamp) {
    // Ids follow this order, so the active devices, "在线" and "告警", are 1, 3 and 5.
    for (const char* status : {"在线", "离线", "告警", "维护中", "在线"}) add_device(status);
    console::Capture quiet;
    MonitorEngine engine(5.0);
    EXPECT_EQ(engine._do_collect(), 3);

    Rows rows = get_db().query("SELECT * FROM monitor_data ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::int64_t> ids;
    for (const Row& row : rows) {
        ids.push_back(row.get_int("device_id"));
        EXPECT_EQ(row.get_text("timestamp"), rows[0].get_text("timestamp"));
        EXPECT_TRUE(local_time::parse(row.get_text("timestamp")));
        // Each metric column must hold a floating-point value, neither null nor an integer.
        for (const auto& t : DEFAULT_THRESHOLDS) EXPECT_TRUE(row[t.key].is_real()) << t.key;
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 5}));
}

// A window viewing the collector service's database: neither the loop nor a "立即采集" of its
// engine writes a sample, and each says why.
TEST_F(MonitorEngineTest, NothingIsCollectedWhileTheCollectionIsServedElsewhere) {
    add_device("在线");
    console::Capture out;
    MonitorEngine engine(1.0);
    // This switch is process-wide, so it is turned off again below before later tests can meet it.
    set_collection_served_elsewhere(true);
    engine.start();
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(engine._do_collect(), 0);
    set_collection_served_elsewhere(false);
    EXPECT_EQ(samples(), 0);
    auto lines = out.lines();
    // Two lines: one from the refused start, one from the direct collection.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("[监控引擎] 采集服务正在采集此数据库，本窗口不采集")),
              2)
        << out.text();
    EXPECT_EQ(engine._do_collect(), 1);  // a window on its own again
}

// What follows a cycle is an observer: told, after the cycle's samples are stored, the devices
// it read, what each answered and the samples; and told when the engine stops.
TEST_F(MonitorEngineTest, AnAddedObserverIsToldEachFinishedCycle) {
    // The vectors have no lock. Only the first cycle fills them, and that one runs on the test's
    // own thread through _do_collect; later cycles on the loop thread return early and touch just
    // the atomic counter.
    struct Recorder : collection::CycleObserver {
        std::vector<std::int64_t> devices;
        std::vector<std::int64_t> answered;
        std::vector<std::int64_t> sampled;
        // Stays -1 if the observer is never told, which sets that apart from being told with
        // nothing stored.
        std::int64_t stored_when_told = -1;
        std::atomic<int> cycles{0};
        std::atomic<int> stopped{0};
        void cycle_finished(const collection::CycleResult& cycle) override {
            if (cycles++ > 0) return;
            for (const auto& d : cycle.devices) devices.push_back(d.id);
            for (const auto& o : cycle.outcomes) {
                if (o.answered) answered.push_back(o.device_id);
            }
            for (const Sample& s : cycle.samples) sampled.push_back(s.device_id);
            stored_when_told = get_db().get_table_count("monitor_data");
        }
        void engine_stopped() override { ++stopped; }
    };
    for (const char* status : {"在线", "离线", "告警"}) add_device(status);
    console::Capture quiet;
    auto recorder = std::make_shared<Recorder>();
    MonitorEngine engine(1.0);
    engine.add_observer(recorder);
    engine._do_collect();
    EXPECT_EQ(recorder->devices, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(recorder->answered, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(recorder->sampled, (std::vector<std::int64_t>{1, 3}));
    // One row for each active device was in the table by the time the observer was told.
    EXPECT_EQ(recorder->stored_when_told, 2);

    engine.start();
    ASSERT_TRUE(wait_until([&] { return recorder->cycles.load() >= 2; }));
    engine.stop();
    EXPECT_EQ(recorder->stopped.load(), 1);
}

// The values follow from the device and the second within the hour: adding 3600 gives the same
// sample, while the next second or another device gives a different one.
TEST_F(MonitorEngineTest, SamplesRepeatWithinTheSecondAndEveryHour) {
    const std::int64_t t = 1'767'225'600;  // any fixed time
    Sample a = MonitorEngine::_generate_mock_data(3, t);
    EXPECT_EQ(a.device_id, 3);
    EXPECT_EQ(MonitorEngine::_generate_mock_data(3, t).values, a.values);
    EXPECT_EQ(MonitorEngine::_generate_mock_data(3, t + 3600).values, a.values);
    EXPECT_NE(MonitorEngine::_generate_mock_data(3, t + 1).values, a.values);
    EXPECT_NE(MonitorEngine::_generate_mock_data(4, t).values, a.values);

    // Two collections in one clock second store identical rows apart from id.
    add_device("告警");
    add_device("离线");
    add_device("在线");
    console::Capture quiet;
    MonitorEngine engine(5.0);
    // Here the polling serves as a retry: two collections may fall on either side of a second's
    // change, so each try empties the table and collects twice again.
    ASSERT_TRUE(wait_until([&] {
        get_db().execute("DELETE FROM monitor_data");
        engine._do_collect();
        engine._do_collect();
        Rows rows = get_db().query("SELECT * FROM monitor_data WHERE device_id = 3");
        if (rows.size() != 2 || rows[0].get_text("timestamp") != rows[1].get_text("timestamp")) {
            return false;  // the second changed in between: try again
        }
        auto first = rows[0].values();
        auto second = rows[1].values();
        // The id is the first column and the only one allowed to differ.
        first.erase(first.begin());
        second.erase(second.begin());
        EXPECT_EQ(first, second);
        return true;
    }));
}

// A sample depends on nothing but (device, second): not on what was drawn before it, nor on
// another thread drawing at the same time (the "立即采集" worker may collect beside the loop).
TEST_F(MonitorEngineTest, SamplesShareNoGeneratorStateBetweenCallsOrThreads) {
    constexpr std::int64_t kDevices = 50;
    constexpr std::int64_t kSeconds = 200;
    // Index k stands for one pair of device and second: with 200 seconds a device, k = 399 is
    // device 2 at second 199. Results go to slot k in either direction, so runs in opposite order
    // compare slot by slot, and state carried between calls would show as a difference.
    auto sample_all = [](bool backwards) {
        std::vector<Sample> out(static_cast<std::size_t>(kDevices * kSeconds));
        for (std::int64_t n = 0; n < kDevices * kSeconds; ++n) {
            std::int64_t k = backwards ? kDevices * kSeconds - 1 - n : n;
            out[static_cast<std::size_t>(k)] =
                MonitorEngine::_generate_mock_data(k / kSeconds + 1, k % kSeconds);
        }
        return out;
    };
    std::vector<Sample> expected = sample_all(false);
    std::vector<Sample> other_thread;
    std::thread worker([&] { other_thread = sample_all(true); });
    std::vector<Sample> this_thread = sample_all(false);
    // The worker fills other_thread, which may be read only after this join.
    worker.join();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(this_thread[i].values, expected[i].values) << i;
        ASSERT_EQ(other_thread[i].values, expected[i].values) << i;
        ASSERT_EQ(other_thread[i].device_id, expected[i].device_id) << i;
    }
}

TEST_F(MonitorEngineTest, EightyFivePercentNormalAndOneMetricOutOfBandOtherwise) {
    // Rows are in the order of DEFAULT_THRESHOLDS and of a sample's values, since one index reads
    // all three.
    const double normal[7][2] = {{20, 65},   {20, 75}, {15, 70}, {1, 60},
                                 {210, 235}, {22, 27}, {40, 65}};
    int total = 0;
    int healthy = 0;
    int anomalous_by_metric[7] = {};
    for (std::int64_t device = 1; device <= 20; ++device) {
        for (std::int64_t second = 0; second < 1000; ++second) {
            Sample s = MonitorEngine::_generate_mock_data(device, second);
            ++total;
            int outside = 0;
            for (int i = 0; i < 7; ++i) {
                double v = s.values[static_cast<std::size_t>(i)].value();  // every metric simulated
                // Values have two decimals; the tolerance covers what binary fractions cannot hold
                // exactly.
                EXPECT_NEAR(v * 100, std::round(v * 100), 1e-6);
                const Threshold& band = DEFAULT_THRESHOLDS[static_cast<std::size_t>(i)];
                bool in_normal = v >= normal[i][0] && v <= normal[i][1];
                bool in_band = v >= band.min && v <= band.max;
                // Both ranges must agree on each value, so an anomalous value lies outside the
                // threshold too and never in a gap between the two.
                EXPECT_EQ(in_normal, in_band) << band.key << " " << v;
                if (!in_normal) {
                    ++outside;
                    ++anomalous_by_metric[i];
                }
            }
            EXPECT_LE(outside, 1);
            if (outside == 0) ++healthy;
        }
    }
    double share = static_cast<double>(healthy) / total;
    // The 20000 samples are the same on each run, so the tolerance allows for the spread of the
    // generator, not for chance between runs.
    EXPECT_NEAR(share, 0.85, 0.02);
    for (int count : anomalous_by_metric) {
        // The abnormal 15 percent is shared evenly by seven metrics, about 0.0214 each; the
        // tolerance admits 269 to 588 of the 20000 samples.
        EXPECT_NEAR(static_cast<double>(count) / total, 0.15 / 7, 0.008);
    }
}

TEST_F(MonitorEngineTest, LatestDataNewestFirstWithLimitPerListedDevice) {
    std::vector<Params> rows;
    for (int minute = 0; minute < 6; ++minute) {
        for (int device = 1; device <= 3; ++device) {
            rows.push_back({device, fmt::format("2026-03-01 10:{:02}:00", minute)});
        }
    }
    get_db().execute_many("INSERT INTO monitor_data (device_id, timestamp) VALUES (?, ?)", rows);
    console::Capture quiet;
    MonitorEngine engine(5.0);

    Rows picked = engine.get_latest_data({1, 2}, 5);
    // With devices listed the limit holds for each: 2 devices with 5 rows make 10, although each
    // has 6 stored.
    ASSERT_EQ(picked.size(), 10u);
    for (std::size_t i = 0; i < picked.size(); ++i) {
        EXPECT_NE(picked[i].get_int("device_id"), 3);
        if (i > 0) {
            EXPECT_GE(picked[i - 1].get_text("timestamp"), picked[i].get_text("timestamp"));
        }
    }
    EXPECT_EQ(picked.front().get_text("timestamp"), "2026-03-01 10:05:00");
    EXPECT_EQ(picked.front().columns().size(), 10u);
    EXPECT_EQ(engine.get_latest_data().size(), 18u);
    Rows newest = engine.get_latest_data({}, 4);
    ASSERT_EQ(newest.size(), 4u);
    // Without a list the limit covers all devices together: three rows are from 10:05, so the
    // fourth is from 10:04.
    EXPECT_EQ(newest.back().get_text("timestamp"), "2026-03-01 10:04:00");
}

TEST_F(MonitorEngineTest, ClearOldDataUsesTheUtcDate) {
    DatabaseManager& db = get_db();
    // SQLite's DATE('now') is in UTC, so these rows sit at the edges of the UTC day whatever the
    // local time zone.
    db.execute(
        "INSERT INTO monitor_data (device_id, timestamp) "
        "VALUES (1, DATE('now', '-1 day') || ' 23:59:59')");
    db.execute(
        "INSERT INTO monitor_data (device_id, timestamp) "
        "VALUES (1, DATE('now', '-40 days') || ' 08:00:00')");
    db.execute(
        "INSERT INTO monitor_data (device_id, timestamp) "
        "VALUES (1, DATE('now') || ' 00:00:00')");
    console::Capture out;
    MonitorEngine engine(5.0);
    EXPECT_EQ(engine.clear_old_data(), 1);
    // Zero days removes what is older than today's date: yesterday's 23:59:59 goes, today's
    // 00:00:00 stays.
    EXPECT_EQ(engine.clear_old_data(0), 1);
    EXPECT_EQ(samples(), 1);
    EXPECT_EQ(count_lines(out, "[监控引擎] 已清理 1 条超过 30 天的监控数据"), 1);
    EXPECT_EQ(count_lines(out, "[监控引擎] 已清理 1 条超过 0 天的监控数据"), 1);

    db.execute("DROP TABLE monitor_data");
    // With the table gone the deletion fails, which is reported as 0 rows and not thrown.
    EXPECT_EQ(engine.clear_old_data(7), 0);
    EXPECT_EQ(count_lines(out, "[监控引擎] 已清理 0 条超过 7 天的监控数据"), 1);
}

// A stop whose wait runs out leaves the thread in its cycle; a start right after must not
// let a second loop collect until the first has ended.
TEST_F(MonitorEngineTest, StartAfterTimedOutStopWaitsForTheEarlierThread) {
    add_device("在线");
    console::Capture out;
    MonitorEngine engine(1.0);
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool entered = false;   // guarded by gate_mutex
    bool released = false;  // guarded by gate_mutex
    std::atomic<int> cycles{0};
    // Holds only the first cycle. Waiting on the gate lets go of the mutex, so the test can lock
    // it to see `entered` and later to set `released`.
    engine.add_callback([&] {
        std::unique_lock lock(gate_mutex);
        if (!entered) {
            entered = true;
            gate.notify_all();
            gate.wait(lock, [&] { return released; });
        }
        ++cycles;
    });

    engine.start();
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, 20s, [&] { return entered; }));
    }
    engine.set_stop_timeout_for_testing(0.05);
    engine.stop();  // the first thread is held inside its callback
    EXPECT_FALSE(engine.is_running());
    // The message appears even though the wait ran out and the thread is still alive.
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集线程已停止"), 1);

    engine.start();
    EXPECT_TRUE(engine.is_running());
    // The new thread exists beside the held one but has not entered its loop, so there is still
    // one entry line and one sample.
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 2; }));
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集线程进入主循环"), 1);
    EXPECT_EQ(samples(), 1);

    {
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate.notify_all();
    ASSERT_TRUE(wait_until([&] { return cycles.load() >= 2; }));
    ASSERT_TRUE(wait_until([&] { return monitor_threads() == 1; }));
    // The last stop gets time to join the thread, whose callback uses the gate and counter of this
    // test.
    engine.set_stop_timeout_for_testing(10);
    engine.stop();
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 0; }));

    auto lines = out.lines();
    auto first_exit = std::find(lines.begin(), lines.end(), "[监控引擎] 采集线程主循环已退出");
    // Searching from one past the first entry line finds the second loop's entry.
    auto second_entry =
        std::find(std::find(lines.begin(), lines.end(), "[监控引擎] 采集线程进入主循环") + 1,
                  lines.end(), "[监控引擎] 采集线程进入主循环");
    EXPECT_LT(first_exit, second_entry);
    // Needed besides the order check, which would also hold if the second entry were missing and
    // the search gave the end.
    EXPECT_NE(second_entry, lines.end());
}

TEST_F(MonitorEngineTest, ShutdownStopsJoinsAndForgetsTheProcessWideEngine) {
    console::Capture out;
    // With no engine yet, shutting down must not create one; its construction would print a line.
    shutdown_monitor_engine();  // none yet
    EXPECT_TRUE(out.lines().empty());

    MonitorEngine& engine = get_monitor_engine();
    EXPECT_EQ(&get_monitor_engine(), &engine);
    engine.set_interval(3600);
    engine.start();
    ASSERT_TRUE(wait_until([] { return monitor_threads() == 1; }));
    // The reference taken above must not be used after this call, as the next request builds a new
    // engine.
    shutdown_monitor_engine();
    EXPECT_TRUE(wait_until([] { return monitor_threads() == 0; }));
    EXPECT_EQ(count_lines(out, "[监控引擎] 采集线程已停止"), 1);

    // Drops the first engine's lines, so the one counted below belongs to the new engine, which
    // starts at 5.0 and not at the 3600 set before.
    out.clear();
    get_monitor_engine();
    EXPECT_EQ(count_lines(out, "[监控引擎] 初始化完成，采集间隔: 5.0秒"), 1);
}

}  // namespace
}  // namespace nimbrel
