/*
 * Tests interval and sleep timing against steady_clock. One test feeds handling times directly to
 * consume_at and checks the next due time, so no clock is involved. The others run real ticks,
 * sleeps and deadlines on an io_context and check the real times with bounds, not exact values. A
 * late tick moves the next due time forward onto the original 100 ms grid, to the first point
 * after the handling time, instead of firing the missed ticks.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace async_test {
namespace {

using ms = std::chrono::milliseconds;

TEST(Interval, MissedTicksAreSkippedOntoTheFirstGrid) {
    struct step {
        int handled_at;  // ms after the first tick was due
        int next_due;    // ms after the first tick was due
    };
    struct case_ {
        const char* name;
        std::vector<step> steps;
    };
    // Times are in ms from the first due time. In the stall case, handled at 550 gives 600.
    // Handled at 340 gives 400, and handled at exactly 300 gives 400, a grid point after the
    // handling time, not 300. Handled at 105 and at 106 both give 200.
    const case_ cases[] = {
        {"on time", {{0, 100}, {100, 200}, {200, 300}}},
        {"a 250 ms stall", {{0, 100}, {100, 200}, {200, 300}, {300, 400}, {550, 600}, {600, 700}}},
        {"late by exactly 5 ms is still in time", {{0, 100}, {105, 200}}},
        {"late by 6 ms", {{0, 100}, {106, 200}}},
        {"late by more than a period", {{0, 100}, {340, 400}}},
        {"late by exactly whole periods", {{0, 100}, {300, 400}}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own interval, so the grid is measured from its own t0.
        const va::steady_clock::time_point t0 = va::steady_clock::now();
        va::interval iv(t0, ms(100));
        for (const step& s : c.steps) {
            // consume_at takes the handling time as an argument, so the expected due times are
            // exact, with no clock reading.
            iv.consume_at(t0 + ms(s.handled_at));
            EXPECT_EQ(iv.due() - t0, ms(s.next_due)) << "handled at " << s.handled_at;
        }
    }
}

struct handling {
    va::steady_clock::time_point before;
    va::steady_clock::time_point after;
};

va::task<void> stall_then_tick(va::interval* iv, handling* late) {
    co_await iv->tick();  // the first tick is due at once
    std::this_thread::sleep_for(ms(250));
    late->before = va::steady_clock::now();
    // It was due at first+100 ms, but it is handled at about first+250 ms, so the next one should
    // land at first+300 ms or later on the grid.
    co_await iv->tick();  // long overdue: handled at once, and the next one skips ahead
    late->after = va::steady_clock::now();
}

TEST(Interval, AStalledThreadSkipsTicksOnTheRealClock) {
    net::io_context io;
    const va::steady_clock::time_point first = va::steady_clock::now();
    va::interval iv(first, ms(100));
    handling late;
    va::run_until_complete(io, stall_then_tick(&iv, &late));
    // On the first schedule's grid, at its first point after the moment of handling.
    const auto offset = iv.due() - first;
    EXPECT_EQ(offset % ms(100), va::steady_clock::duration::zero());
    // At least 300, because the handling came after the stall of at least 250 ms.
    EXPECT_GE(offset, ms(300));
    EXPECT_GT(iv.due(), late.before);
    // No more than one period after the handling ended, so no grid point was skipped past.
    EXPECT_LE(iv.due(), late.after + ms(100));
}

va::task<void> tick_twice(va::interval* iv, std::vector<va::steady_clock::time_point>* at) {
    for (int i = 0; i < 2; ++i) {
        co_await iv->tick();
        at->push_back(va::steady_clock::now());
    }
}

TEST(Interval, TickWaitsUntilDue) {
    net::io_context io;
    const va::steady_clock::time_point first = va::steady_clock::now();
    // The first tick is due at once, and the second at first+20 ms.
    va::interval iv(first, ms(20));
    std::vector<va::steady_clock::time_point> at;
    va::run_until_complete(io, tick_twice(&iv, &at));
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1], first + ms(20));
}

TEST(Sleep, ReturnsNoEarlierThanAsked) {
    net::io_context io;
    const va::steady_clock::time_point start = va::steady_clock::now();
    va::run_until_complete(io, va::sleep_for(ms(15)));
    EXPECT_GE(va::steady_clock::now() - start, ms(15));
}

TEST(Deadline, BecomesReadyAtItsTime) {
    net::io_context io;
    va::deadline d(ms(15));
    auto [tx, rx] = va::make_watch(false);
    // The deadline is 15 ms away, so it is not ready yet.
    EXPECT_FALSE(d.ready());
    // The watch never changes, so only the deadline, at index 1, can end this select.
    EXPECT_EQ(va::run_until_complete(io, va::select(rx, d)), 1u);
    EXPECT_TRUE(d.ready());
    EXPECT_GE(va::steady_clock::now(), d.due());
}

}  // namespace
}  // namespace async_test
