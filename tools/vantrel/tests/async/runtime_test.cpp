/*
 * Tests the runtime, which runs tasks on its own thread between start() and stop(). Spawns come
 * from other threads, and results come back to the test thread through std::promise set inside
 * handlers posted to the runtime's executor. The last test destroys a runtime while its tasks are
 * still suspended. Probe objects owned by those tasks then show that destruction released every
 * task.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace async_test {
namespace {

// Counts tasks that did not run on the runtime thread, and the test expects that count to be 0.
va::task<void> count_on_runtime(va::runtime* rt, int* counter, std::atomic<int>* off_thread) {
    if (!rt->in_runtime_thread()) {
        off_thread->fetch_add(1);
    }
    ++*counter;  // unsynchronised on purpose: every task runs on the one runtime thread
    co_return;
}

TEST(Runtime, SpawnIsSafeFromOtherThreads) {
    va::runtime rt;
    rt.start();
    // A second start() on a running runtime is expected to change nothing.
    rt.start();  // idempotent
    EXPECT_FALSE(rt.in_runtime_thread());
    int counter = 0;
    std::atomic<int> off_thread{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each spawn 100 tasks on the runtime's executor, 400 in all.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                va::spawn(rt.get_executor(), count_on_runtime(&rt, &counter, &off_thread));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Wait for all of them through the runtime itself.
    std::promise<int> seen;
    // A probe posted after every spawn has returned; it reads counter on the runtime thread.
    net::post(rt.get_executor(), [&] { seen.set_value(counter); });
    std::future<int> f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    int value = f.get();
    // Tasks posted before the probe all ran before it.
    EXPECT_EQ(value, 400);
    rt.stop();
    // After stop(), counter is read from the test thread.
    EXPECT_EQ(counter, 400);
    EXPECT_EQ(off_thread.load(), 0);
}

va::task<void> report(std::promise<bool>* done, va::runtime* rt) {
    // Sleeping first makes the report come from a resumed coroutine, not only from the first step
    // of the task.
    co_await va::sleep_for(std::chrono::milliseconds(1));
    done->set_value(rt->in_runtime_thread());
}

TEST(Runtime, RunsTasksUntilStoppedAndCanStartAgain) {
    va::runtime rt;
    // The second round checks that start() works again after stop().
    for (int round = 0; round < 2; ++round) {
        rt.start();
        std::promise<bool> done;
        std::future<bool> f = done.get_future();
        va::spawn(rt.get_executor(), report(&done, &rt));
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(f.get());
        rt.stop();
    }
}

// Each of these tasks holds a probe through a shared_ptr, and the probe's flag is set only when
// the task's frame is destroyed.
va::task<void> receive_forever(va::receiver<int> rx, std::shared_ptr<probe> /*owned*/) {
    co_await rx.receive();
}

va::task<void> send_forever(va::sender<int> tx, std::shared_ptr<probe> /*owned*/) {
    for (;;) {
        co_await tx.send(1);
    }
}

va::task<void> select_forever(va::watch_receiver stop, std::shared_ptr<probe> /*owned*/) {
    va::interval tick(std::chrono::hours(1));
    // consume() pushes the first tick an hour away, so neither the watch nor the tick is ready and
    // the select waits.
    tick.consume();
    co_await va::select(stop, tick);
}

// Holds the mutex while sleeping for an hour, so that queue_for stays queued.
va::task<void> hold_then_queue(std::shared_ptr<va::async_mutex> m, std::shared_ptr<probe> /*owned*/) {
    va::mutex_guard g = co_await m->lock();
    co_await va::sleep_for(std::chrono::hours(1));
}

va::task<void> queue_for(std::shared_ptr<va::async_mutex> m, std::shared_ptr<probe> /*owned*/) {
    co_await m->lock();
}

TEST(Runtime, DestroyingItWithSuspendedTasksReleasesThem) {
    // One flag per task, in spawn order: receive, send, select, lock holder, lock waiter.
    bool released[5] = {};
    {
        // The channels' other ends outlive the runtime, so nothing ends by itself.
        auto [tx, rx] = va::make_channel<int>(1);
        // full_rx is never read: capacity 1 fills with the first item, and the next send blocks.
        auto [full_tx, full_rx] = va::make_channel<int>(1);
        auto [stop_tx, stop_rx] = va::make_watch(false);
        va::runtime rt;
        rt.start();
        {
            auto m = std::make_shared<va::async_mutex>();
            va::executor ex = rt.get_executor();
            va::spawn(ex, receive_forever(std::move(rx), std::make_shared<probe>(&released[0])));
            va::spawn(ex, send_forever(std::move(full_tx), std::make_shared<probe>(&released[1])));
            va::spawn(ex, select_forever(stop_rx, std::make_shared<probe>(&released[2])));
            va::spawn(ex, hold_then_queue(m, std::make_shared<probe>(&released[3])));
            va::spawn(ex, queue_for(m, std::make_shared<probe>(&released[4])));
        }
        // A round trip through the runtime after a short pause: every task has reached its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::promise<void> reached;
        net::post(rt.get_executor(), [&] { reached.set_value(); });
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // stop() alone is expected to leave every task suspended and owning its probe.
        rt.stop();
        for (bool r : released) {
            EXPECT_FALSE(r);
        }
    }
    // When the scope closes, destroying the runtime is expected to destroy each suspended task,
    // and the channels and watch declared before it are still alive at that moment.
    for (bool r : released) {
        EXPECT_TRUE(r);
    }
}

va::task<int> answer() {
    co_return 42;
}
// Suspends once before throwing, so the exception comes from a resumed task.
va::task<int> throws() {
    co_await yield();
    throw std::runtime_error("bad");
}

// run_until_complete returns a task's value, or rethrows what the task threw.
TEST(RunUntilComplete, ReturnsTheResultOrRethrows) {
    net::io_context io;
    EXPECT_EQ(va::run_until_complete(io, answer()), 42);
    EXPECT_THROW(va::run_until_complete(io, throws()), std::runtime_error);
}

}  // namespace
}  // namespace async_test
