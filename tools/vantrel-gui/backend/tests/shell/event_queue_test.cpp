#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel_gui::shell {
namespace {

queued_event ev(std::string name, std::string payload) {
    return {std::move(name), std::move(payload)};
}

TEST(EventQueue, AsksForOneDeliveryPerIdlePeriod) {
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

TEST(EventQueue, SplitsALargeBacklogInOrder) {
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

TEST(EventQueue, BoundsABatchByBytesButNeverStalls) {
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
TEST(EventQueue, KeepsEachEmittersOrderUnderConcurrentUse) {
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

// Parts of a page, as an emitter would number them.
constexpr std::uint32_t part_a = 1u << 0;
constexpr std::uint32_t part_b = 1u << 1;
constexpr std::uint32_t rows_part = 1u << 5;

page_effect sets(std::uint32_t parts) {
    return page_effect{.sets = parts};
}
page_effect status(std::uint32_t parts) {
    return page_effect{.sets = parts, .every_one = true};
}
page_effect row(std::uint32_t rows) {
    return page_effect{.adds_row_to = rows_part, .rows = rows};
}

std::vector<std::string> names(const std::vector<queued_event>& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch) out.push_back(e.name);
    return out;
}

// Everything waiting, in one list.
std::vector<std::string> drain(event_queue& q) {
    std::vector<std::string> out;
    for (auto batch = q.take_batch(); !batch.empty(); batch = q.take_batch()) {
        for (auto& name : names(batch)) out.push_back(std::move(name));
    }
    return out;
}

// A waiting event goes once newer ones have set every part it sets; status changes still reach the
// page each time; an event of no part is never dropped.
TEST(EventQueue, DropsWhatNewerEventsSetAgain) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, page_effect>> pushed;
        std::vector<std::string> delivered;
    } cases[] = {
        {"the newest of one part", {{"a1", sets(part_a)}, {"a2", sets(part_a)}, {"a3", sets(part_a)}}, {"a3"}},
        {"two parts, one set again", {{"ab", sets(part_a | part_b)}, {"a", sets(part_a)}}, {"ab", "a"}},
        {"two parts, both set again",
         {{"ab", sets(part_a | part_b)}, {"a", sets(part_a)}, {"b", sets(part_b)}},
         {"a", "b"}},
        {"other parts in between", {{"a1", sets(part_a)}, {"b", sets(part_b)}, {"a2", sets(part_a)}}, {"b", "a2"}},
        {"rows keep their newest",
         {{"r1", row(2)}, {"r2", row(2)}, {"x", sets(part_a)}, {"r3", row(2)}},
         {"r2", "x", "r3"}},
        {"a whole setting clears the rows",
         {{"r1", row(3)}, {"r2", row(3)}, {"clear", sets(rows_part)}, {"r3", row(3)}},
         {"clear", "r3"}},
        {"status changes every one",
         {{"s1", status(part_a)}, {"a", sets(part_a)}, {"s2", status(part_a)}},
         {"s1", "s2"}},
        {"no part, never dropped",
         {{"n1", {}}, {"a1", sets(part_a)}, {"n2", {}}, {"a2", sets(part_a)}},
         {"n1", "n2", "a2"}},
    };
    for (const auto& c : cases) {
        event_queue q;
        for (const auto& [name, effect] : c.pushed) q.push(ev(name, "0"), effect);
        EXPECT_EQ(q.size(), c.delivered.size()) << c.name;
        EXPECT_EQ(drain(q), c.delivered) << c.name;
    }
}

// A queue nobody takes from (the page not listening yet) stays bounded under a flood, however
// long it lasts, and still hands over every event it had to keep.
TEST(EventQueue, StaysBoundedWhileNothingIsTaken) {
    event_queue q;
    q.push(ev("status", "0"), status(part_a));
    const std::string filler(200, 'x');
    for (int i = 0; i < 50000; ++i) {
        q.push(ev("row" + std::to_string(i), filler), row(201));
        if (i % 1000 == 0) q.push(ev("picture" + std::to_string(i), "0"), sets(part_b));
        ASSERT_LE(q.kept(), 1u + 201 + 1);
    }
    const auto delivered = drain(q);
    ASSERT_EQ(delivered.size(), 1u + 201 + 1);
    EXPECT_EQ(delivered[0], "status");
    EXPECT_EQ(delivered[1], "picture49000");  // ahead of the newest rows, which followed it
    EXPECT_EQ(delivered[2], "row49799");
    EXPECT_EQ(delivered.back(), "row49999");
}

// A new page is given what is still shown of the delivered events, in push order and ahead of
// those still waiting, the batch taken last included (it may never have run in the old page);
// what newer events set again and what sets no part are not given again.
TEST(EventQueue, ReplaysWhatThePageStillShows) {
    event_queue q;
    q.push(ev("s1", "0"), status(part_a));
    q.push(ev("n", "0"));
    q.push(ev("r1", "0"), row(2));
    q.push(ev("s2", "0"), status(part_a));
    EXPECT_EQ(drain(q), (std::vector<std::string>{"s1", "n", "r1", "s2"}));
    q.push(ev("r2", "0"), row(2));
    q.push(ev("b", "0"), sets(part_b));
    EXPECT_EQ(names(q.take_batch()), (std::vector<std::string>{"r2", "b"}));  // taken, never run
    q.push(ev("r3", "0"), row(2));                                            // still waiting

    q.replay();
    EXPECT_EQ(drain(q), (std::vector<std::string>{"s2", "r2", "b", "r3"}));
    // Replayed once, the same events are held for the next page too.
    q.replay();
    EXPECT_EQ(drain(q), (std::vector<std::string>{"s2", "r2", "b", "r3"}));
    EXPECT_EQ(q.kept(), 4u);
}

// What the queue holds for a later page stays bounded by the parts however long the page runs.
TEST(EventQueue, WhatIsKeptForANewPageStaysBounded) {
    event_queue q;
    for (int i = 0; i < 20000; ++i) {
        q.push(ev("row", std::string(100, 'x')), row(201));
        if (i % 7 == 0) q.push(ev("a", "0"), sets(part_a));
        if (i % 11 == 0) q.push(ev("s", "0"), status(part_b));
        if (i % 3 == 0) drain(q);
        ASSERT_LE(q.kept(), 201u + 2 + 201 + 2);  // what is kept plus what still waits
    }
    drain(q);
    EXPECT_EQ(q.kept(), 201u + 2);
}
}  // namespace
}  // namespace vantrel_gui::shell
