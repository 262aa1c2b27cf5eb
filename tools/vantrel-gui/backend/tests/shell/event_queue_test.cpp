#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_gui::shell {
namespace {

queued_event ev(std::string name, std::string payload) { return {std::move(name), std::move(payload)}; }

TEST(EventQueue, AsksForOneDeliveryPerIdlePeriod)
{
    event_queue q;
    EXPECT_TRUE(q.push(ev("a", "1")));
    EXPECT_FALSE(q.push(ev("a", "2")));
    auto batch = q.take_batch();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].payload_json, "1");
    EXPECT_EQ(batch[1].payload_json, "2");
    // Still armed until a take finds the queue empty: the delivery in flight takes the next batch.
    EXPECT_FALSE(q.push(ev("a", "3")));
    EXPECT_EQ(q.take_batch().size(), 1u);
    EXPECT_TRUE(q.take_batch().empty());
    EXPECT_TRUE(q.push(ev("a", "4")));
}

TEST(EventQueue, SplitsALargeBacklogInOrder)
{
    event_queue q;
    const std::size_t total = event_queue::max_batch_events * 2 + 5;
    for (std::size_t i = 0; i < total; ++i) q.push(ev("seq", std::to_string(i)));
    std::size_t next = 0;
    std::size_t batches = 0;
    for (auto batch = q.take_batch(); !batch.empty(); batch = q.take_batch()) {
        EXPECT_LE(batch.size(), event_queue::max_batch_events);
        for (const auto& e : batch) EXPECT_EQ(e.payload_json, std::to_string(next++));
        ++batches;
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(batches, 3u);
}

TEST(EventQueue, BoundsABatchByBytesButNeverStalls)
{
    event_queue q;
    const std::string big(event_queue::max_batch_bytes, 'x');
    q.push(ev("big", big));
    q.push(ev("big", big));
    q.push(ev("small", "1"));
    EXPECT_EQ(q.take_batch().size(), 1u);
    EXPECT_EQ(q.take_batch().size(), 1u);
    EXPECT_EQ(q.take_batch().size(), 1u);
    EXPECT_TRUE(q.take_batch().empty());
}

// Emitters on several threads while a consumer that works only when asked drains the queue, as
// the GTK thread does: nothing is lost or stranded, and each emitter's events come out in its own
// order.
TEST(EventQueue, KeepsEachEmittersOrderUnderConcurrentUse)
{
    event_queue q;
    constexpr int emitters = 4;
    constexpr int per_emitter = 20000;
    std::atomic<int> requests{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < emitters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_emitter; ++i) {
                if (q.push(ev(std::to_string(t), std::to_string(i)))) requests.fetch_add(1);
            }
        });
    }
    std::map<std::string, int> next;
    int received = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < emitters * per_emitter) {
        if (requests.load() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "events stranded without a delivery request";
            std::this_thread::yield();
            continue;
        }
        requests.fetch_sub(1);
        for (auto batch = q.take_batch(); !batch.empty(); batch = q.take_batch()) {
            for (const auto& e : batch) {
                EXPECT_EQ(e.payload_json, std::to_string(next[e.name]++)) << "emitter " << e.name;
                ++received;
            }
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace vantrel_gui::shell
