/*
 * Tests task lifetime: how abort ends a task that is blocked in each kind of wait, what join
 * reports for each ending, and how abort works before a task starts, when a task catches the
 * abort, with a dropped handle and with an empty handle. One environment holds every source a
 * blocked task might wait on, and it outlives the task. After the abort, the test uses those
 * sources again to check that the dead task left no registration behind.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace async_test {
namespace {

// What an aborted task is blocked in when the abort comes.
enum class blocked_in { receive, send, sleep, lock, select, wait_changed, join, interval_tick };

// Everything a blocked task might wait on; outlives the tasks of a test.
struct environment {
    // data has room for 4 and stays empty, and full has room for 1. The stop watch starts false,
    // so none of them is ready at first.
    environment()
        : data(va::make_channel<int>(4)),
          full(va::make_channel<int>(1)),
          stop(va::make_watch(false)),
          tick(std::chrono::hours(1)) {
        // Pushes the first tick an hour away, so an interval wait blocks.
        tick.consume();
    }
    std::pair<va::sender<int>, va::receiver<int>> data;
    std::pair<va::sender<int>, va::receiver<int>> full;
    std::pair<va::watch_sender, va::watch_receiver> stop;
    va::async_mutex busy;   // held by the test while the task queues for it
    va::async_mutex owned;  // taken by the task before it blocks
    va::interval tick;
    // The test assigns never to a task that sleeps for an hour, so a join on it blocks.
    va::task_handle never;  // a task that never ends by itself
};

// The task owns a probe and a guard on owned before it blocks. After the abort, released and an
// unlocked owned show both were destroyed, and reached_end shows the body did not finish.
va::task<void> block(blocked_in where, environment* env, bool* released, bool* reached_end) {
    probe p(released);
    va::mutex_guard g = co_await env->owned.lock();
    switch (where) {
    case blocked_in::receive:
        co_await env->data.second.receive();
        break;
    case blocked_in::send: {
        // Copies the sender: the first send fills the single place, and the second blocks.
        va::sender<int> tx = env->full.first;
        co_await tx.send(1);
        co_await tx.send(2);
        break;
    }
    case blocked_in::sleep:
        co_await va::sleep_for(std::chrono::hours(1));
        break;
    case blocked_in::lock:
        co_await env->busy.lock();
        break;
    case blocked_in::select:
        co_await va::select(env->stop.second, env->data.second, env->tick);
        break;
    case blocked_in::wait_changed: {
        va::watch_receiver stop = env->stop.second;
        co_await stop.wait_changed();
        break;
    }
    case blocked_in::join:
        co_await env->never.join();
        break;
    case blocked_in::interval_tick:
        co_await env->tick.tick();
        break;
    }
    *reached_end = true;
}

va::task<void> forever() {
    co_await va::sleep_for(std::chrono::hours(1));
}

class AbortWhileBlocked : public ::testing::TestWithParam<blocked_in> {};

TEST_P(AbortWhileBlocked, EndsTheTaskAndReleasesWhatItOwns) {
    net::io_context io;
    environment env;
    // The test holds busy, so the lock case queues for it.
    va::mutex_guard busy = *env.busy.try_lock();
    env.never = va::spawn(io.get_executor(), forever());
    bool released = false;
    bool reached_end = false;
    va::task_handle h = va::spawn(io.get_executor(), block(GetParam(), &env, &released, &reached_end));
    settle(io);
    ASSERT_FALSE(h.done());
    ASSERT_TRUE(env.owned.is_locked());

    // Aborts the blocked task; the join below reports it as cancelled.
    h.abort();
    EXPECT_EQ(va::run_until_complete(io, h.join()), va::task_outcome::cancelled);
    EXPECT_TRUE(released);
    EXPECT_FALSE(reached_end);
    EXPECT_FALSE(env.owned.is_locked());
    // The lock case's queued wait was removed from busy's queue.
    EXPECT_EQ(env.busy.waiting(), 0u);
    // The tick's due time is still in the future, so the aborted tick or select did not consume
    // it.
    EXPECT_TRUE(env.tick.due() > va::steady_clock::now());  // an aborted tick consumes nothing

    // The sources notify after the task is gone; its registrations must be gone too.
    env.stop.first.set(true);
    EXPECT_EQ(va::run_until_complete(io, env.data.first.send(9)), std::nullopt);
    busy.unlock();
    settle(io);
    // The lock is not handed to the aborted waiter, so busy is left unlocked.
    EXPECT_FALSE(env.busy.is_locked());
    env.never.abort();
    EXPECT_EQ(va::run_until_complete(io, env.never.join()), va::task_outcome::cancelled);
}

INSTANTIATE_TEST_SUITE_P(Waits, AbortWhileBlocked,
                         ::testing::Values(blocked_in::receive, blocked_in::send, blocked_in::sleep, blocked_in::lock,
                                           blocked_in::select, blocked_in::wait_changed, blocked_in::join,
                                           blocked_in::interval_tick));

va::task<void> finishes() {
    co_return;
}
va::task<void> fails() {
    co_await yield();
    throw std::runtime_error("boom");
}

// Spawns one task that finishes, one that throws after a yield, and one that sleeps and is then
// aborted.
TEST(Task, JoinReportsHowTheTaskEnded) {
    net::io_context io;
    va::task_handle finished = va::spawn(io.get_executor(), finishes());
    va::task_handle failed = va::spawn(io.get_executor(), fails());
    va::task_handle cancelled = va::spawn(io.get_executor(), forever());
    settle(io);
    cancelled.abort();
    EXPECT_EQ(va::run_until_complete(io, finished.join()), va::task_outcome::finished);
    EXPECT_EQ(va::run_until_complete(io, failed.join()), va::task_outcome::failed);
    EXPECT_EQ(va::run_until_complete(io, cancelled.join()), va::task_outcome::cancelled);
    // error() is empty for a task that finished, and holds the thrown exception for one that
    // failed.
    EXPECT_FALSE(finished.error());
    ASSERT_TRUE(failed.error());
    EXPECT_THROW(std::rethrow_exception(failed.error()), std::runtime_error);
    // Joining again, once ended, answers at once with the same outcome.
    EXPECT_EQ(va::run_until_complete(io, failed.join()), va::task_outcome::failed);
}

// Several tasks join the same handle; each receives the outcome.
va::task<void> join_into(va::task_handle h, std::vector<va::task_outcome>* out) {
    out->push_back(co_await h.join());
}

TEST(Task, EveryJoinerSeesTheEnd) {
    net::io_context io;
    va::task_handle h = va::spawn(io.get_executor(), forever());
    std::vector<va::task_outcome> seen;
    for (int i = 0; i < 3; ++i) {
        va::spawn(io.get_executor(), join_into(h, &seen));
    }
    settle(io);
    EXPECT_TRUE(seen.empty());
    h.abort();
    settle(io);
    EXPECT_EQ(seen, std::vector<va::task_outcome>(3, va::task_outcome::cancelled));
}

va::task<void> mark_started(bool* started) {
    *started = true;
    co_return;
}

TEST(Task, AbortBeforeStartSkipsTheBody) {
    net::io_context io;
    bool started = false;
    va::task_handle h = va::spawn(io.get_executor(), mark_started(&started));
    // Aborted before any handler ran, so the body never starts.
    h.abort();
    EXPECT_EQ(va::run_until_complete(io, h.join()), va::task_outcome::cancelled);
    EXPECT_FALSE(started);
}

// Catches the boost::system::system_error that the aborted sleep throws, and then sleeps again,
// three times in all.
va::task<void> swallow_then_wait(int* caught, bool* reached_end) {
    for (int i = 0; i < 3; ++i) {
        try {
            co_await va::sleep_for(std::chrono::hours(1));
        } catch (const boost::system::system_error&) {
            ++*caught;
        }
    }
    *reached_end = true;
}

TEST(Task, CatchingTheAbortDoesNotKeepTheTaskWaiting) {
    net::io_context io;
    int caught = 0;
    bool reached_end = false;
    va::task_handle h = va::spawn(io.get_executor(), swallow_then_wait(&caught, &reached_end));
    settle(io);
    h.abort();
    // Every later wait fails at once, so the loop runs out instead of sleeping.
    EXPECT_EQ(va::run_until_complete(io, h.join()), va::task_outcome::finished);
    EXPECT_EQ(caught, 3);
    EXPECT_TRUE(reached_end);
}

va::task<void> sleep_then_set(bool* flag) {
    co_await va::sleep_for(5ms);
    *flag = true;
}

// Polls in 1 ms sleeps for up to 5000 tries, about 5 seconds, and stops as soon as the flag is
// set.
va::task<void> wait_for_flag(bool* flag) {
    for (int i = 0; i < 5000 && !*flag; ++i) {
        co_await va::sleep_for(1ms);
    }
}

TEST(Task, DroppedHandleLeavesTheTaskRunning) {
    net::io_context io;
    bool flag = false;
    { va::task_handle dropped = va::spawn(io.get_executor(), sleep_then_set(&flag)); }
    va::run_until_complete(io, wait_for_flag(&flag));
    EXPECT_TRUE(flag);
}

TEST(Task, EmptyHandleIsDone) {
    net::io_context io;
    // A default-constructed handle is false, counts as done, accepts abort, and joins as finished.
    va::task_handle h;
    EXPECT_FALSE(h);
    EXPECT_TRUE(h.done());
    h.abort();
    EXPECT_EQ(va::run_until_complete(io, h.join()), va::task_outcome::finished);
}

}  // namespace
}  // namespace async_test
