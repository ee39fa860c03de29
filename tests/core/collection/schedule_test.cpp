// The cycles' deadlines on the interval's grid: a slow cycle does not push the ones after it;
// after an overrun one cycle follows at once and the next are on the grid again.
#include "core/collection/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nimbrel::collection {
namespace {

using std::chrono::milliseconds;

struct Case {
    const char* what;
    int interval_ms;
    int previous_ms;  // the previous cycle's deadline
    int now_ms;       // when that cycle (and its listeners) ended
    int expected_ms;  // the next cycle's deadline
};

TEST(NextCycleStart, StaysOnTheGrid) {
    const Case cases[] = {
        {"a quick cycle: one interval after its deadline, not after its end", 1000, 0, 430, 1000},
        {"a cycle that ended just before the next deadline", 1000, 0, 999, 1000},
        {"a cycle that ended on the next deadline starts the next at once", 1000, 0, 1000, 1000},
        {"an overrun by 0.8 s: at once, due on the instant it missed", 1000, 0, 1800, 1000},
        {"the cycle after that one is on the grid again", 1000, 1000, 3600, 3000},
        {"a long overrun drops the instants passed, keeps one", 1000, 0, 4500, 4000},
        {"the grid of a late start stays its own", 5000, 1234, 2000, 6234},
        {"an overrun at 5 s", 5000, 1234, 7000, 6234},
        {"deadlines far from the clock's origin", 1000, 86'400'000, 86'400'420, 86'401'000},
    };
    const ScheduleClock::time_point origin{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_cycle_start(origin + milliseconds(c.previous_ms),
                                   milliseconds(c.interval_ms), origin + milliseconds(c.now_ms)),
                  origin + milliseconds(c.expected_ms));
    }
}

// Cycles of a fixed length, run as the loop runs them: every deadline is a grid instant, and a
// cycle longer than the interval is followed at once (a minute holds as many as fit back to
// back, where waiting an interval after each would fit a minute / (interval + cycle)).
TEST(NextCycleStart, CyclesOfAFixedLengthKeepTheGrid) {
    struct Run {
        int interval_ms;
        int cycle_ms;
        int cycles_in_a_minute;
    };
    for (const Run& run : {Run{1000, 430, 60}, Run{1000, 1800, 34}, Run{5000, 420, 12},
                           Run{1000, 2500, 24}}) {
        SCOPED_TRACE(run.cycle_ms);
        const ScheduleClock::time_point origin{};
        const milliseconds interval(run.interval_ms);
        ScheduleClock::time_point deadline = origin;
        ScheduleClock::time_point now = origin;
        int cycles = 0;
        for (;;) {
            now = std::max(now, deadline);  // waits for the deadline, or starts at once
            if (now >= origin + std::chrono::minutes(1)) break;
            ++cycles;
            now += milliseconds(run.cycle_ms);
            ScheduleClock::time_point next = next_cycle_start(deadline, interval, now);
            EXPECT_EQ((next - origin) % interval, ScheduleClock::duration::zero());
            EXPECT_GT(next, deadline);
            deadline = next;
        }
        EXPECT_EQ(cycles, run.cycles_in_a_minute);
    }
}

}  // namespace
}  // namespace nimbrel::collection
