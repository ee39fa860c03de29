#include "core/collection/schedule.hpp"

namespace nimbrel::collection {

ScheduleClock::time_point next_cycle_start(ScheduleClock::time_point previous_deadline,
                                           ScheduleClock::duration interval,
                                           ScheduleClock::time_point now) {
    const ScheduleClock::time_point next = previous_deadline + interval;
    if (now < next) return next;
    // Whole intervals passed since the previous deadline (at least one).
    return previous_deadline + interval * ((now - previous_deadline) / interval);
}

}  // namespace nimbrel::collection
