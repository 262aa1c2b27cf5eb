/*
 * Tests the fair async_mutex and the locked<T> wrapper built on it. Tasks are spawned while the
 * test holds the lock, so they queue. Releasing the test's guard hands the lock on, and settle
 * runs the tasks in turn. The tests check the grant order, the queue count from waiting(), and how
 * an abort affects the queue, both while a task waits and after it has been granted the lock but
 * before it runs.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace async_test {
namespace {

// Records its id on getting the lock, then keeps the guard across a yield, so the next waiter
// cannot be granted until this task resumes and ends.
va::task<void> take_turn(va::async_mutex* m, int id, std::vector<int>* order) {
    va::mutex_guard g = co_await m->lock();
    order->push_back(id);
    co_await yield();  // hold it across a suspension, so others really queue
}

TEST(AsyncMutex, GrantsInArrivalOrderWithoutOvertaking) {
    net::io_context io;
    va::async_mutex m;
    std::vector<int> order;
    // The test takes the lock first, so every spawned task queues, in spawn order.
    std::optional<va::mutex_guard> held = m.try_lock();
    ASSERT_TRUE(held);
    for (int id = 1; id <= 4; ++id) {
        va::spawn(io.get_executor(), take_turn(&m, id, &order));
        settle(io);
    }
    EXPECT_EQ(m.waiting(), 4u);
    // The release grants the lock to waiter 1 directly, before any handler runs.
    held.reset();
    // Handed straight to the first in line: a newcomer cannot slip in before it runs.
    EXPECT_TRUE(m.is_locked());
    // The lock is already owned by waiter 1, so try_lock fails; task 5 queues behind 4 instead of
    // overtaking.
    EXPECT_FALSE(m.try_lock());
    va::spawn(io.get_executor(), take_turn(&m, 5, &order));
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, AWaiterAbortedInTheQueueLeavesIt) {
    net::io_context io;
    va::async_mutex m;
    std::vector<int> order;
    std::optional<va::mutex_guard> held = m.try_lock();
    std::vector<va::task_handle> handles;
    for (int id = 1; id <= 3; ++id) {
        handles.push_back(va::spawn(io.get_executor(), take_turn(&m, id, &order)));
        settle(io);
    }
    // Aborts the middle waiter, id 2, while it is still queued.
    handles[1].abort();
    // settle lets the abort take effect, and the queue shrinks from 3 to 2.
    settle(io);
    EXPECT_EQ(m.waiting(), 2u);
    held.reset();
    settle(io);
    // id 2 never gets the lock; 1 and 3 take it in order.
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(va::run_until_complete(io, handles[1].join()), va::task_outcome::cancelled);
    EXPECT_FALSE(m.is_locked());
    EXPECT_EQ(m.waiting(), 0u);
}

TEST(AsyncMutex, AWaiterAbortedAsItIsGrantedPassesTheLockOn) {
    net::io_context io;
    va::async_mutex m;
    std::vector<int> order;
    std::optional<va::mutex_guard> held = m.try_lock();
    va::task_handle first = va::spawn(io.get_executor(), take_turn(&m, 1, &order));
    settle(io);
    va::task_handle second = va::spawn(io.get_executor(), take_turn(&m, 2, &order));
    settle(io);
    // The lock now belongs to the first waiter even though it has not resumed.
    held.reset();   // granted to the first, which has not run yet...
    first.abort();  // ...when it is aborted
    // The aborted task gives up the lock it was granted, and the lock passes to the second waiter,
    // so order shows only 2.
    settle(io);
    EXPECT_EQ(va::run_until_complete(io, first.join()), va::task_outcome::cancelled);
    EXPECT_EQ(va::run_until_complete(io, second.join()), va::task_outcome::finished);
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_FALSE(m.is_locked());
}

// Appends c twice with a yield between, while holding the guard. Without the guard, the two tasks
// would interleave as ">abab".
va::task<void> append(va::locked<std::string>* text, char c) {
    va::locked_guard<std::string> g = co_await text->lock();
    g->push_back(c);
    co_await yield();
    g->push_back(c);
}

TEST(Locked, GuardsTheValueAcrossSuspensions) {
    net::io_context io;
    va::locked<std::string> text(">");
    va::spawn(io.get_executor(), append(&text, 'a'));
    va::spawn(io.get_executor(), append(&text, 'b'));
    settle(io);
    va::locked_guard<std::string> g = va::run_until_complete(io, text.lock());
    EXPECT_EQ(*g, ">aabb");
}

TEST(Locked, LoadAndStoreWaitTheirTurn) {
    net::io_context io;
    va::locked<std::string> text("before");
    // The test keeps the guard in an optional, so it can write through it and then release it.
    std::optional<va::locked_guard<std::string>> held = va::run_until_complete(io, text.lock());
    std::optional<std::string> loaded;
    bool stored = false;
    va::spawn(io.get_executor(), [](va::locked<std::string>& t, std::optional<std::string>& out) -> va::task<void> {
        out = co_await t.load();
    }(text, loaded));
    va::spawn(io.get_executor(), [](va::locked<std::string>& t, bool& done) -> va::task<void> {
        co_await t.store("stored");
        done = true;
    }(text, stored));
    // Both the load and the store queue behind the held guard.
    settle(io);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(stored);

    **held = "written while held";
    held.reset();
    settle(io);
    EXPECT_EQ(loaded, "written while held");  // queued first, so it reads before the store
    EXPECT_TRUE(stored);
    EXPECT_EQ(va::run_until_complete(io, text.load()), "stored");
    // store() with no argument leaves an empty string, as the next load shows.
    va::run_until_complete(io, text.store());
    EXPECT_EQ(va::run_until_complete(io, text.load()), "");
}

}  // namespace
}  // namespace async_test
