// The patrol over the cycles' samples: breaches raise only when held, clear only when gone
// for long enough, survive a restart, and the simulation's spikes raise nothing.
#include "core/alerting/patrol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/alerting/auto_heal.hpp"
#include "core/engine_fixture.hpp"
#include "core/monitor_engine.hpp"
#include "core/settings/settings_queries.hpp"

namespace nimbrel {
namespace {

using testing::EngineTest;

constexpr double kHot = 90;    // cpu_temp above the diagnosis bound (75)
constexpr double kCool = 45;

class PatrolTest : public EngineTest {
  protected:
    // A healthy sample with the given CPU temperature (nothing: NULL) and memory usage.
    static PatrolSample sample(std::int64_t device, std::optional<double> cpu,
                               double memory = 50, const std::string& status = "在线") {
        return {{device, {cpu, memory, 50, 10, 220, 22, 50}}, status};
    }

    // Runs one cycle per CPU temperature; returns the events of each cycle as "raised:type"
    // or "cleared:type", joined by spaces ("" for a quiet cycle).
    std::vector<std::string> run(Patrol& patrol, std::int64_t device,
                                 const std::vector<std::optional<double>>& temperatures,
                                 double memory = 50) {
        std::vector<std::string> cycles;
        for (std::optional<double> t : temperatures) {
            std::string text;
            for (const PatrolEvent& e : patrol.check({sample(device, t, memory)}, settings_)) {
                if (!text.empty()) text += " ";
                text += (e.kind == PatrolEvent::Kind::raised ? "raised:" : "cleared:") + e.fault_type;
            }
            cycles.push_back(text);
        }
        return cycles;
    }

    static void add_rule(const std::string& name, const std::string& metric, double min,
                         double max, const std::string& level) {
        get_db().execute(
            "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
            "alarm_level, is_enabled) VALUES (?, ?, ?, ?, ?, 1)",
            {name, metric, min, max, level});
    }

    std::string status_of(std::int64_t device) {
        return get_db().query_one("SELECT status FROM devices WHERE id = ?", {device})
            ->get_text("status");
    }

    PatrolSettings settings_{true, 3, 3};
};

TEST_F(PatrolTest, ABreachHeldForThreeCyclesRaisesOnceAndClearsAfterThreeInRange) {
    std::int64_t device = add_device("A1");
    Patrol patrol(get_db());
    // A spike of two cycles, a NULL in the middle of a streak: nothing. Then three in a row.
    std::vector<std::string> cycles =
        run(patrol, device, {kHot, kHot, kCool, kHot, std::nullopt, kHot, kHot, kHot, kHot, kHot,
                             kCool, kCool, kCool, kCool});
    std::vector<std::string> expected{"", "", "", "", "", "", "", "raised:散热故障", "", "",
                                      "", "", "cleared:散热故障", ""};
    EXPECT_EQ(cycles, expected);

    // Raised once: one open record with the diagnosis's texts; the recovery closes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE device_id = ? AND fault_type = ? "
                    "AND status = ?",
                    {device, "散热故障", "未处理"}),
              1);
    EXPECT_EQ(count("SELECT health_score FROM devices WHERE id = ?", {device}), 70);  // "紧急"
    EXPECT_EQ(status_of(device), "在线");  // a diagnosis finding is a record, not a status
}

TEST_F(PatrolTest, AnAlarmRuleMakesTheDeviceAlarmedUntilItRecovers) {
    std::int64_t device = add_device("A2");
    add_rule("内存偏高", "memory_usage", 5, 70, "一般");
    Patrol patrol(get_db());
    // 80 % breaks the rule (70) but not the diagnosis bound (90): no record, a status.
    std::vector<std::string> cycles = run(patrol, device, {kCool, kCool, kCool}, 80);
    EXPECT_EQ(cycles.back(), "raised:内存偏高");
    EXPECT_EQ(status_of(device), "告警");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 0);

    cycles = run(patrol, device, {kCool, kCool, kCool}, 50);
    EXPECT_EQ(cycles.back(), "cleared:内存偏高");
    EXPECT_EQ(status_of(device), "在线");
}

// The patrol's engine lives as long as the collection; a rule edited meanwhile (as the rule
// form writes it, while the form's own engine is a temporary) counts from the next cycle.
TEST_F(PatrolTest, AnEditedRuleCountsFromTheNextCycle) {
    std::int64_t device = add_device("A2b");
    add_rule("内存偏高", "memory_usage", 5, 70, "一般");
    const std::int64_t rule = count("SELECT id FROM alarm_rules WHERE rule_name = ?", {"内存偏高"});
    Patrol patrol(get_db());
    EXPECT_EQ(run(patrol, device, {kCool, kCool, kCool}, 60).back(), "");

    ASSERT_TRUE(settings_queries::update_alarm_rule(rule, {5.0, 55.0, "严重", true}));
    EXPECT_EQ(run(patrol, device, {kCool, kCool, kCool}, 60).back(), "raised:内存偏高");
    EXPECT_EQ(status_of(device), "告警");

    ASSERT_TRUE(settings_queries::update_alarm_rule(rule, {5.0, 55.0, "严重", false}));
    EXPECT_EQ(run(patrol, device, {kCool, kCool, kCool}, 60).back(), "cleared:内存偏高");
    EXPECT_EQ(status_of(device), "在线");
}

TEST_F(PatrolTest, DevicesUnderMaintenanceAreNotPatrolled) {
    std::int64_t device = add_device("A3", "维护中");
    Patrol patrol(get_db());
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(patrol.check({sample(device, kHot, 50, "维护中")}, settings_).empty());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 0);
}

// A restart takes up what was raised: the fault still held is not raised again, and it still
// clears when it goes.
TEST_F(PatrolTest, ARestartNeitherRepeatsNorForgetsARaisedFault) {
    std::int64_t device = add_device("A4");
    add_rule("CPU偏高", "cpu_temp", 10, 80, "严重");
    {
        Patrol before(get_db());
        EXPECT_EQ(run(before, device, {kHot, kHot, kHot}).back(), "raised:散热故障 raised:CPU偏高");
    }
    Patrol after(get_db());
    after.restore();
    EXPECT_EQ(run(after, device, {kHot, kHot, kHot, kHot}),
              (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(run(after, device, {kCool, kCool, kCool}).back(),
              "cleared:CPU偏高 cleared:散热故障");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 1);
}

// A real device answers within a fraction of a millisecond: the latency rule as older files
// have it (lower bound 1 ms) raises nothing, and a device an earlier run set "告警" on that
// reading is "在线" again once it has been in range for the recovery cycles.
TEST_F(PatrolTest, AShortRoundTripRaisesNothingAndAStatusRaisedOnItClears) {
    add_rule("网络延迟告警", "network_latency", 1, 100, "一般");
    std::int64_t quick = add_device("L1");
    std::int64_t stuck = add_device("L2", "告警");
    auto loopback = [](std::int64_t device) {
        PatrolSample s = sample(device, kCool);
        s.values[3] = 0.04;
        return s;
    };
    Patrol patrol(get_db());
    patrol.restore();
    std::vector<int> events;
    for (int cycle = 0; cycle < 6; ++cycle) {
        events.push_back(
            static_cast<int>(patrol.check({loopback(quick), loopback(stuck)}, settings_).size()));
        if (cycle == 1) {
            EXPECT_EQ(status_of(stuck), "告警");  // not before the recovery count
        }
    }
    EXPECT_EQ(events, std::vector<int>(6, 0));
    EXPECT_EQ(status_of(quick), "在线");
    EXPECT_EQ(status_of(stuck), "在线");

    // Still held after a restart: the rule's breach is taken up, not forgotten.
    get_db().execute("UPDATE devices SET status = '告警' WHERE id = ?", {stuck});
    Patrol after(get_db());
    after.restore();
    PatrolSample slow = loopback(stuck);
    slow.values[3] = 250;
    for (int cycle = 0; cycle < 6; ++cycle) after.check({slow}, settings_);
    EXPECT_EQ(status_of(stuck), "告警");
}

// The simulation's samples repeat every hour (they are drawn from the device and the second of
// the hour), so two hours at each of the five seconds a 5-second cycle can fall on cover every
// run of cycles it can give. Its spikes (one metric of 15 % of the samples) do hold for three
// cycles now and then across 30 devices; they never hold for four.
TEST_F(PatrolTest, TheSimulationsSpikesRaiseNothingWithTheDefaults) {
    create_demo_data();
    Rows devices = get_db().query("SELECT id, status FROM devices WHERE status IN ('在线', '告警')");
    ASSERT_FALSE(devices.empty());
    auto raised_with = [&](int pending_cycles) {
        std::int64_t raised = 0;
        for (int phase = 0; phase < 5; ++phase) {
            Patrol patrol(get_db());
            patrol.restore();
            const std::int64_t start = 1'765'000'000 + phase;
            for (std::int64_t t = start; t < start + 2 * 3600; t += 5) {
                std::vector<PatrolSample> samples;
                for (const Row& device : devices) {
                    samples.push_back({MonitorEngine::_generate_mock_data(device.get_int("id"), t),
                                       device.get_text("status")});
                }
                for (const PatrolEvent& e :
                     patrol.check(samples, PatrolSettings{true, pending_cycles, 3})) {
                    if (e.kind == PatrolEvent::Kind::raised) ++raised;
                }
            }
        }
        return raised;
    };
    EXPECT_EQ(raised_with(PatrolSettings{}.pending_cycles), 0);
    EXPECT_GT(raised_with(3), 0);
}

TEST_F(PatrolTest, SettingsHaveDefaultsAndKeepCountsAtOneOrMore) {
    PatrolSettings defaults = read_patrol_settings(get_db());
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.pending_cycles, 4);
    EXPECT_EQ(defaults.recovery_cycles, 3);
    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('auto_patrol_enabled', '1'), "
        "('patrol_pending_cycles', '0'), ('patrol_recovery_cycles', 'five')");
    PatrolSettings stored = read_patrol_settings(get_db());
    EXPECT_TRUE(stored.enabled);
    EXPECT_EQ(stored.pending_cycles, 1);
    EXPECT_EQ(stored.recovery_cycles, 3);
}

// A hand-edited value that is not the kind's whole text keeps the default: "1x" is no "1", "7.5"
// no count. A count outside 1..100 runs at the nearest bound.
TEST_F(PatrolTest, AMalformedSettingKeepsItsDefault) {
    struct Case {
        std::string key, stored;
        bool enabled, auto_heal;
        int pending, recovery;
    };
    const std::vector<Case> cases{
        {"auto_patrol_enabled", "1x", false, false, 4, 3},
        {"auto_patrol_enabled", " 1 ", true, false, 4, 3},
        {"auto_patrol_enabled", "1.0", false, false, 4, 3},
        {"auto_heal_enabled", "1abc", false, false, 4, 3},
        {"auto_heal_enabled", "01", false, false, 4, 3},
        {"patrol_pending_cycles", "7.5", false, false, 4, 3},
        {"patrol_pending_cycles", "2 轮", false, false, 4, 3},
        {"patrol_pending_cycles", " 6 ", false, false, 6, 3},
        {"patrol_pending_cycles", "-2", false, false, 1, 3},
        {"patrol_pending_cycles", "500", false, false, 100, 3},
        {"patrol_recovery_cycles", "5e1", false, false, 4, 3},
        {"patrol_recovery_cycles", "99999999999", false, false, 4, 100},
        {"patrol_recovery_cycles", "", false, false, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " = '" + c.stored + "'");
        get_db().execute("DELETE FROM system_config");
        get_db().execute("INSERT INTO system_config (config_key, config_value) VALUES (?, ?)",
                         {c.key, c.stored});
        PatrolSettings read;
        ASSERT_NO_THROW(read = read_patrol_settings(get_db()));
        EXPECT_EQ(read.enabled, c.enabled);
        EXPECT_EQ(read.auto_heal, c.auto_heal);
        EXPECT_EQ(read.pending_cycles, c.pending);
        EXPECT_EQ(read.recovery_cycles, c.recovery);
    }
}

// The collection runs the patrol after storing its samples, only when it is switched on.
TEST_F(PatrolTest, TheCollectionPatrolsOnlyWhenSwitchedOn) {
    std::int64_t device = add_device("A5");
    // Every simulated sample breaks this rule, so one cycle held is enough to raise.
    add_rule("总是", "memory_usage", 0, 1, "一般");
    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('patrol_pending_cycles', '1')");
    MonitorEngine engine(3600);
    std::vector<PatrolEvent> told;
    engine.set_patrol_listener([&](const std::vector<PatrolEvent>& events) {
        told.insert(told.end(), events.begin(), events.end());
    });
    engine._do_collect();
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(status_of(device), "在线");

    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('auto_patrol_enabled', '1')");
    engine._do_collect();
    // The sample of that second may also carry one of the simulation's spikes, which a count of
    // one raises too: only the rule's event is certain.
    auto rule = std::find_if(told.begin(), told.end(),
                             [](const PatrolEvent& e) { return e.fault_type == "总是"; });
    ASSERT_NE(rule, told.end());
    EXPECT_EQ(rule->device_id, device);
    EXPECT_EQ(status_of(device), "告警");
}

// The listener is told with no lock of the patrol held: another thread may set a listener (or
// read what the patrol guards) while it runs, as the notifier's hand-over does.
TEST_F(PatrolTest, TheListenerIsToldWithNoLockHeld) {
    add_device("A7");
    add_rule("总是", "memory_usage", 0, 1, "一般");
    get_db().execute(
        "INSERT INTO system_config (config_key, config_value) VALUES ('patrol_pending_cycles', "
        "'1'), ('auto_patrol_enabled', '1')");
    MonitorEngine engine(3600);
    int told = 0;
    bool other_thread_got_through = false;
    std::thread other;  // joined once the cycle is over, whatever it waited for
    engine.set_patrol_listener([&](const std::vector<PatrolEvent>&) {
        ++told;
        std::packaged_task<void()> replace([&] { engine.set_patrol_listener({}); });
        std::future<void> done = replace.get_future();
        other = std::thread(std::move(replace));
        other_thread_got_through =
            done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    engine._do_collect();
    if (other.joinable()) other.join();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(other_thread_got_through);
}

// A raised fault is healed once, by the heal engine, off the patrol's thread; the healer woken
// again does not try the same record a second time.
TEST_F(PatrolTest, ARaisedFaultIsHealedOnceBySomeoneElse) {
    std::int64_t device = add_device("A6");
    Patrol patrol(get_db());
    std::vector<PatrolEvent> raised;
    PatrolSample healable = sample(device, kHot);
    healable.auto_heal = true;
    for (int i = 0; i < 3; ++i) {
        for (PatrolEvent& e : patrol.check({healable}, settings_)) raised.push_back(e);
    }
    ASSERT_EQ(raised.size(), 1u);
    ASSERT_TRUE(raised[0].fault_id);
    AutoHealer healer(get_db());
    healer.wake();
    healer.wait_idle();
    healer.wake();
    healer.wait_idle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs WHERE fault_id = ?", {*raised[0].fault_id}), 1);
    EXPECT_NE(get_db().query_one("SELECT status FROM fault_records WHERE id = ?",
                                 {*raised[0].fault_id})->get_text("status"),
              "未处理");
}

}  // namespace
}  // namespace nimbrel
