// A thread of the services' own: one run at a time, asked to stop by a flag it checks between
// its steps, and waiting through a condition that the stop wakes, so that a stop never has to
// sit out a pause (a minute, an hour, a day).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbrel::app {

class Worker {
  public:
    // The run's view of its stop. Any thread.
    class Stop {
      public:
        bool requested() const;
        // Waits `duration` or until the stop is requested; true when the full time passed.
        bool wait_for(std::chrono::steady_clock::duration duration) const;

      private:
        friend class Worker;
        struct State {
            mutable std::mutex mutex;
            std::condition_variable changed;
            bool requested = false;  // guarded by mutex
        };
        explicit Stop(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Worker() = default;
    // Stops and joins the run under way.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts `work` on a new thread, after joining a run that has ended. False, starting
    // nothing, while a run is under way. Throws std::system_error when no thread starts.
    // REQUIRES: `work` lets no exception out (it reports its own failures).
    bool start(std::function<void(const Stop&)> work);

    // Asks the run to stop at its next check and wakes its wait; does not wait for it.
    void request_stop();
    // request_stop(), then waits for the thread. Does nothing when no run was started.
    void stop_and_join();

    // True from start() until the work has returned. Any thread.
    bool running() const;

  private:
    // start, request_stop and stop_and_join are for the owner's thread, one at a time.
    std::shared_ptr<Stop::State> state_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::thread thread_;
};

}  // namespace nimbrel::app
