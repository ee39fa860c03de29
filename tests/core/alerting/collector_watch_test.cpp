// What a viewer learns of the collector's patrol from patrol_state: each raise once, a raise
// held back (parents down, a maintenance window) only once its hold lifts.
#include "core/alerting/collector_watch.hpp"

#include <gtest/gtest.h>

#include "database/db_manager.hpp"
#include "support/temp_base.hpp"

namespace nimbrel::alerting {
namespace {

class RaiseTrackerTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
        get_db().execute("INSERT INTO devices (name, device_type) VALUES ('服务器-01', '服务器')");
        device_ = *get_db().get_last_insert_id();
    }
    void raise(const std::string& key, std::int64_t at, const char* held_kind = nullptr) {
        Params params{device_, key, at};
        params.emplace_back(held_kind ? Value(std::string(held_kind)) : Value());
        params.emplace_back(held_kind ? Value(std::string("维护窗口 机房断电")) : Value());
        ASSERT_GE(get_db().execute(
                      "INSERT OR REPLACE INTO patrol_state (device_id, fault_key, level, "
                      "raised_at, reminded_at, held_kind, held_reason) "
                      "VALUES (?, ?, '严重', ?, ?3, ?, ?)",
                      params),
                  0);
    }
    // The raises a bell would count: those not held back.
    int told(RaiseTracker& tracker) {
        int n = 0;
        for (const PatrolEvent& e : tracker.look(get_db())) n += e.held ? 0 : 1;
        return n;
    }
    std::int64_t device_ = 0;
};

TEST_F(RaiseTrackerTest, CountsEachRaiseOnceAndAHeldOneWhenItsHoldLifts) {
    raise("规则:旧告警", 100);
    RaiseTracker tracker;
    EXPECT_EQ(told(tracker), 0);  // what was raised before the viewer came is not new

    raise("规则:CPU温度告警", 200);
    raise("诊断:散热故障", 200, "maintenance");
    EXPECT_EQ(told(tracker), 1);
    EXPECT_EQ(told(tracker), 0);  // nothing new since

    raise("诊断:散热故障", 200);  // the window ended with the fault still there
    EXPECT_EQ(told(tracker), 1);
    EXPECT_EQ(told(tracker), 0);

    raise("规则:CPU温度告警", 300);  // cleared and raised again between two looks
    EXPECT_EQ(told(tracker), 1);
}

}  // namespace
}  // namespace nimbrel::alerting
