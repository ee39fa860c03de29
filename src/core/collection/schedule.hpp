// When the collection loop starts its cycles: on the interval's grid. Each cycle has a deadline,
// the instant it is due; the next is due one interval later, however long the cycle took, so a
// slow cycle does not push the ones after it. A cycle that overran its successor's deadline is
// followed at once by one cycle (due on the last grid instant passed), and the cycles after that
// are on the grid again: the instants passed meanwhile are dropped, not made up, as a ticker that
// keeps one pending tick does. Catching up on every instant passed would run the late cycles back
// to back with stale timestamps while each of them falls further behind.
#pragma once

#include <chrono>

namespace nimbrel::collection {

using ScheduleClock = std::chrono::steady_clock;

// The deadline of the cycle after the one due at `previous_deadline`: the first grid instant
// (previous_deadline + k × interval, k ≥ 1) after `now`, or, when at least one grid instant
// has passed by `now`, the last one passed (at or before `now`: the cycle starts at once).
// REQUIRES: interval > 0.
ScheduleClock::time_point next_cycle_start(ScheduleClock::time_point previous_deadline,
                                           ScheduleClock::duration interval,
                                           ScheduleClock::time_point now);

}  // namespace nimbrel::collection
