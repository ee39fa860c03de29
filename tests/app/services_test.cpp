// The services that run by themselves, without a window: what starts in which order, the one
// stop (also twice, also in the middle of a fill or of a wait), the retention on the services'
// own thread with its progress, and the restore's pause of the collection.
#include "app/services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/history/retention.hpp"
#include "core/history/rollups.hpp"
#include "core/monitor_engine.hpp"
#include "core/settings/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using app::AppServices;

// Generous: only a services' thread sleeping through its stop comes near it.
constexpr auto kDeadline = 60s;

// What a listener on another thread saw, waited for with a deadline.
class Seen {
  public:
    void add(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
            threads_.push_back(std::this_thread::get_id());
        }
        changed_.notify_all();
    }
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& condition) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return condition(texts_); });
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<std::thread::id> threads_;
};

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Index of the first console line containing `fragment`, or -1.
long line_of(const std::vector<std::string>& lines, std::string_view fragment) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(fragment) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

class AppServicesTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_demo_data();
    }

    // Calls stop() on another thread; true when it returned by the deadline.
    static bool stops_by_deadline(AppServices& services) {
        auto stopped = std::async(std::launch::async, [&services] { services.stop(); });
        return stopped.wait_for(kDeadline) == std::future_status::ready;
    }

    // The database closed by the stop answers nothing.
    static bool database_closed() { return get_db().query("SELECT 1").empty(); }
};

TEST_F(AppServicesTest, StartsInOrderAndStopsInOneOrderOnce) {
    console::Capture out;
    AppServices services;
    Seen cycles;
    services.on_cycle_done([&cycles] { cycles.add("cycle"); });
    int hooks = 0;
    bool engine_ran_at_hook = false;
    bool database_open_at_hook = false;
    services.before_stopping([&] {
        ++hooks;
        engine_ran_at_hook = services.engine() != nullptr && services.engine()->is_running();
        database_open_at_hook = !database_closed();
    });
    EXPECT_EQ(services.engine(), nullptr);  // nothing runs before start

    services.start();
    ASSERT_NE(services.engine(), nullptr);
    EXPECT_TRUE(services.engine()->is_running());
    const auto started = out.lines();
    const long engine_line = line_of(started, "[监控引擎] 采集线程已启动");
    const long done_line = line_of(started, "[主窗口] 后台服务启动完成");
    ASSERT_GE(engine_line, 0) << out.text();
    EXPECT_GT(done_line, engine_line) << out.text();
    // The collection tells its subscribers, on its own thread.
    ASSERT_TRUE(cycles.wait_until([](const auto& seen) { return !seen.empty(); }));
    EXPECT_NE(cycles.threads().front(), std::this_thread::get_id());

    services.stop();
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(engine_ran_at_hook);  // the caller's work ends before the engine stops
    EXPECT_TRUE(database_open_at_hook);
    EXPECT_TRUE(services.stopping());
    EXPECT_EQ(services.engine(), nullptr);
    EXPECT_FALSE(services.background_work_running());
    EXPECT_TRUE(database_closed());
    const auto stopped = out.lines();
    EXPECT_GE(line_of(stopped, "[监控引擎] 采集线程已停止"), 0) << out.text();

    // A second stop (and a start after it) does nothing.
    out.clear();
    services.stop();
    services.start();
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(services.engine(), nullptr);
    EXPECT_TRUE(out.lines().empty()) << out.text();
}

TEST_F(AppServicesTest, StopWithoutStartClosesTheDatabase) {
    console::Capture quiet;
    AppServices services;
    services.stop();
    EXPECT_TRUE(database_closed());
    EXPECT_FALSE(services.background_work_running());
}

// A fill of many samples is under way (held at its first progress report until the stop has
// asked it to end): the stop returns, nothing of the services runs, and what was not folded in
// is left for the next start.
TEST_F(AppServicesTest, StopDuringTheRollupFillEndsItAndLeavesNothingRunning) {
    ASSERT_GE(get_db().execute(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                  "INSERT INTO monitor_data (device_id, cpu_temp, timestamp) "
                  "SELECT 1, 50.0, '2024-01-01 12:00:00' FROM n"),
              0);
    console::Capture out;
    AppServices services;
    Seen progress;
    services.on_progress([&](const std::string& text) {
        bool first = progress.texts().empty();
        progress.add(text);
        if (!first) return;
        // Holds the fill until the stop has asked it to end (or the deadline passed).
        auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!services.stopping() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
    });
    services.start();
    ASSERT_TRUE(progress.wait_until([](const auto& seen) { return !seen.empty(); }));
    EXPECT_TRUE(starts_with(progress.texts().front(), "历史汇总: 生成中 ")) << progress.texts().front();

    ASSERT_TRUE(stops_by_deadline(services));
    EXPECT_FALSE(services.background_work_running());
    EXPECT_EQ(services.engine(), nullptr);
    EXPECT_TRUE(database_closed());
    EXPECT_FALSE(out.contains("[数据库] ✅ 历史汇总已生成")) << out.text();
    EXPECT_EQ(progress.texts().back(), "");  // the status bar is cleared

    DatabaseManager::reset_instance();
    EXPECT_GT(rollups::pending_ids(get_db()), 0);
}

// The retention's wait (here an hour before its first look) ends with the stop.
TEST_F(AppServicesTest, StopDuringTheRetentionsWaitReturns) {
    console::Capture quiet;
    AppServices services(AppServices::Options{.retention_first_delay = 1h});
    Seen progress;
    services.on_progress([&](const std::string& text) { progress.add(text); });
    services.start();
    // The roll-ups' fill has ended ("" said): the worker is in its wait.
    ASSERT_TRUE(progress.wait_until([](const auto& seen) {
        return !seen.empty() && seen.back().empty();
    }));
    EXPECT_TRUE(services.background_work_running());
    ASSERT_TRUE(stops_by_deadline(services));
    EXPECT_FALSE(services.background_work_running());
}

TEST_F(AppServicesTest, RetentionRunsOnTheServicesThreadAndReportsProgress) {
    ASSERT_EQ(settings_queries::read_config(retention::LAST_RUN_KEY), std::nullopt);  // due
    console::Capture quiet;
    AppServices services(AppServices::Options{.retention_first_delay = 0ms});
    Seen progress;
    services.on_progress([&](const std::string& text) { progress.add(text); });
    const std::int64_t before = retention::now_epoch();
    services.start();
    // "自动清理: n%" and then "" when it ended.
    ASSERT_TRUE(progress.wait_until([](const auto& seen) {
        bool purging = false;
        for (const auto& text : seen) {
            if (starts_with(text, "自动清理: ")) purging = true;
            else if (purging && text.empty()) return true;
        }
        return false;
    })) << ::testing::PrintToString(progress.texts());
    const auto texts = progress.texts();
    const auto threads = progress.threads();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id()) << texts[i];
        if (starts_with(texts[i], "自动清理: ")) {
            EXPECT_EQ(threads[i], threads.front()) << "one thread for the fill and the retention";
        }
    }
    auto recorded = settings_queries::read_config(retention::LAST_RUN_KEY);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_GE(std::stoll(*recorded), before);
    services.stop();
}

// The restore stops the collection for its copy and, when the copy failed, starts it again
// with the retention's schedule.
TEST_F(AppServicesTest, FailedRestoreResumesTheCollectionAndTheRetention) {
    console::Capture quiet;
    AppServices services(AppServices::Options{.retention_first_delay = 1h});
    Seen progress;
    services.on_progress([&](const std::string& text) { progress.add(text); });
    services.start();
    ASSERT_TRUE(progress.wait_until([](const auto& seen) {
        return !seen.empty() && seen.back().empty();
    }));

    services.suspend_background_work();
    EXPECT_FALSE(services.background_work_running());
    EXPECT_TRUE(services.stop_collection_for_copy());
    EXPECT_FALSE(services.engine()->is_running());
    EXPECT_FALSE(services.stop_collection_for_copy());  // no longer running

    services.resume_after_failed_restore(true);
    EXPECT_TRUE(services.engine()->is_running());
    EXPECT_TRUE(services.background_work_running());  // the retention's schedule again
    ASSERT_TRUE(stops_by_deadline(services));
    EXPECT_FALSE(services.background_work_running());
}

}  // namespace
}  // namespace nimbrel
