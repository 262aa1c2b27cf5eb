/*
 * Tests select, which waits on several sources at once and returns the index of the one it picks,
 * without consuming anything from it. Sources are watches, channel receivers, intervals, deadlines
 * and task handles. select checks them in the order given, and select_random starts at a random
 * one. Several tests drive the select through run_until_complete, and others spawn it as a task
 * and settle to show that it stays blocked until a source becomes ready.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace async_test {
namespace {

TEST(Select, FixedOrderPicksTheFirstReadySource) {
    struct case_ {
        bool stop_ready;
        bool data_ready;
        std::size_t expected;
    };
    // Each case lists whether the stop and the data are ready, and the expected index. Stop is
    // listed first, so it wins whenever it is ready.
    const case_ cases[] = {{true, true, 0}, {false, true, 1}, {true, false, 0}};
    for (const case_& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stop_ready << c.data_ready);
        net::io_context io;
        auto [stop_tx, stop_rx] = va::make_watch(false);
        auto [tx, rx] = va::make_channel<int>(4);
        if (c.stop_ready) {
            stop_tx.set(true);
        }
        if (c.data_ready) {
            va::run_until_complete(io, tx.send(1));
        }
        EXPECT_EQ(va::run_until_complete(io, va::select(stop_rx, rx)), c.expected);
        // Nothing is consumed.
        EXPECT_EQ(stop_rx.changed(), c.stop_ready);
        EXPECT_EQ(rx.size(), c.data_ready ? 1u : 0u);
    }
}

TEST(Select, RandomStartPicksEveryReadySourceSometimes) {
    net::io_context io;
    auto [stop_tx, stop_rx] = va::make_watch(false);
    auto [tx, rx] = va::make_channel<int>(4);
    stop_tx.set(true);
    va::run_until_complete(io, tx.send(1));
    std::set<std::size_t> seen;
    // With both sources ready, up to 200 tries must see each index at least once. The loop stops
    // as soon as both have been seen.
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
        seen.insert(va::run_until_complete(io, va::select_random(stop_rx, rx)));
    }
    EXPECT_EQ(seen, (std::set<std::size_t>{0, 1}));
}

va::task<void> select_into(va::watch_receiver* stop, va::receiver<int>* rx, va::interval* tick, std::size_t* out) {
    *out = co_await va::select(*stop, *rx, *tick);
}

TEST(Select, WaitsUntilASourceBecomesReady) {
    net::io_context io;
    auto [stop_tx, stop_rx] = va::make_watch(false);
    auto [tx, rx] = va::make_channel<int>(4);
    va::interval tick(std::chrono::hours(1));
    // The tick is pushed an hour ahead, so only the channel can wake this select.
    tick.consume();
    std::size_t chosen = 99;
    va::task_handle h = va::spawn(io.get_executor(), select_into(&stop_rx, &rx, &tick, &chosen));
    settle(io);
    EXPECT_FALSE(h.done());
    va::run_until_complete(io, tx.send(3));
    settle(io);
    EXPECT_TRUE(h.done());
    EXPECT_EQ(chosen, 1u);
    EXPECT_EQ(rx.try_receive(), 3);
}

TEST(Select, WakesForATimeSourceAtItsDueTime) {
    net::io_context io;
    auto [stop_tx, stop_rx] = va::make_watch(false);
    auto [tx, rx] = va::make_channel<int>(4);
    // The only source that becomes ready is the 20 ms tick, at index 2; the select leaves it
    // ready, not consumed.
    va::interval tick(std::chrono::milliseconds(20));
    tick.consume();
    EXPECT_EQ(va::run_until_complete(io, va::select(stop_rx, rx, tick)), 2u);
    EXPECT_TRUE(tick.ready());
}

va::task<void> wait_for_deadline(va::watch_receiver* stop, int ms, std::vector<int>* woken) {
    // The deadline starts from when this task runs, so tasks spawned together get deadlines in the
    // order of their ms values.
    co_await va::select(*stop, va::deadline(std::chrono::milliseconds(ms)));
    woken->push_back(ms);
}

// Timed selects share one timer: a deadline earlier than those already waiting must still be met,
// and one that leaves early (woken by its stop signal) must not hold up the others.
TEST(Select, TimedSelectsWakeInDeadlineOrderWhateverOrderTheyStartIn) {
    net::io_context io;
    auto [stop_tx, stop_rx] = va::make_watch(false);
    auto [early_tx, early_rx] = va::make_watch(false);
    std::vector<int> woken;
    // Spawned in the order 90, 30, 60 but expected to wake in the order 30, 60, 90.
    for (int ms : {90, 30, 60}) {
        va::spawn(io.get_executor(), wait_for_deadline(&stop_rx, ms, &woken));
    }
    // A 10 ms deadline joins the others, but its own watch ends it before the deadline.
    va::spawn(io.get_executor(), wait_for_deadline(&early_rx, 10, &woken));
    settle(io);
    // run() processes the woken select before the timers fire, so 10 is logged first, and the
    // remaining deadlines still wake in order.
    early_tx.set(true);  // the earliest leaves before its deadline
    io.run();
    EXPECT_EQ(woken, (std::vector<int>{10, 30, 60, 90}));
}

TEST(Select, EndedChannelsClosedWatchesAndEndedTasksAreReady) {
    net::io_context io;
    std::optional<va::watch_receiver> stop;
    std::optional<va::receiver<int>> rx;
    {
        auto [stop_tx, stop_rx] = va::make_watch(false);
        auto [tx, r] = va::make_channel<int>(1);
        // The senders are destroyed at the end of this scope, so the watch is closed and the
        // channel has ended with nothing buffered.
        stop = stop_rx;
        rx.emplace(std::move(r));
    }
    va::deadline never(std::chrono::hours(1));
    // A closed watch counts as ready, index 1, ahead of a deadline an hour away.
    EXPECT_EQ(va::run_until_complete(io, va::select(never, *stop)), 1u);
    EXPECT_EQ(va::run_until_complete(io, va::select(never, *rx)), 1u);

    // A task that only yields; the select returns once it has ended.
    va::task_handle h = va::spawn(io.get_executor(), yield());
    EXPECT_EQ(va::run_until_complete(io, va::select(never, h)), 1u);
    EXPECT_TRUE(h.done());
}

}  // namespace
}  // namespace async_test
