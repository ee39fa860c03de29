// What the patrol holds as raised outlives the process: a restart takes it up (no second raise,
// no recovery of what it never raised, durations from the real raise), reminders are computed
// from it, and the automatic heal's queue and outcome are kept and told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/alarm_engine.hpp"
#include "core/alerting/auto_heal.hpp"
#include "core/alerting/patrol.hpp"
#include "core/device_manager.hpp"
#include "core/engine_fixture.hpp"
#include "core/heal_engine.hpp"
#include "support/heal_engine_peer.hpp"

namespace nimbrel {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using testing::EngineTest;

constexpr double kHot = 90;  // cpu_temp above the diagnosis bound (75) and the rule's (80)
constexpr double kCool = 45;

const char* kind_name(PatrolEvent::Kind kind) {
    switch (kind) {
        case PatrolEvent::Kind::raised: return "raised";
        case PatrolEvent::Kind::cleared: return "cleared";
        case PatrolEvent::Kind::reminder: return "reminder";
        case PatrolEvent::Kind::heal_failed: return "heal_failed";
        case PatrolEvent::Kind::escalated: return "escalated";
    }
    return "";
}

class PatrolStateTest : public EngineTest {
  protected:
    static PatrolSample sample(std::int64_t device, double cpu, bool auto_heal = false) {
        PatrolSample s{{device, {cpu, 50, 50, 10, 220, 22, 50}}, "在线"};
        s.auto_heal = auto_heal;
        return s;
    }

    // One cycle at `now` over `samples`; its events as "kind:type", joined by spaces.
    std::string cycle(Patrol& patrol, const std::vector<PatrolSample>& samples, sys_seconds now,
                      std::vector<PatrolEvent>* out = nullptr) {
        std::string text;
        for (const PatrolEvent& e : patrol.check(samples, settings_, now)) {
            if (!text.empty()) text += " ";
            text += std::string(kind_name(e.kind)) + ":" + e.fault_type;
            if (out) out->push_back(e);
        }
        return text;
    }

    // Cycles of one device's CPU temperature, one a minute from `from`; the events of all.
    std::string cycles(Patrol& patrol, std::int64_t device, double cpu, int n, sys_seconds& at,
                       std::vector<PatrolEvent>* out = nullptr, bool auto_heal = false) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            std::string one = cycle(patrol, {sample(device, cpu, auto_heal)}, at, out);
            if (!one.empty()) text += (text.empty() ? "" : " ") + one;
            at += seconds(60);
        }
        return text;
    }

    static void add_rule(const std::string& name, double max, const std::string& level) {
        get_db().execute(
            "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
            "alarm_level, is_enabled) VALUES (?, 'cpu_temp', 0, ?, ?, 1)",
            {name, max, level});
    }

    static std::string status_of(std::int64_t device) {
        return get_db().query_one("SELECT status FROM devices WHERE id = ?", {device})
            ->get_text("status");
    }

    static Patrol restarted() {
        Patrol patrol(get_db());
        patrol.restore();
        return patrol;
    }

    // A heal engine seed whose first automatic heal of a 散热故障 has `outcome`.
    static std::uint32_t seed_giving(const std::string& outcome) {
        for (std::uint32_t seed = 1; seed < 1000; ++seed) {
            HealEngine engine(seed);
            std::optional<std::string> action =
                HealEnginePeer::_select_best_action(engine, "散热故障");
            if (HealEnginePeer::_simulate_execution(engine, *action, "散热故障").first ==
                outcome) {
                return seed;
            }
        }
        ADD_FAILURE() << "no seed gives " << outcome;
        return 1;
    }

    PatrolSettings settings_{true, 3, 3, false, 1.0};  // reminders every hour
    sys_seconds start_ = sys_seconds(seconds(1'780'000'000));
};

// Raised before a restart: held without a second raise, and its recovery counts from the real
// raise and carries the last value seen, for a diagnosis fault and an alarm rule alike.
TEST_F(PatrolStateTest, ARestartKeepsTheRaiseTimeAndARecoveryCarriesTheLastValue) {
    std::int64_t device = add_device("S1");
    add_rule("CPU偏高", 80, "严重");
    settings_.repeat_hours = 0;  // reminders are another test's
    sys_seconds at = start_;
    {
        Patrol before(get_db());
        EXPECT_EQ(cycles(before, device, kHot, 3, at), "raised:散热故障 raised:CPU偏高");
    }
    const sys_seconds raised_at = at - seconds(60);
    at += hours(30);  // a long stop
    Patrol after = restarted();
    EXPECT_EQ(cycles(after, device, kHot, 4, at), "");
    std::vector<PatrolEvent> events;
    EXPECT_EQ(cycles(after, device, kCool, 3, at, &events), "cleared:CPU偏高 cleared:散热故障");
    ASSERT_EQ(events.size(), 2u);
    for (const PatrolEvent& e : events) {
        SCOPED_TRACE(e.fault_type);
        EXPECT_EQ(e.raised_at, raised_at);
        EXPECT_EQ(e.lasted, (at - seconds(60)) - raised_at);
        ASSERT_TRUE(e.value);
        EXPECT_DOUBLE_EQ(*e.value, kCool);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state"), 0);
}

// Open records the patrol did not raise (a manual diagnosis, an older run) are never
// recovered; a device "告警" at start-up whose first sample breaks a rule raises it; a spike
// after a restart recovers nothing.
TEST_F(PatrolStateTest, ARestartRecoversNothingItDidNotRaiseAndRaisesWhatIsNew) {
    add_rule("CPU偏高", 80, "紧急");
    std::int64_t manual = add_device("S2");
    add_fault(manual, "散热故障", "未处理", "2024-01-01 12:00:00", "紧急");
    std::int64_t alarmed = add_device("S3", "告警");
    std::int64_t spiky = add_device("S4", "告警");
    Patrol patrol = restarted();
    std::string told;
    sys_seconds at = start_;
    for (int i = 0; i < 6; ++i) {
        std::string one = cycle(patrol,
                                {sample(manual, kCool), sample(alarmed, kHot),
                                 sample(spiky, i == 0 ? kHot : kCool)},
                                at);
        if (!one.empty()) told += (told.empty() ? "" : " ") + one;
        at += seconds(60);
    }
    EXPECT_EQ(told, "raised:散热故障 raised:CPU偏高");
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE device_id = ?", {alarmed}), 2);
    EXPECT_EQ(status_of(alarmed), "告警");
    EXPECT_EQ(status_of(spiky), "在线");
}

// A fault whose record was healed or whose heal failed is still held: its ongoing breach is not
// raised again after a restart, and no second record opens.
TEST_F(PatrolStateTest, AHealedOrFailedRecordOfAnOngoingBreachIsNotRaisedAgain) {
    for (const std::string status : {"已处理", "处理中"}) {
        SCOPED_TRACE(status);
        get_db().execute("DELETE FROM patrol_state");
        get_db().execute("DELETE FROM fault_records");
        std::int64_t device = add_device("S5-" + status);
        sys_seconds at = start_;
        {
            Patrol before(get_db());
            EXPECT_EQ(cycles(before, device, kHot, 3, at), "raised:散热故障");
        }
        get_db().execute("UPDATE fault_records SET status = ?", {status});
        Patrol after = restarted();
        EXPECT_EQ(cycles(after, device, kHot, 5, at), "");
        EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 1);
    }
}

// The patrol raising a fault whose record is still open keeps when that fault began.
TEST_F(PatrolStateTest, ARefreshedRecordKeepsItsCreationTime) {
    std::int64_t device = add_device("S6");
    std::int64_t record = add_fault(device, "散热故障", "未处理", "2024-01-01 12:00:00");
    Patrol patrol(get_db());
    sys_seconds at = start_;
    std::vector<PatrolEvent> events;
    EXPECT_EQ(cycles(patrol, device, kHot, 3, at, &events), "raised:散热故障");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fault_id, record);
    EXPECT_EQ(get_db().query_one("SELECT created_at FROM fault_records WHERE id = ?", {record})
                  ->get_text("created_at"),
              "2024-01-01 12:00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 1);
}

// Reminders every notify_repeat_hours, across a restart, while the fault is open; none once
// its record is handled (the rule's goes on), none for a deleted device.
TEST_F(PatrolStateTest, RemindersSurviveARestartAndStopForAHandledRecordOrADeletedDevice) {
    add_rule("CPU偏高", 80, "严重");
    std::int64_t device = add_device("S7");
    std::int64_t other = add_device("S8");
    sys_seconds at = start_;
    {
        Patrol before(get_db());
        EXPECT_EQ(cycles(before, device, kHot, 3, at), "raised:散热故障 raised:CPU偏高");
        EXPECT_EQ(cycles(before, device, kHot, 30, at), "");  // half an hour
    }
    Patrol after = restarted();
    EXPECT_EQ(cycles(after, device, kHot, 29, at), "");
    std::vector<PatrolEvent> reminders;
    EXPECT_EQ(cycles(after, device, kHot, 2, at, &reminders),
              "reminder:CPU偏高 reminder:散热故障");
    ASSERT_EQ(reminders.size(), 2u);
    EXPECT_EQ(reminders[0].bound, "> 80");
    EXPECT_FALSE(reminders[0].fault_id);
    EXPECT_TRUE(reminders[1].fault_id);
    EXPECT_EQ(reminders[1].lasted, hours(1));  // raised at the third cycle, an hour before
    EXPECT_EQ(cycles(after, device, kHot, 58, at), "");

    get_db().execute("UPDATE fault_records SET status = '已处理'");
    EXPECT_EQ(cycles(after, device, kHot, 2, at), "reminder:CPU偏高");

    ASSERT_TRUE(DeviceManager().delete_device(device));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state"), 0);
    for (int i = 0; i < 3; ++i) {
        at += hours(2);
        EXPECT_EQ(cycle(after, {sample(other, kCool)}, at), "");
    }
    // A restart neither: nothing of the device is left.
    Patrol again = restarted();
    at += hours(2);
    EXPECT_EQ(cycle(again, {sample(other, kCool)}, at), "");
}

// Escalation at escalate_after_minutes after the raise, once, across restarts: a critical
// fault nobody took escalates; one acknowledged before is neither escalated nor reminded (its
// breach still held, its record still "未处理"); a fault of another level never escalates.
TEST_F(PatrolStateTest, AnUntakenCriticalFaultEscalatesOnceAndAnAcknowledgedOneIsToldNoMore) {
    settings_.repeat_hours = 1;
    settings_.escalate_after_minutes = 30;
    const std::int64_t taken = add_device("E1");
    const std::int64_t untaken = add_device("E2");
    const std::int64_t minor = add_device("E3");
    const std::vector<PatrolSample> samples{sample(taken, kHot), sample(untaken, kHot),
                                            sample(minor, 80)};  // 80: "一般"
    sys_seconds at = start_;
    // Cycles a minute apart; what they told as "kind:device".
    auto run = [&](Patrol& patrol, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            std::vector<PatrolEvent> events;
            cycle(patrol, samples, at, &events);
            for (const PatrolEvent& e : events) {
                text += fmt::format("{}{}:{}", text.empty() ? "" : " ", kind_name(e.kind),
                                    e.device_id == taken ? "E1" : e.device_id == untaken ? "E2" : "E3");
            }
            at += seconds(60);
        }
        return text;
    };
    {
        Patrol before(get_db());
        EXPECT_EQ(run(before, 3), "raised:E1 raised:E2 raised:E3");  // raised at +2 min
        const std::int64_t record =
            count("SELECT id FROM fault_records WHERE device_id = ?", {taken});
        ASSERT_TRUE(AlarmEngine().acknowledge(record, "机房已派人"));
        EXPECT_EQ(run(before, 15), "");
    }
    Patrol after = restarted();  // in the middle of the half hour
    EXPECT_EQ(run(after, 14), "");
    std::vector<PatrolEvent> events;
    cycle(after, samples, at, &events);  // +32 min: half an hour after the raise
    at += seconds(60);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PatrolEvent::Kind::escalated);
    EXPECT_EQ(events[0].device_id, untaken);
    EXPECT_EQ(events[0].level, "紧急");
    EXPECT_EQ(events[0].lasted, std::chrono::minutes(30));
    EXPECT_TRUE(events[0].fault_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE escalated_at IS NOT NULL"), 1);

    // The hour's reminders skip the acknowledged one; nothing escalates again, not after a
    // restart either.
    EXPECT_EQ(run(after, 30), "reminder:E2 reminder:E3");
    Patrol again = restarted();
    EXPECT_EQ(run(again, 60), "reminder:E2 reminder:E3");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE status = '未处理'"), 3);
}

// Escalation is off without a second receiver, whatever the minutes say.
TEST_F(PatrolStateTest, EscalationIsOffUntilASecondReceiverIsSetUp) {
    PatrolSettings defaults = read_patrol_settings(get_db());
    EXPECT_EQ(defaults.escalate_after_minutes, 0);
    EXPECT_EQ(defaults.escalate_level, "紧急");
    ASSERT_TRUE(settings::write(get_db(), settings::ESCALATE_MAIL_TO, "duty@example.com"));
    EXPECT_EQ(read_patrol_settings(get_db()).escalate_after_minutes, 30);
    ASSERT_TRUE(settings::write(get_db(), settings::ESCALATE_AFTER_MINUTES, "0"));
    EXPECT_EQ(read_patrol_settings(get_db()).escalate_after_minutes, 0);
    ASSERT_TRUE(settings::write(get_db(), settings::ESCALATE_MAIL_TO, ""));
    ASSERT_TRUE(settings::write(get_db(), settings::ESCALATE_AFTER_MINUTES, "45"));
    ASSERT_TRUE(settings::write(get_db(), settings::ESCALATE_WEBHOOK, "1"));
    EXPECT_EQ(read_patrol_settings(get_db()).escalate_after_minutes, 45);
}

// A failed automatic heal is told and keeps being reminded (its record is "处理中"); a
// successful one leaves the device "告警" while its alarm rule holds, and is told with the
// recovery.
TEST_F(PatrolStateTest, AHealsOutcomeIsToldAndAFailureIsReminded) {
    add_rule("CPU偏高", 80, "严重");
    settings_.repeat_hours = 1;
    const sys_seconds now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    for (const std::string outcome : {"失败", "成功"}) {
        SCOPED_TRACE(outcome);
        std::int64_t device = add_device("S9-" + outcome);
        Patrol patrol(get_db());
        sys_seconds at = now;
        EXPECT_EQ(cycles(patrol, device, kHot, 3, at, nullptr, true),
                  "raised:散热故障 raised:CPU偏高");
        EXPECT_EQ(status_of(device), "告警");
        std::vector<PatrolEvent> told;
        {
            AutoHealer healer(get_db(),
                              [&](const std::vector<PatrolEvent>& events) {
                                  told.insert(told.end(), events.begin(), events.end());
                              },
                              seed_giving(outcome));
            healer.wake();
            healer.wait_idle();
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs h JOIN fault_records f ON f.id = "
                        "h.fault_id WHERE f.device_id = ?",
                        {device}),
                  1);
        if (outcome == "失败") {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].kind, PatrolEvent::Kind::heal_failed);
            EXPECT_EQ(told[0].device_id, device);
            EXPECT_EQ(told[0].fault_type, "散热故障");
            EXPECT_EQ(told[0].heal_result, "失败");
            EXPECT_FALSE(told[0].heal_action.empty());
            EXPECT_NE(told[0].heal_detail.find("执行结果：操作失败"), std::string::npos);
            at = now + hours(2);
            EXPECT_EQ(cycle(patrol, {sample(device, kHot)}, at),
                      "reminder:CPU偏高 reminder:散热故障");
        } else {
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(status_of(device), "告警");  // the heal does not lift a held breach
            std::vector<PatrolEvent> cleared;
            cycles(patrol, device, kCool, 3, at, &cleared);
            auto healed = std::find_if(cleared.begin(), cleared.end(), [](const PatrolEvent& e) {
                return e.fault_type == "散热故障";
            });
            ASSERT_NE(healed, cleared.end());
            EXPECT_EQ(healed->kind, PatrolEvent::Kind::cleared);
            EXPECT_EQ(healed->heal_result, "成功");
            EXPECT_EQ(status_of(device), "在线");
        }
    }
}

// Heals still queued when the program closes are kept: the next start heals each of them once.
TEST_F(PatrolStateTest, HealsQueuedAtACloseRunAtTheNextStart) {
    constexpr int kDevices = 20;
    std::vector<PatrolSample> samples;
    for (int i = 0; i < kDevices; ++i) {
        samples.push_back(sample(add_device("B" + std::to_string(i)), kHot, true));
    }
    {
        Patrol patrol(get_db());
        for (int i = 0; i < 3; ++i) patrol.check(samples, settings_, start_ + seconds(60 * i));
        AutoHealer healer(get_db());
        healer.wake();
        healer.stop();  // the close, in the middle of the burst
    }
    const std::int64_t healed_before = count("SELECT COUNT(*) FROM heal_logs");
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE heal_pending = 1"),
              kDevices - healed_before);
    {
        AutoHealer next_start(get_db());
        next_start.wake();
        next_start.wait_idle();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs"), kDevices);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT fault_id) FROM heal_logs"), kDevices);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE heal_pending = 1"), 0);
}

}  // namespace
}  // namespace nimbrel
