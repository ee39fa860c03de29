// The status bar's bell: it counts what the patrol raises (through the engine's listener, on
// the collecting thread), and opening the alarm page, by a click on it or otherwise, clears it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <thread>
#include <utility>

#include "core/alarm_engine.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/ui_fixture.hpp"
#include "ui/alarm_bell.hpp"
#include "ui/main_window.hpp"

namespace nimbrel {
namespace {

class AlarmBellTest : public testing::UiTest {
  protected:
    ui::AlarmBell& bell() { return window().get_alarm_bell(); }

    // One collection cycle on a thread of its own, as the engine's thread runs it.
    static std::int64_t collect() {
        std::int64_t sampled = 0;
        std::thread([&sampled] { sampled = get_monitor_engine()._do_collect(); }).join();
        return sampled;
    }
};

TEST_F(AlarmBellTest, CountsWhatThePatrolRaisesAndTheAlarmPageClearsIt) {
    get_monitor_engine().stop();
    EXPECT_FALSE(bell().label().is_mapped());

    // A rule every sample breaks, confirmed at the first cycle: each sampled device raises.
    get_db().execute(
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES ('湿度全部越限', 'room_humidity', 0, 1, '严重', 1)");
    AlarmEngine().invalidate_cache();
    for (const auto& [key, value] : {std::pair{"auto_patrol_enabled", "1"},
                                     std::pair{"patrol_pending_cycles", "1"},
                                     std::pair{"auto_heal_enabled", "0"}}) {
        get_db().execute("INSERT OR REPLACE INTO system_config (config_key, config_value) "
                         "VALUES (?, ?)",
                         {std::string(key), std::string(value)});
    }
    std::int64_t sampled = collect();
    ASSERT_GT(sampled, 0);
    ASSERT_TRUE(pump_until([&] { return bell().count() > 0; }));
    pump();
    int raised = bell().count();
    EXPECT_GE(raised, sampled);  // the rule on every device, and the diagnoses of any spike
    EXPECT_EQ(bell().label().text(), fmt::format("🔔 {} 条新告警", raised));
    EXPECT_TRUE(bell().label().is_mapped());

    invoke(bell().label());
    pump();
    EXPECT_EQ(window().get_current_page(), "alarm");
    EXPECT_EQ(bell().count(), 0);
    EXPECT_FALSE(bell().label().is_mapped());

    // Raised while another page is shown; the alarm page opened otherwise clears it too.
    window().show_page("device");
    bell().add(2);
    pump();
    EXPECT_EQ(bell().label().text(), "🔔 2 条新告警");
    window().show_page("alarm");
    EXPECT_EQ(bell().count(), 0);
}

}  // namespace
}  // namespace nimbrel
