// Heals the faults the patrol raises, each record once, on a thread of its own: the
// collection thread never waits for a heal. A heal is the heal engine's automatic one (the
// same action, outcome, logs and status changes as a heal the operator asks for); a failed
// one is not tried again by itself, and is told (PatrolEvent::Kind::heal_failed).
//
// The queue is patrol_state's heal_pending (the patrol marks what it raised for a heal in its
// cycle's transaction), so a stop or a crash leaves what waits to the next start. A record no
// longer "未处理" when its turn comes (handled meanwhile, or healed just before a crash) is
// not healed again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/alerting/patrol.hpp"

namespace nimbrel {

class DatabaseManager;
class HealEngine;

class AutoHealer {
  public:
    // Told what a heal gave that the operator hears of (a failure), on the healer's thread.
    using Tell = std::function<void(const std::vector<PatrolEvent>&)>;

    // `seed`: the heal engine's draws (tests); at random without.
    explicit AutoHealer(DatabaseManager& db, Tell tell = {},
                        std::optional<std::uint32_t> seed = std::nullopt);
    ~AutoHealer();
    AutoHealer(const AutoHealer&) = delete;
    AutoHealer& operator=(const AutoHealer&) = delete;

    // Heals what waits, in raise order, starting the thread when it is not running. Any
    // thread.
    void wake();

    // Waits for the heal under way (the database is about to close or be replaced); what
    // waits stays queued. A later `wake` starts again. Any thread.
    void stop();

    // Blocks until nothing waits or runs (tests).
    void wait_idle();

  private:
    void _run();
    // Heals the first record that waits; false when none waits.
    bool _heal_next(HealEngine& engine);

    DatabaseManager& db_;
    Tell tell_;
    std::optional<std::uint32_t> seed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;     // guarded by mutex_: the queue may hold something
    bool stopping_ = false;  // guarded by mutex_
    bool busy_ = false;      // guarded by mutex_
    std::thread thread_;     // guarded by mutex_
};

}  // namespace nimbrel
