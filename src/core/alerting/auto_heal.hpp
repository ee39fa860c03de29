// Heals the faults the patrol raises, each record once, on a thread of its own: the
// collection thread never waits for a heal. A heal is the heal engine's automatic one (the
// same action, outcome, logs and status changes as a heal the operator asks for); a failed
// one is not tried again by itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/alerting/patrol.hpp"

namespace nimbrel {

class AutoHealer {
  public:
    AutoHealer() = default;
    ~AutoHealer();
    AutoHealer(const AutoHealer&) = delete;
    AutoHealer& operator=(const AutoHealer&) = delete;

    // Queues the raised faults of `events` that have a record not queued before, starting the
    // thread when it is not running. Any thread.
    void heal(const std::vector<PatrolEvent>& events);

    // Drops what waits and waits for the heal under way (the database is about to close or
    // be replaced). A later `heal` starts again. Any thread.
    void stop();

    // Blocks until nothing waits or runs (tests).
    void wait_idle();

  private:
    void _run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int64_t> queue_;  // fault records to heal
    std::set<std::int64_t> taken_;    // every record ever queued: never a second try
    bool stopping_ = false;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace nimbrel
