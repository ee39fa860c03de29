// Raises held back: recorded as always but not told, no reminders while held, told once when
// the hold lifts with the breach still there; recoveries told after a parent hold but not after
// a maintenance one; all of it kept across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/alerting/patrol.hpp"
#include "core/engine_fixture.hpp"

namespace nimbrel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using testing::EngineTest;

constexpr double kHot = 90;  // cpu_temp above the diagnosis bound (75)
constexpr double kCool = 45;

enum class Held { none, parent, maintenance };

// The switch has no default; `none` breaks out to the `nullopt` below, so a sample without a hold
// carries an empty optional rather than a hold with an empty reason.
std::optional<PatrolHold> hold_of(Held held) {
    switch (held) {
        case Held::parent:
            return PatrolHold{PatrolHold::Kind::parent, "上级设备 核心交换机-01 离线"};
        case Held::maintenance:
            return PatrolHold{PatrolHold::Kind::maintenance, "机柜A 下电"};
        case Held::none:
            break;
    }
    return std::nullopt;
}

// One cycle of the script: the CPU temperature and the hold of the sample, or a restart of the
// patrol; `later`: the minutes since the previous cycle.
struct Step {
    // Field order matters: the shorthand steps below are brace-initialised by position, and the
    // ones they leave out fall back to these defaults.
    double cpu = kHot;
    Held held = Held::none;
    bool restart = false;
    int later = 1;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;  // per step: "kind:type[held][after kind]", joined by spaces
    std::int64_t told;                // outbox rows of the one channel at the end
};

std::string text_of(const PatrolEvent& e) {
    std::string text;
    switch (e.kind) {
        case PatrolEvent::Kind::raised: text = "raised"; break;
        case PatrolEvent::Kind::cleared: text = "cleared"; break;
        case PatrolEvent::Kind::reminder: text = "reminder"; break;
        case PatrolEvent::Kind::heal_failed: text = "heal_failed"; break;
    }
    text += ":" + e.fault_type;
    // "[held]" marks an event that check() returned although nothing was sent, which is how the
    // tables tell a recorded raise from a told one.
    if (e.held) text += "[held]";
    if (e.after_hold) {
        // Anything other than a parent hold prints as maintenance, so a further hold kind would
        // need its own branch here.
        text += e.after_hold == PatrolHold::Kind::parent ? "[after parent]" : "[after maintenance]";
    }
    return text;
}

class PatrolHoldTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Removing the row first leaves exactly one setting for the key. With this one channel on,
        // each told event adds one outbox row, which is what `told` counts.
        get_db().execute("DELETE FROM system_config WHERE config_key = 'notify_desktop_enabled'");
        get_db().execute(
            "INSERT INTO system_config (config_key, config_value) VALUES "
            "('notify_desktop_enabled', '1')");
    }

    static PatrolSample sample(std::int64_t device, double cpu, Held held) {
        // Only the first reading varies between steps, so the CPU temperature alone decides
        // whether the one expected fault appears.
        PatrolSample s{{device, {cpu, 50, 50, 10, 220, 22, 50}}, "在线"};
        // Set for every sample, so whether a heal is queued depends on the hold alone.
        s.auto_heal = true;
        s.hold = hold_of(held);
        return s;
    }

    // The scripts rely on a raise at the third hot sample in a row and a recovery at the third
    // cool one; changing these settings shifts every expected table.
    PatrolSettings settings_{true, 3, 3, false, 1.0};  // reminders every hour
    // A fixed start keeps the time arithmetic independent of the clock of the machine.
    sys_seconds start_ = sys_seconds(seconds(1'780'000'000));
};

const Step P{kHot, Held::parent};
const Step M{kHot, Held::maintenance};
const Step H{kHot, Held::none};
const Step C{kCool, Held::none};
const Step CP{kCool, Held::parent};
const Step CM{kCool, Held::maintenance};
// Its temperature and hold are never fed to the patrol, because the loop skips check() for a
// restart.
const Step RESTART{kHot, Held::none, true};

TEST_F(PatrolHoldTest, HeldRaisesFollowTheirHold) {
    // With the raise at minute 3, this step lands at minute 123, well past the hourly reminder.
    // The first case expects silence there and the last one a reminder, so the hold during the
    // raise makes the difference.
    const Step two_hours_p{kHot, Held::parent, false, 120};
    // Each table has one entry per step, empty when nothing happened. In the fourth case the raise
    // is held under a parent, the later M sample turns the hold into maintenance, and so the third
    // cool sample gives "cleared[held]" and no outbox row.
    const Case cases[] = {
        {"a parent hold: recorded, not reminded, told once when lifted, its recovery told",
         {P, P, P, two_hours_p, H, H, C, C, C},
         {"", "", "raised:散热故障[held]", "", "raised:散热故障[after parent]", "", "", "",
          "cleared:散热故障"},
         2},
        {"a recovery under a parent hold is told",
         {P, P, P, CP, CP, CP},
         {"", "", "raised:散热故障[held]", "", "", "cleared:散热故障"},
         1},
        {"what recovers under maintenance is not told at all",
         {M, M, M, CM, CM, C},
         {"", "", "raised:散热故障[held]", "", "", "cleared:散热故障[held]"},
         0},
        {"maintenance over an earlier parent hold: its kind rules the recovery",
         {P, P, P, M, CM, CM, CM},
         {"", "", "raised:散热故障[held]", "", "", "", "cleared:散热故障[held]"},
         0},
        {"maintenance ends with the breach still there: told once",
         {M, M, M, H, H},
         {"", "", "raised:散热故障[held]", "raised:散热故障[after maintenance]", ""},
         1},
        {"the hold lifts while recovering: the recovery is told, no raise",
         {P, P, P, C, C, C},
         {"", "", "raised:散热故障[held]", "", "", "cleared:散热故障"},
         1},
        {"a restart keeps the hold and the lift: nothing repeated, nothing forgotten",
         {P, P, P, RESTART, P, H, RESTART, H, H},
         {"", "", "raised:散热故障[held]", "", "", "raised:散热故障[after parent]", "", "", ""},
         1},
        {"a raise told before the hold stays told and is reminded",
         {H, H, H, two_hours_p, CP, CP, CP},
         {"", "", "raised:散热故障", "reminder:散热故障", "", "", "cleared:散热故障"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so what an earlier one left would distort the counts and
        // be there for a later restore().
        get_db().execute("DELETE FROM outbox");
        get_db().execute("DELETE FROM fault_records");
        get_db().execute("DELETE FROM patrol_state");
        const std::int64_t device = add_device(c.name);
        ASSERT_EQ(c.steps.size(), c.events.size());
        auto patrol = std::make_unique<Patrol>(get_db());
        sys_seconds at = start_;
        std::vector<std::string> seen;
        for (const Step& step : c.steps) {
            // Time moves before the check, so the first sample is at minute 1 and the third, the
            // raise, at minute 3.
            at += minutes(step.later);
            if (step.restart) {
                // The new patrol knows only what the database holds; restore() must run before its
                // next check, or the earlier raise would be unknown to it.
                patrol = std::make_unique<Patrol>(get_db());
                patrol->restore();
                // A restart produces no events, but the empty entry keeps `seen` aligned with the
                // steps.
                seen.emplace_back();
                continue;
            }
            std::string text;
            for (const PatrolEvent& e : patrol->check({sample(device, step.cpu, step.held)},
                                                      settings_, at)) {
                text += (text.empty() ? "" : " ") + text_of(e);
            }
            seen.push_back(text);
        }
        EXPECT_EQ(seen, c.events);
        EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE channel = 'desktop'"), c.told);
        // One record: telling a held raise later saves no second one.
        EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE device_id = ?", {device}), 1);
    }
}

// What a held raise leaves behind: the record's reason (kept once told), patrol_state's reason
// and kind (gone once told), the heal queued under a parent hold but not under maintenance.
TEST_F(PatrolHoldTest, TheRecordAndTheStateSayWhy) {
    const std::int64_t behind = add_device("服务器-01");
    const std::int64_t serviced = add_device("服务器-02");
    Patrol patrol(get_db());
    sys_seconds at = start_;
    for (int i = 0; i < 3; ++i) {
        at += minutes(1);
        // Both devices go through the same cycles and differ only in their hold, so any difference
        // in the stored state comes from its kind.
        patrol.check({sample(behind, kHot, Held::parent), sample(serviced, kHot, Held::maintenance)},
                     settings_, at);
    }
    // Both tables have a `held_reason`, hence the alias for the record's. The row is dereferenced
    // unchecked, so call this only while the device's fault is raised.
    auto state = [](std::int64_t device) {
        return *get_db().query_one(
            "SELECT s.held_reason, s.held_kind, s.heal_pending, f.held_reason AS record_reason "
            "FROM patrol_state s JOIN fault_records f ON f.id = s.fault_id WHERE s.device_id = ?",
            {device});
    };
    EXPECT_EQ(state(behind).get_text("held_kind"), "parent");
    EXPECT_EQ(state(behind).get_text("held_reason"), "上级设备 核心交换机-01 离线");
    EXPECT_EQ(state(behind).get_int("heal_pending"), 1);
    EXPECT_EQ(state(serviced).get_text("held_kind"), "maintenance");
    EXPECT_EQ(state(serviced).get_text("record_reason"), "机柜A 下电");
    EXPECT_EQ(state(serviced).get_int("heal_pending"), 0);
    // Counts every channel, not just desktop: neither held raise may have queued a message.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);

    at += minutes(1);
    // Only the parent hold lifts; the other device stays under maintenance and must add no event.
    std::vector<PatrolEvent> events =
        patrol.check({sample(behind, kHot, Held::none), sample(serviced, kHot, Held::maintenance)},
                     settings_, at);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device_id, behind);
    EXPECT_TRUE(events[0].fault_id);
    // Minute 3, though the event is told at minute 4.
    EXPECT_EQ(events[0].raised_at, start_ + minutes(3));  // the real raise
    // Null in both columns means nothing is left to tell, while the record below still explains
    // why the raise was late.
    EXPECT_TRUE(state(behind)["held_reason"].is_null());
    EXPECT_TRUE(state(behind)["held_kind"].is_null());
    EXPECT_EQ(state(behind).get_text("record_reason"), "上级设备 核心交换机-01 离线");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE channel = 'desktop'"), 1);
}

}  // namespace
}  // namespace nimbrel
