#include "core/collection/idle.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace nimbrel::collection_idle {
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(50);

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int cycles = 0;                         // under way
    bool step = false;                      // a step under way
    std::optional<Clock::time_point> next;  // the loop's next cycle
    std::uint64_t pauses = 0;               // cycles ended so far: each opens a pause
    std::uint64_t pause_with_step = 0;      // the last pause a step ran in (0: none)
    std::function<void(Event)> observer;

    void tell(Event event) {
        if (observer) observer(event);
    }
};

Gate& gate() {
    static Gate* instance = new Gate();  // outlives every thread that may still use it
    return *instance;
}

}  // namespace

Cycle::Cycle() {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return !g.step; });
    ++g.cycles;
    g.tell(Event::cycle_begins);
}

Cycle::~Cycle() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        --g.cycles;
        ++g.pauses;
        g.tell(Event::cycle_ends);
    }
    g.changed.notify_all();
}

void next_cycle_at(std::optional<Clock::time_point> when) {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.next = when;
    }
    g.changed.notify_all();
}

Step::Step(Clock::duration room, const std::function<bool()>& should_stop) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    auto fits = [&] {
        if (g.cycles > 0 || g.step) return false;
        if (!g.next) return true;
        // The first step of a pause runs at once: a step longer than the pause would never fit.
        if (g.pauses != g.pause_with_step) return true;
        return Clock::now() + room <= *g.next;
    };
    while (!fits()) {
        if (should_stop) {
            lock.unlock();
            bool stop = should_stop();
            lock.lock();
            if (stop) return;
            if (fits()) break;
        }
        // Woken by a cycle's end; otherwise looks again (the next cycle may not come: a loop that
        // is stopped says so, but a stop may also be asked for).
        g.changed.wait_for(lock, kStopPoll);
    }
    g.step = true;
    g.pause_with_step = g.pauses;
    entered_ = true;
    g.tell(Event::step_begins);
}

Step::~Step() {
    if (!entered_) return;
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.step = false;
        g.tell(Event::step_ends);
    }
    g.changed.notify_all();
}

void set_observer_for_testing(std::function<void(Event)> observer) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.observer = std::move(observer);
}

}  // namespace nimbrel::collection_idle
