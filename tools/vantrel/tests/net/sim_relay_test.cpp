// The simulated relay that the window tests and the benchmarks stand on: what a client sees of it.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "sim_relay/sim_relay.hpp"
#include "support.hpp"
#include "vantrel/book.hpp"
#include "vantrel/ws_connection.hpp"

namespace {

using namespace net_test;

// What one L2 subscription delivered, split by message kind; `drain_into` appends to each vector
// in the order its channel received items.
struct l2_stream {
    std::vector<vantrel::DepthUpdate> depth;
    std::vector<vantrel::Trade> trades;
    std::vector<vantrel::RtVolume> volumes;
    std::vector<vantrel::CompanyInfo> companies;
};

// Starts a relay on a free port with the given seed and update count, subscribes one client to
// ABAT, and drains its channels until the depth list holds the snapshot plus `count` updates.
l2_stream take_l2(std::uint64_t seed, std::uint64_t count) {
    vemo_sim::sim_relay relay({.port = 0, .rate = 0, .count = count, .seed = seed});
    relay.start();
    relay_client_run client("ws://127.0.0.1:" + std::to_string(relay.port()) + "/api/ws/l2?api_key=k", "ABAT", {},
                            5000ms);
    l2_stream s;
    // The stream opens with a snapshot of `rows_per_side` rows on each side before the counted
    // updates; with `count` 3000, the wait ends at 2 × `rows_per_side` + 3000 depth items.
    const std::size_t snapshot = 2 * vemo_sim::market::rows_per_side;
    eventually([&] {
        client.drain_into(s.depth, s.trades, s.volumes, s.companies);
        return s.depth.size() >= snapshot + count;
    });
    return s;
}

TEST(SimRelay, StreamsARecognisableMarketTheSameWayForASeed) {
    const l2_stream a = take_l2(7, 3000);
    ASSERT_EQ(a.depth.size(), 2u * vemo_sim::market::rows_per_side + 3000u);
    ASSERT_EQ(a.companies.size(), 1u);
    EXPECT_TRUE(a.companies[0].long_name.starts_with("ABAT "));
    EXPECT_GE(a.trades.size(), 20u);
    EXPECT_GE(a.volumes.size(), 20u);

    vantrel::OrderBook book;
    std::set<std::string> exchanges;
    std::set<vantrel::DepthOperation> operations;
    // Replays the depth items into a book in arrival order; at index 2 × `rows_per_side` − 1 the
    // whole snapshot has been applied, so both sides must exist there and must not cross.
    for (std::size_t i = 0; i < a.depth.size(); ++i) {
        book.apply_update(a.depth[i]);
        exchanges.insert(a.depth[i].exchange);
        operations.insert(a.depth[i].operation);
        if (i + 1 == 2 * vemo_sim::market::rows_per_side) {
            ASSERT_TRUE(book.best_bid() && book.best_ask());
            EXPECT_LT(*book.best_bid(), *book.best_ask());  // the snapshot is a sound book
        }
    }
    EXPECT_GE(exchanges.size(), 5u);
    // Every depth operation kind the set can hold shows up at least once in 3000 updates.
    EXPECT_EQ(operations.size(), 3u);
    ASSERT_TRUE(book.best_bid() && book.best_ask());
    EXPECT_GT(*book.best_bid(), 0.0);
    // The running total volume grows strictly with each report.
    for (std::size_t i = 1; i < a.volumes.size(); ++i) {
        EXPECT_GT(a.volumes[i].total_volume, a.volumes[i - 1].total_volume);
    }
    EXPECT_FALSE(a.trades[0].time.empty());

    // A second run with seed 7 must reproduce the depth sequence and the first trade exactly,
    // while seed 8 must give a different depth sequence.
    const l2_stream b = take_l2(7, 3000);
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.trades[0], b.trades[0]);
    const l2_stream c = take_l2(8, 3000);
    EXPECT_NE(a.depth, c.depth);
}

TEST(SimRelay, TheLuldPathSendsBandsAndHeartbeats) {
    // The short intervals let a few bands and a ping arrive within one test's wait.
    vemo_sim::sim_relay relay({.port = 0, .ping_interval = 50ms, .luld_interval = 20ms});
    relay.start();
    net::io_context io;
    auto r = va::run_until_complete(
        io, vantrel::ws_connection::connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/api/ws/luld"));
    ASSERT_TRUE(r);
    auto c = std::move(r).value();
    ASSERT_TRUE(va::run_until_complete(io, c.send_text(vantrel::subscribe_message("ABAT"))));
    int bands = 0;
    int pings = 0;
    // Reads until at least three bands and one ping have come; ping frames are counted and
    // skipped, and any other type fails the test.
    while (bands < 3 || pings < 1) {
        const ws_read m = va::run_until_complete(io, read_copy(c));
        ASSERT_TRUE(m.frame) << m.error;
        const auto j = nlohmann::json::parse(m.frame->data);
        if (j["type"] == "Ping") {
            ++pings;
            continue;
        }
        ASSERT_EQ(j["type"], "Luld");
        EXPECT_EQ(j["data"]["symbol"], "ABAT");
        EXPECT_LT(j["data"]["limit_down"].get<double>(), j["data"]["limit_up"].get<double>());
        EXPECT_TRUE(j["data"]["indicator"].is_string());
        ++bands;
    }
}

TEST(SimRelay, RefusesOtherPaths) {
    vemo_sim::sim_relay relay({.port = 0});
    relay.start();
    net::io_context io;
    const auto r = va::run_until_complete(
        io, vantrel::ws_connection::connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/other"));
    // Only the known paths are served, so connecting to `/other` fails.
    EXPECT_FALSE(r);
}

}  // namespace
