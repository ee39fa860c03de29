/*
 * Runs one task at a time on a thread; the stop flag, its mutex and its condition sit in a block
 * shared by the owner and the task's Stop.
 */
#include "app/worker.hpp"

#include <atomic>

namespace nimbrel::app {

bool Worker::Stop::requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
}

bool Worker::Stop::wait_for(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(state_->mutex);
    // The flag is tested before waiting too, so a stop requested earlier returns false at once.
    return !state_->changed.wait_for(lock, duration, [this] { return state_->requested; });
}

Worker::~Worker() {
    stop_and_join();
}

bool Worker::start(std::function<void(const Stop&)> work) {
    if (running()) return false;
    // A finished thread stays joinable, and assigning over a joinable std::thread would terminate
    // the process.
    if (thread_.joinable()) thread_.join();
    auto state = std::make_shared<Stop::State>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread([work = std::move(work), stop = Stop(state), running] {
        work(stop);
        running->store(false);
    });
    // Stored only once the thread exists: if std::thread throws, the members still describe the
    // ended run.
    state_ = std::move(state);
    running_ = std::move(running);
    return true;
}

void Worker::request_stop() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->requested = true;
    }
    state_->changed.notify_all();
}

void Worker::stop_and_join() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

bool Worker::running() const {
    return running_ && running_->load();
}

}  // namespace nimbrel::app
