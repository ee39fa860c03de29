// The collector's heartbeat row: written at a start in place of an earlier collector's,
// refreshed with the cycle's counts, marked at a clean stop, and what a viewer says of it.
#include "core/collection/heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "core/collection/cycle.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::collection {
namespace {

// The fixture creates the schema before each test, and one helper builds the heartbeats, so they
// differ only in process id and start time. The first test writes start, stop, start and beat in
// that order and reads the row back. The second leaves the table alone and passes a heartbeat and
// a chosen current time straight to the text function.
class HeartbeatTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }
    static Heartbeat started(std::int64_t pid, std::int64_t at) {
        Heartbeat h;
        h.host = "采集机-01";
        h.version = "v1.0.0";
        h.pid = pid;
        h.started_at = h.beat_at = at;
        h.interval = 5.0;
        return h;
    }
};

TEST_F(HeartbeatTest, AStartReplacesTheEarlierCollectorsRowAndCyclesRefreshIt) {
    EXPECT_FALSE(read_heartbeat(get_db()));
    ASSERT_TRUE(write_heartbeat_start(get_db(), started(100, 1'000)));
    ASSERT_TRUE(write_heartbeat_stop(get_db(), 1'500));
    ASSERT_TRUE(write_heartbeat_start(get_db(), started(200, 2'000)));

    // Two of three outcomes answered, so the failed count must come out as 3 - 2 = 1. The cycle's
    // epoch (2004) differs from the beat time (2005), so mixing up the two fields would show.
    CycleResult cycle;
    cycle.epoch = 2'004;
    cycle.outcomes.resize(3);
    cycle.outcomes[0].answered = true;
    cycle.outcomes[1].answered = true;
    cycle.samples.resize(2);
    ASSERT_TRUE(write_heartbeat_beat(get_db(), 2'005, 2.5, cycle));

    auto h = read_heartbeat(get_db());
    ASSERT_TRUE(h);
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM collector_heartbeat")->get_int("n"), 1);
    EXPECT_EQ(h->pid, 200);
    EXPECT_EQ(h->host, "采集机-01");
    EXPECT_EQ(h->started_at, 2'000);
    EXPECT_EQ(h->beat_at, 2'005);
    // The beat's interval replaces the 5.0 written at the start.
    EXPECT_EQ(h->interval, 2.5);
    EXPECT_EQ(h->cycle_at, 2'004);
    EXPECT_EQ(h->devices, 3);
    EXPECT_EQ(h->samples, 2);
    EXPECT_EQ(h->failed, 1);
    EXPECT_FALSE(h->stopped_at);  // the earlier collector's stop is not this one's
}

TEST_F(HeartbeatTest, TheViewersTextSaysRunningUnresponsiveOrStopped) {
    Heartbeat h = started(1, 10'000);
    // Expected times go through the local-time formatter, so the texts don't depend on the
    // machine's time zone.
    auto local = [](std::int64_t epoch) {
        return local_time::format(local_time::Clock::from_time_t(static_cast<std::time_t>(epoch)));
    };
    struct Case {
        std::int64_t now;
        std::optional<std::int64_t> stopped_at;
        std::string text;
    };
    // With a beat at 10000 and a 5-second interval, silence is tolerated up to 10015 inclusive.
    // The last case is just as stale, but a recorded stop takes precedence.
    const std::vector<Case> cases{
        {10'000, std::nullopt, "采集服务: 运行中（主机 采集机-01，间隔 5.0 秒）"},
        {10'015, std::nullopt, "采集服务: 运行中（主机 采集机-01，间隔 5.0 秒）"},  // three intervals
        {10'016, std::nullopt, "⚠ 采集服务无响应，最后心跳 " + local(10'000)},
        {10'016, 10'003, "采集服务: 已停止（" + local(10'003) + "）"},
    };
    for (const Case& c : cases) {
        h.stopped_at = c.stopped_at;
        EXPECT_EQ(heartbeat_status_text(h, c.now), c.text) << c.now;
    }
}

}  // namespace
}  // namespace nimbrel::collection
