// The collection's idle time, shared with the purges. A purge step and a collection cycle both
// write through the shared connection; a cycle that starts while a step is under way waits for
// it behind the connection's lock. So the steps run between cycles: right after a cycle has
// committed, and further steps of the same pause only while the next cycle is not due before
// they would end. A cycle never starts while a step is under way, and no step starts while a
// cycle is under way. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace nimbrel::collection_idle {

using Clock = std::chrono::steady_clock;

// A collection cycle, from its reading of the devices to its commit (and its patrol). Waits for
// a step under way to end first. Cycles of several threads may overlap one another.
class Cycle {
  public:
    Cycle();
    ~Cycle();
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;
};

// The collection loop's next cycle is due at `when`; nothing: no cycle is scheduled (the loop
// has stopped), so steps run whenever no cycle is under way.
void next_cycle_at(std::optional<Clock::time_point> when);

// A purge step. The constructor waits until no cycle is under way and either the pause after
// the last cycle has had no step yet or the next cycle is due no sooner than `room` from now;
// `should_stop` is asked every 50 ms meanwhile, and when it answers true the step is not
// entered (entered() is false) and the constructor returns.
class Step {
  public:
    Step(Clock::duration room, const std::function<bool()>& should_stop);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_ = false;
};

// Tests: told, under the gate's lock, each time a cycle or a step begins or ends.
enum class Event { cycle_begins, cycle_ends, step_begins, step_ends };
void set_observer_for_testing(std::function<void(Event)> observer);

}  // namespace nimbrel::collection_idle
