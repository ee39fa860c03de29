// Work that runs off the Tk thread and reports back to it: one run at a time, a cancellation
// flag the work checks between its steps, progress and results handed over by tk::post.
//
//     BackgroundTask task_;  // a member of the page that owns the work
//
//     if (!task_.start(
//             [this, ids](const BackgroundTask::Run& run) {  // worker thread: no widgets
//                 for (auto id : ids) {
//                     if (run.cancelled()) return;
//                     auto result = engine.diagnose_device(id);
//                     run.post([this, result] { _append_row(result); });  // Tk thread
//                 }
//             },
//             [this](const BackgroundTask::Outcome& outcome) { _show_summary(outcome); })) {
//         dialogs().show_warning("提示", "已有诊断任务在运行中，请等待完成");
//     }
//
// Lifetime: the owner's destructor (the task's own) cancels the run, waits for it at its next
// check and drops whatever it posted that has not run yet, so a posted job may use the owner
// freely. BackgroundTask::cancel_all() does the same for every task alive; the close sequence
// calls it before the database closes.
//
// Work that may block for long between its checks (an agent that never answers) is abandoned
// instead of joined: abandon() cancels the run and drops its posts at once, and the thread ends
// on its own; the Tk thread never waits for it. Such work captures by value whatever it uses
// (it may outlive its owner) and touches the owner only in what it posts. cancel_all() also
// waits for every abandoned run, so none outlives the close sequence.
//
// Threads: every member function is for the Tk thread; Run's members are for the worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nimbrel::ui {

class BackgroundTask {
  public:
    // How a run ended, handed to the done function on the Tk thread.
    struct Outcome {
        bool cancelled = false;            // request_cancel() was called during the run
        std::optional<std::string> error;  // the message of an exception the work let out
    };

    // The worker's view of its run. Any thread may use it while the run lasts.
    class Run {
      public:
        // True once the run should stop: the work returns at its next step.
        bool cancelled() const;
        // Queues `fn` for the Tk thread. It runs, in the order posted, unless the run has been
        // abandoned by then (owner gone, cancel_and_join, cancel_all).
        void post(std::function<void()> fn) const;

      private:
        friend class BackgroundTask;
        struct State;
        explicit Run(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    using Work = std::function<void(const Run&)>;
    using Done = std::function<void(const Outcome&)>;

    BackgroundTask();
    // Cancels and joins the run under way; nothing it posted runs afterwards.
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Starts `work` on a new thread. Returns false, starting nothing, while a run is under way.
    // When the work returns (or throws: the exception's message goes into the outcome), `done`
    // runs on the Tk thread after every job the work posted; the task counts as running until
    // then, so `done` may start the next run. Throws std::system_error when no thread starts.
    bool start(Work work, Done done = {});

    // True from start() until the run's done function has been called (or it was abandoned).
    bool running() const { return run_ != nullptr; }

    // Asks the run to stop at its next check; its posts and its done function still run.
    void request_cancel();

    // Cancels the run, waits for its thread and abandons it: whatever it posted that has not
    // run yet, done included, never runs. Does nothing when no run is under way.
    void cancel_and_join();

    // Cancels the run and abandons it without waiting: whatever it posted that has not run yet,
    // done included, never runs, and the task is free for the next run at once. The thread goes
    // on until the work returns; cancel_all() waits for it. Does nothing when no run is under way.
    // REQUIRES: the work uses nothing of the owner's but through posts (see the file comment).
    void abandon();

    // cancel_and_join() on every task alive, then waits for every abandoned run. The close
    // sequence calls it before the database closes, so that no worker is left using it.
    static void cancel_all();

    // Abandoned runs whose thread has not been waited for yet (tests).
    static std::size_t abandoned_runs();

  private:
    // Joins the finished worker and ends the run. Tk thread.
    void _finish(const std::shared_ptr<Run::State>& run);

    std::shared_ptr<Run::State> run_;  // the run under way, or null
    std::thread thread_;
};

}  // namespace nimbrel::ui
