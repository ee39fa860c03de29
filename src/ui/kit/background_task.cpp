#include "ui/kit/background_task.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "tk/interp.hpp"

namespace nimbrel::ui {
namespace {

// Every task alive, for cancel_all(). Tk thread only, like the tasks themselves.
std::vector<BackgroundTask*>& live_tasks() {
    static std::vector<BackgroundTask*> tasks;
    return tasks;
}

}  // namespace

struct BackgroundTask::Run::State {
    std::atomic<bool> cancel{false};  // set on the Tk thread, read by the worker
    std::atomic<bool> ended{false};   // set by the worker as its last step
    bool abandoned = false;           // Tk thread only: posts of the run no longer run
};

namespace {

// A run left to end on its own, and its thread, waited for by cancel_all().
struct AbandonedRun {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;  // the run's own flag
};

// Tk thread only, like the tasks themselves.
std::vector<AbandonedRun>& abandoned() {
    static std::vector<AbandonedRun> runs;
    return runs;
}

// Joins the abandoned runs that have ended: their threads are about to return.
void reap_ended() {
    std::erase_if(abandoned(), [](AbandonedRun& run) {
        if (!run.ended->load()) return false;
        run.thread.join();
        return true;
    });
}

}  // namespace

bool BackgroundTask::Run::cancelled() const {
    return state_->cancel.load();
}

void BackgroundTask::Run::post(std::function<void()> fn) const {
    // The check runs on the Tk thread, where a run is abandoned: it cannot change between
    // the check and the call.
    tk::post([state = state_, fn = std::move(fn)] {
        if (!state->abandoned) fn();
    });
}

BackgroundTask::BackgroundTask() {
    live_tasks().push_back(this);
}

BackgroundTask::~BackgroundTask() {
    cancel_and_join();
    std::erase(live_tasks(), this);
}

bool BackgroundTask::start(Work work, Done done) {
    if (running()) return false;
    reap_ended();
    auto state = std::make_shared<Run::State>();
    thread_ = std::thread([this, state, work = std::move(work), done = std::move(done)] {
        Outcome outcome;
        try {
            work(Run(state));
        } catch (const std::exception& e) {
            outcome.error = e.what();
        } catch (...) {
            outcome.error = "unknown exception";
        }
        outcome.cancelled = state->cancel.load();
        // `this` is used only if the run was not abandoned, and a task abandons its run
        // before it goes.
        tk::post([this, state, outcome, done] {
            if (state->abandoned) return;
            _finish(state);
            if (done) done(outcome);
        });
        tk::end_posting_thread();
        state->ended.store(true);
    });
    run_ = std::move(state);
    return true;
}

void BackgroundTask::_finish(const std::shared_ptr<Run::State>& run) {
    if (run != run_) return;
    // The worker posted this job and then only gives back its Tcl cache: the join is short.
    if (thread_.joinable()) thread_.join();
    run_.reset();
}

void BackgroundTask::request_cancel() {
    if (run_) run_->cancel.store(true);
}

void BackgroundTask::cancel_and_join() {
    if (!run_) return;
    run_->cancel.store(true);
    run_->abandoned = true;
    if (thread_.joinable()) thread_.join();
    run_.reset();
}

void BackgroundTask::abandon() {
    if (!run_) return;
    run_->cancel.store(true);
    run_->abandoned = true;
    if (thread_.joinable()) {
        abandoned().push_back({std::move(thread_), {run_, &run_->ended}});
    }
    run_.reset();
    reap_ended();
}

void BackgroundTask::cancel_all() {
    // A copy: nothing is created or destroyed while the runs are joined, but stay safe.
    std::vector<BackgroundTask*> tasks = live_tasks();
    for (BackgroundTask* task : tasks) task->cancel_and_join();
    std::vector<AbandonedRun> runs = std::move(abandoned());
    abandoned().clear();
    for (AbandonedRun& run : runs) run.thread.join();
}

std::size_t BackgroundTask::abandoned_runs() {
    reap_ended();
    return abandoned().size();
}

}  // namespace nimbrel::ui
