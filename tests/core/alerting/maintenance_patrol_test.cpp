// A maintenance window over the patrol, through the observer the collection calls and a real
// webhook receiver: during the window a covered device's raise is recorded with the window's
// name and told to nobody, nor healed; when the window ends what still breaches is told once
// ("维护结束后仍异常") and what recovered during it not at all; a restart in the middle repeats
// and forgets nothing. The cycles' instants are the test's own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/alerting/maintenance_windows.hpp"
#include "core/alerting/notifier.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/alerting/patrol_observer.hpp"
#include "core/collection/cycle.hpp"
#include "core/engine_fixture.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_queries.hpp"
#include "support/notify_servers.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

using testing::HttpReceiver;

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr double kHot = 90;  // cpu_temp above the diagnosis bound (75)
constexpr double kCool = 45;

std::int64_t local_epoch(const std::string& text) {
    auto t = local_time::parse(text);
    EXPECT_TRUE(t) << text;
    return std::chrono::floor<std::chrono::seconds>(t.value_or(local_time::Clock::time_point{}))
        .time_since_epoch()
        .count();
}

class MaintenancePatrolTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        for (const auto& [setting, value] :
             {std::pair{&settings::AUTO_PATROL, "1"}, std::pair{&settings::PATROL_PENDING_CYCLES, "1"},
              std::pair{&settings::PATROL_RECOVERY_CYCLES, "1"}, std::pair{&settings::AUTO_HEAL, "0"}}) {
            ASSERT_TRUE(settings_queries::write_config(get_db(), setting->key, value, ""));
        }
        NotifySettings notify;
        notify.webhook = {true, WebhookFormat::generic, receiver_.url("generic"), ""};
        std::string error;
        ASSERT_TRUE(write_notify_settings(get_db(), credentials(), notify, error)) << error;
        restart_notifier();
    }

    // The notifier of a new run (the credentials file is the test's own).
    void restart_notifier() {
        notifier_.reset();
        NotifierOptions options;
        options.retry_delays = {std::chrono::milliseconds(10)};
        notifier_ = std::make_unique<Notifier>(credentials(), options);
    }

    std::string credentials() const { return paths().DATA_DIR + "/credentials.json"; }

    // A window over `devices` from 01:00 to 03:00 on 2026-12-20.
    static void add_window(const std::vector<std::int64_t>& devices) {
        MaintenanceWindow w;
        w.name = "机柜断电";
        w.scope = MaintenanceWindow::Scope::devices;
        w.device_ids = devices;
        w.start_at = "2026-12-20 01:00:00";
        w.end_at = "2026-12-20 03:00:00";
        w.owner = "张工";
        std::string error;
        ASSERT_TRUE(save_window(get_db(), w, "管理员", error)) << error;
    }

    // One cycle at the local time `when`: each device with its CPU temperature.
    static collection::CycleResult cycle(const std::string& when,
                                         const std::vector<std::pair<std::int64_t, double>>& cpu) {
        collection::CycleResult result;
        result.epoch = local_epoch(when);
        for (const auto& [device, temperature] : cpu) {
            sources::CollectedDevice collected;
            collected.id = device;
            collected.status = "在线";
            result.devices.push_back(collected);
            result.samples.push_back({device, {temperature, 50, 50, 10, 220, 22, 50}});
        }
        return result;
    }

    // Runs the cycle and waits until the notifier has sent what it queued.
    void run(PatrolObserver& observer, const collection::CycleResult& result) {
        observer.cycle_finished(result);
        observer.wait_heals_for_testing();
        notifier_->wait_idle();
    }

    std::unique_ptr<PatrolObserver> observer() {
        auto made = std::make_unique<PatrolObserver>(get_db());
        made->set_listener([this](const std::vector<PatrolEvent>& events) { notifier_->notify(events); });
        return made;
    }

    std::vector<std::string> subjects() const {
        std::vector<std::string> out;
        for (const auto& request : receiver_.requests()) {
            out.push_back(request["body"]["subject"].get<std::string>());
        }
        return out;
    }

    static std::string held_reason(std::int64_t device) {
        auto row = get_db().query_one(
            "SELECT held_reason FROM fault_records WHERE device_id = ? AND fault_type = '散热故障'",
            {device});
        return row ? row->get_text("held_reason", "(null)") : "(no record)";
    }

    HttpReceiver receiver_;
    std::unique_ptr<Notifier> notifier_;
};

TEST_F(MaintenancePatrolTest, NothingIsToldDuringAWindowAndWhatStillBreachesIsToldOnceAfter) {
    const std::int64_t held = add_device("服务器-01");
    const std::int64_t recovers = add_device("服务器-03");
    const std::int64_t outside = add_device("服务器-02");
    add_window({held, recovers});
    auto patrol = observer();

    // Inside the window: the covered raises are recorded with the window's name, told nowhere;
    // the device outside it is told as always.
    run(*patrol, cycle("2026-12-20 01:10:00", {{held, kHot}, {recovers, kHot}, {outside, kHot}}));
    ASSERT_TRUE(receiver_.wait_for_requests(1, kDeadline));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"【紧急】服务器-02 散热故障"}));
    EXPECT_EQ(held_reason(held), "维护窗口 机柜断电");
    EXPECT_EQ(held_reason(recovers), "维护窗口 机柜断电");
    EXPECT_EQ(held_reason(outside), "(null)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE held_kind = 'maintenance'"), 2);

    // One recovers during the window: not told. The program restarts in the middle.
    run(*patrol, cycle("2026-12-20 01:20:00", {{held, kHot}, {recovers, kCool}, {outside, kHot}}));
    patrol.reset();
    restart_notifier();
    patrol = observer();
    run(*patrol, cycle("2026-12-20 02:30:00", {{held, kHot}, {recovers, kCool}, {outside, kHot}}));
    EXPECT_EQ(subjects().size(), 1u);

    // The window is over: the one still breaching is told once, the recovered one not at all.
    run(*patrol, cycle("2026-12-20 03:00:00", {{held, kHot}, {recovers, kCool}, {outside, kHot}}));
    ASSERT_TRUE(receiver_.wait_for_requests(2, kDeadline));
    run(*patrol, cycle("2026-12-20 03:05:00", {{held, kHot}, {recovers, kCool}, {outside, kHot}}));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"【紧急】服务器-02 散热故障",
                                                    "【紧急】维护结束后仍异常: 服务器-01 散热故障"}));
    std::string text = receiver_.requests().back()["body"]["text"];
    EXPECT_NE(text.find("CPU温度: 当前值 90.0"), std::string::npos) << text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE held_kind IS NOT NULL"), 0);
    EXPECT_EQ(held_reason(held), "维护窗口 机柜断电");  // the record keeps why it was quiet

    // A later recovery of the one told is told as any recovery.
    run(*patrol, cycle("2026-12-20 03:10:00", {{held, kCool}, {recovers, kCool}, {outside, kHot}}));
    ASSERT_TRUE(receiver_.wait_for_requests(3, kDeadline));
    EXPECT_EQ(subjects().back(), "【已恢复】服务器-01 散热故障");
    EXPECT_EQ(subjects().size(), 3u);
}

// A restart after the window ended but before the next cycle: the raise held back is told once
// by the next run, not forgotten with the memory of the first.
TEST_F(MaintenancePatrolTest, ARestartAcrossTheWindowsEndTellsTheHeldRaiseOnce) {
    const std::int64_t device = add_device("服务器-01");
    add_window({device});
    auto patrol = observer();
    run(*patrol, cycle("2026-12-20 02:50:00", {{device, kHot}}));
    patrol.reset();
    patrol = observer();
    run(*patrol, cycle("2026-12-20 03:01:00", {{device, kHot}}));
    ASSERT_TRUE(receiver_.wait_for_requests(1, kDeadline));
    run(*patrol, cycle("2026-12-20 03:02:00", {{device, kHot}}));
    patrol.reset();
    patrol = observer();
    run(*patrol, cycle("2026-12-20 03:03:00", {{device, kHot}}));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"【紧急】维护结束后仍异常: 服务器-01 散热故障"}));
}

// A whole rack still wrong after its window: one message listing them, not one each.
TEST_F(MaintenancePatrolTest, ManyStillBreachingWhenTheWindowEndsAreOneDigest) {
    std::vector<std::int64_t> rack;
    for (int i = 0; i < 12; ++i) rack.push_back(add_device(fmt::format("机柜A-{:02}", i)));
    add_window(rack);
    auto patrol = observer();
    auto all = [&](double cpu) {
        std::vector<std::pair<std::int64_t, double>> out;
        for (std::int64_t device : rack) out.emplace_back(device, cpu);
        return out;
    };
    run(*patrol, cycle("2026-12-20 02:00:00", all(kHot)));
    run(*patrol, cycle("2026-12-20 03:00:00", all(kHot)));
    ASSERT_TRUE(receiver_.wait_for_requests(1, kDeadline));
    run(*patrol, cycle("2026-12-20 03:05:00", all(kHot)));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"【维护结束】维护结束后仍异常: 12 条告警"}));
    EXPECT_EQ(receiver_.requests()[0]["body"]["faults"].size(), 12u);
}

// No heal meddles with a device under maintenance; the device beside it is healed as before.
TEST_F(MaintenancePatrolTest, TheAutomaticHealLeavesACoveredDeviceAlone) {
    ASSERT_TRUE(settings_queries::write_config(get_db(), settings::AUTO_HEAL.key, "1", ""));
    const std::int64_t covered = add_device("服务器-01");
    const std::int64_t outside = add_device("服务器-02");
    add_window({covered});
    auto patrol = observer();
    run(*patrol, cycle("2026-12-20 01:10:00", {{covered, kHot}, {outside, kHot}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs WHERE device_id = ?", {covered}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs WHERE device_id = ?", {outside}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patrol_state WHERE device_id = ? AND heal_pending = 1",
                    {covered}),
              0);
}

}  // namespace
}  // namespace nimbrel::alerting
