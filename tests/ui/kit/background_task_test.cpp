// Background tasks: one run at a time, cancellation between steps, results only through posts,
// nothing run after the owner has gone, no thread left behind.
#include "ui/kit/background_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ui_fixture.hpp"

namespace nimbrel {
namespace {

using ui::BackgroundTask;

// Whether the thread with kernel id `tid` is still listed for this process. A joined thread
// can stay listed for a moment after the join, until the kernel has let it go.
bool thread_listed(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// A run that posts one step after another until it is cancelled (or `limit` steps).
BackgroundTask::Work counting(std::vector<int>& steps, std::atomic<int>& made,
                              int limit = 1'000'000) {
    return [&steps, &made, limit](const BackgroundTask::Run& run) {
        for (int i = 0; i < limit && !run.cancelled(); ++i) {
            run.post([&steps, i] { steps.push_back(i); });
            made = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
}

class BackgroundTaskTest : public testing::TkTest {};

TEST_F(BackgroundTaskTest, ResultsArriveInOrderThenDone) {
    BackgroundTask task;
    std::vector<int> steps;
    std::atomic<int> made{0};
    std::optional<BackgroundTask::Outcome> outcome;
    std::size_t steps_at_done = 0;
    ASSERT_TRUE(task.start(counting(steps, made, 50), [&](const BackgroundTask::Outcome& o) {
        outcome = o;
        steps_at_done = steps.size();
    }));
    EXPECT_TRUE(task.running());
    ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
    EXPECT_FALSE(task.running());
    EXPECT_FALSE(outcome->cancelled);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(steps_at_done, 50u);  // every step before done
    for (int i = 0; i < 50; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)], i);
}

TEST_F(BackgroundTaskTest, SecondStartIsRefusedWhileARunIsUnderWay) {
    BackgroundTask task;
    std::vector<int> steps;
    std::atomic<int> made{0};
    int done = 0;
    ASSERT_TRUE(task.start(counting(steps, made), [&](const auto&) { ++done; }));
    bool second_ran = false;
    EXPECT_FALSE(task.start([&](const BackgroundTask::Run&) { second_ran = true; }));
    task.request_cancel();
    ASSERT_TRUE(pump_until([&] { return done == 1; }));
    EXPECT_FALSE(second_ran);
    // Free again once the run has ended; done may start the next run itself.
    bool chained = false;
    ASSERT_TRUE(task.start([](const BackgroundTask::Run&) {}, [&](const auto&) {
        chained = task.start([](const BackgroundTask::Run&) {});
    }));
    ASSERT_TRUE(pump_until([&] { return chained && !task.running(); }));
}

TEST_F(BackgroundTaskTest, CancelStopsTheRunAtItsNextStep) {
    BackgroundTask task;
    std::vector<int> steps;
    std::atomic<int> made{0};
    std::optional<BackgroundTask::Outcome> outcome;
    ASSERT_TRUE(task.start(counting(steps, made), [&](const auto& o) { outcome = o; }));
    ASSERT_TRUE(pump_until([&] { return steps.size() >= 3; }));
    task.request_cancel();
    ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_LT(made.load(), 1'000'000);
    EXPECT_EQ(steps.size(), static_cast<std::size_t>(made.load()));  // its posts still ran
}

TEST_F(BackgroundTaskTest, AnExceptionOfTheWorkReachesDone) {
    BackgroundTask task;
    std::vector<std::optional<std::string>> errors;
    task.start([](const BackgroundTask::Run&) { throw std::runtime_error("磁盘已满"); },
               [&](const auto& o) { errors.push_back(o.error); });
    ASSERT_TRUE(pump_until([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors[0], "磁盘已满");
    task.start([](const BackgroundTask::Run&) { throw 42; },
               [&](const auto& o) { errors.push_back(o.error); });
    ASSERT_TRUE(pump_until([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors[1], "unknown exception");
}

// The owner goes while its run is in flight: the destructor stops and joins the worker, and
// nothing the run posted (done included) runs afterwards.
TEST_F(BackgroundTaskTest, DestroyingTheOwnerMidRunLeavesNothingBehind) {
    std::vector<int> steps;
    std::atomic<int> made{0};
    std::atomic<pid_t> worker{0};
    std::atomic<bool> returned{false};
    bool done = false;
    auto task = std::make_unique<BackgroundTask>();
    BackgroundTask::Work work = counting(steps, made);
    ASSERT_TRUE(task->start(
        [&, work](const BackgroundTask::Run& run) {
            worker = ::gettid();
            work(run);
            returned = true;
        },
        [&](const auto&) { done = true; }));
    ASSERT_TRUE(pump_until([&] { return made.load() >= 5; }));  // posts are queued unrun
    task.reset();
    EXPECT_TRUE(returned.load());  // joined: the run has ended, not merely been told to
    std::size_t seen = steps.size();
    pump();
    EXPECT_EQ(steps.size(), seen);
    EXPECT_FALSE(done);
    // The run's own thread is gone (whatever other threads of the process come and go).
    EXPECT_TRUE(pump_until([&] { return !thread_listed(worker.load()); }));
}

TEST_F(BackgroundTaskTest, CancelAllJoinsEveryTaskAndDropsTheirPosts) {
    BackgroundTask first, second, idle;
    std::vector<int> steps;
    std::atomic<int> made_first{0}, made_second{0};
    bool done = false;
    first.start(counting(steps, made_first), [&](const auto&) { done = true; });
    second.start(counting(steps, made_second), [&](const auto&) { done = true; });
    ASSERT_TRUE(pump_until([&] { return made_first >= 2 && made_second >= 2; }));
    BackgroundTask::cancel_all();
    EXPECT_FALSE(first.running());
    EXPECT_FALSE(second.running());
    EXPECT_FALSE(idle.running());
    std::size_t seen = steps.size();
    pump();
    EXPECT_EQ(steps.size(), seen);
    EXPECT_FALSE(done);
}

// A run's thread draws its posted events from Tcl's allocator, whose cache for that thread
// Tcl frees only when the thread finalizes itself: runs one after another must not leave
// their caches behind (they did: the soak's heap grew with every diagnosis run). Counted as
// Tcl's allocator lists its caches, not as the heap of the whole process, which the Tk
// thread's pools and the other threads of the process move.
TEST_F(BackgroundTaskTest, EndedRunsLeaveNoTclCacheBehind) {
    auto run_once = [this] {
        BackgroundTask task;
        bool done = false;
        ASSERT_TRUE(task.start(
            [](const BackgroundTask::Run& run) {
                for (int i = 0; i < 2000; ++i) run.post([] {});
            },
            [&done](const BackgroundTask::Outcome&) { done = true; }));
        ASSERT_TRUE(pump_until([&done] { return done; }));
    };
    run_once();
    const std::size_t before = tk::tcl_thread_caches();
    for (int i = 0; i < 20; ++i) run_once();
    EXPECT_EQ(tk::tcl_thread_caches(), before) << "caches left behind by 20 ended runs";
}

}  // namespace
}  // namespace nimbrel
