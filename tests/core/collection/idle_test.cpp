// Purge steps keep to the collection's pauses: with the collection running and a purge of many
// small steps, no step begins while a cycle is under way and no cycle begins while a step is.
#include "core/collection/idle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/history/sample_purge.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using collection_idle::Event;

class CollectionIdleTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }
    void TearDown() override {
        collection_idle::set_observer_for_testing(nullptr);
        TempBaseTest::TearDown();
    }
};

TEST_F(CollectionIdleTest, NoPurgeStepRunsWhileACycleIsUnderWay) {
    // A cycle of 300 devices, and 2,000 old samples purged one id a step: the purge spans
    // several cycles.
    ASSERT_TRUE(get_db().transaction([](Transaction& tx) {
        for (int i = 1; i <= 300; ++i) {
            tx.execute(
                "INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', '在线')",
                {"srv-" + std::to_string(i)});
        }
        for (int i = 0; i < 2'000; ++i) {
            tx.execute(
                "INSERT INTO monitor_data (device_id, cpu_temp, timestamp) "
                "VALUES (?, 50, DATETIME('now', '-60 days'))",
                {i % 300 + 1});
        }
    }));

    std::mutex events_mutex;
    std::vector<Event> events;
    collection_idle::set_observer_for_testing([&](Event e) {
        std::lock_guard lock(events_mutex);
        events.push_back(e);
    });
    auto cycles_ended = [&] {
        std::lock_guard lock(events_mutex);
        return std::count(events.begin(), events.end(), Event::cycle_ends);
    };

    console::Capture quiet;
    sample_purge::Outcome outcome;
    std::int64_t ids = 0;  // one step each, the purge's range
    {
        MonitorEngine engine(1.0);
        engine.start();
        // The purge starts once the collection runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (cycles_ended() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(cycles_ended(), 1);
        ids = get_db().query_one("SELECT MAX(id) AS id FROM monitor_data")->get_int("id");
        sample_purge::Options options;
        options.ids_per_step = 1;
        options.pause_ms = 0;
        outcome = sample_purge::purge_old_samples(30, nullptr, nullptr, options);
        engine.stop();
    }
    collection_idle::set_observer_for_testing(nullptr);
    EXPECT_EQ(outcome.deleted, 2'000);

    // Replayed in order: never both at once, and cycles between the purge's first and last step.
    int in_cycle = 0;
    bool in_step = false;
    std::int64_t steps = 0;
    int cycles_amid_steps = 0;
    for (Event e : events) {
        switch (e) {
            case Event::cycle_begins:
                EXPECT_FALSE(in_step) << "a cycle began during a purge step";
                ++in_cycle;
                if (steps > 0 && steps < ids) ++cycles_amid_steps;
                break;
            case Event::cycle_ends:
                --in_cycle;
                break;
            case Event::step_begins:
                EXPECT_EQ(in_cycle, 0) << "a purge step began during a cycle";
                in_step = true;
                ++steps;
                break;
            case Event::step_ends:
                in_step = false;
                break;
        }
    }
    EXPECT_EQ(steps, ids);
    EXPECT_GE(cycles_amid_steps, 1);
}

}  // namespace
}  // namespace nimbrel
