#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <random>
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

std::string picture(int id, double volume, double vwap)
{
    return nlohmann::json{{"id", id}, {"total_volume", volume}, {"vwap", vwap}}.dump();
}

std::string trade(int id, double price) { return nlohmann::json{{"id", id}, {"price", price}}.dump(); }

std::vector<int> ids(const std::vector<queued_event>& batch)
{
    std::vector<int> out;
    for (const auto& e : batch) out.push_back(nlohmann::json::parse(e.payload_json).at("id").get<int>());
    return out;
}

TEST(EventQueue, PendingPicturesCollapseToTheNewest)
{
    event_queue q;
    for (int i = 0; i < 50; ++i) q.push(ev("depth-update", picture(i, 100.0 + i, 10.0)));
    q.push(ev("company-info", R"({"id":50})"));
    q.push(ev("depth-update", picture(51, 200.0, 11.0)));
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(ids(q.take_batch()), (std::vector<int>{50, 51}));
}

// The page keeps the volume and VWAP it shows while a picture carries 0, so a picture that
// carries them is only replaced by one that carries them too.
TEST(EventQueue, APictureStaysWhileItsVolumeOrVwapIsStillShown)
{
    struct step {
        double volume;
        double vwap;
    };
    const struct {
        const char* name;
        std::vector<step> pushed;
        std::vector<int> delivered;
    } cases[] = {
        {"newest carries both", {{5, 2}, {0, 0}, {6, 3}}, {2}},
        {"newest carries none", {{5, 2}, {0, 0}, {0, 0}}, {0, 2}},
        {"volume from one, VWAP from another", {{5, 0}, {0, 2}, {0, 0}}, {0, 1, 2}},
        {"newest carries the volume only", {{5, 2}, {6, 0}}, {0, 1}},
        {"none before any carried them", {{0, 0}, {0, 0}, {0, 0}}, {2}},
    };
    for (const auto& c : cases) {
        event_queue q;
        for (std::size_t i = 0; i < c.pushed.size(); ++i) {
            q.push(ev("depth-update", picture(static_cast<int>(i), c.pushed[i].volume, c.pushed[i].vwap)));
        }
        EXPECT_EQ(ids(q.take_batch()), c.delivered) << c.name;
    }
}

TEST(EventQueue, KeepsTheNewestTradesAroundOtherEvents)
{
    event_queue q;
    for (int i = 0; i < 1000; ++i) {
        if (i == 500) q.push(ev("connection-status", R"({"id":-1})"));
        if (i == 900) q.push(ev("luld-update", R"({"id":-2})"));
        q.push(ev("trade-update", trade(i, 10.0)));
    }
    std::vector<int> expected{-1};
    for (int i = 799; i < 1000; ++i) {
        if (i == 900) expected.push_back(-2);
        expected.push_back(i);
    }
    EXPECT_EQ(q.size(), expected.size());
    EXPECT_EQ(ids(q.take_batch()), expected);
    EXPECT_TRUE(q.take_batch().empty());
}

// A queue nobody takes from (the page not listening yet) stays bounded under a flood, however
// long it lasts, and still hands over every event it had to keep.
TEST(EventQueue, StaysBoundedWhileNothingIsTaken)
{
    event_queue q;
    q.push(ev("connection-status", R"({"id":-1})"));
    const std::string filler(200, 'x');
    for (int i = 0; i < 50000; ++i) {
        q.push(ev("trade-update", nlohmann::json{{"id", i}, {"price", 1.0}, {"text", filler}}.dump()));
        if (i % 1000 == 0) q.push(ev("depth-update", picture(i, 1.0, 1.0)));
        ASSERT_LE(q.size(), 1 + event_queue::kept_trades + 1);
    }
    const auto batch = q.take_batch();
    ASSERT_EQ(batch.size(), 1 + event_queue::kept_trades + 1);
    EXPECT_EQ(ids(batch).front(), -1);
    EXPECT_EQ(ids(batch)[1], 49000);  // the last picture, ahead of the trades that followed it
    EXPECT_EQ(ids(batch).back(), 49999);
}

// What the page shows of the events that the queue may drop: the book and its statistics from the
// last picture, the volume and VWAP from the last pictures that carried them, the tape's 200 rows
// coloured from the trade before each, and every other event in order. `clear_on_connect` is a
// page that clears the book and the tape when a session starts; the queue must serve both.
struct page_model {
    bool clear_on_connect = false;
    int book = -1;
    double volume = 0.0;
    double vwap = 0.0;
    std::deque<std::pair<int, int>> tape;  // trade id, colour (-1, 0, 1)
    std::optional<double> last_price;
    std::vector<std::string> others;

    void apply(const queued_event& e)
    {
        const auto d = nlohmann::json::parse(e.payload_json);
        if (e.name == "depth-update") {
            book = d.at("id").get<int>();
            if (d.at("total_volume").get<double>() > 0) volume = d.at("total_volume").get<double>();
            if (d.at("vwap").get<double>() > 0) vwap = d.at("vwap").get<double>();
        } else if (e.name == "trade-update") {
            const double price = d.at("price").get<double>();
            const int colour = !last_price || price == *last_price ? 0 : price > *last_price ? 1 : -1;
            last_price = price;
            tape.emplace_front(d.at("id").get<int>(), colour);
            if (tape.size() > 200) tape.pop_back();
        } else {
            others.push_back(e.name + e.payload_json);
            if (clear_on_connect && e.name == "connection-status") {
                book = -1;
                volume = vwap = 0.0;
                tape.clear();
                last_price.reset();
            }
        }
    }

    bool operator==(const page_model&) const = default;
};

// Random streams of every kind of event, taken in batches at random moments: the page fed through
// the queue ends exactly where the page fed every event ends.
TEST(EventQueue, ThePageEndsAsIfNothingWereDropped)
{
    for (const bool clear_on_connect : {false, true}) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> percent(0, 99);
            event_queue q;
            page_model direct;
            direct.clear_on_connect = clear_on_connect;
            page_model queued = direct;
            const int take_chance = seed % 4 == 0 ? 0 : static_cast<int>(seed % 5);
            for (int i = 0; i < 3000; ++i) {
                const int r = percent(rng);
                queued_event e;
                if (r < 80) e = ev("trade-update", trade(i, 10.0 + percent(rng) % 3));
                else if (r < 92) {
                    const double volume = percent(rng) < 50 ? 0 : i;
                    const double vwap = percent(rng) < 50 ? 0 : i;
                    e = ev("depth-update", picture(i, volume, vwap));
                }
                else if (r < 95) e = ev("connection-status", nlohmann::json{{"id", i}}.dump());
                else if (r < 97) e = ev("company-info", nlohmann::json{{"id", i}}.dump());
                else e = ev("luld-update", nlohmann::json{{"id", i}}.dump());
                direct.apply(e);
                q.push(std::move(e));
                if (percent(rng) < take_chance) {
                    for (const auto& taken : q.take_batch()) queued.apply(taken);
                }
            }
            std::size_t delivered_at_end = 0;
            for (auto batch = q.take_batch(); !batch.empty(); batch = q.take_batch()) {
                for (const auto& taken : batch) queued.apply(taken);
                delivered_at_end += batch.size();
            }
            EXPECT_TRUE(queued == direct) << "seed " << seed << (clear_on_connect ? ", clearing" : "");
            // Held to the end, most of the stream was dropped.
            if (take_chance == 0) {
                EXPECT_LT(delivered_at_end, 600u) << "seed " << seed;
            }
        }
    }
}

}  // namespace
}  // namespace vantrel_gui::shell
