// End to end over loopback: the simulated relay floods depth operations (with its usual trades,
// volumes and heartbeats between them) and two readers take the same stream, one after the other:
//
//   ceiling   a bare Beast read loop that only reads the frames (what the transport allows)
//   pipeline  run_relay_client decoding and delivering, a consumer draining the depth channel into
//             an OrderBook (the other channels drained beside it)
//
// Usage: relay_pipeline_bench [depth operations, default 1000000] [rounds, default 3]
// Prints the best round of each, in depth operations per second, and pipeline / ceiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "sim_relay/sim_relay.hpp"
#include "vantrel/async/channel.hpp"
#include "vantrel/async/runtime.hpp"
#include "vantrel/async/task.hpp"
#include "vantrel/book.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/ws_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace va = vantrel::async;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Completion token that hands back the error code as a tuple element instead of throwing, so a
// read loop can treat the relay's closing of the connection as the normal end of the stream.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Each relay in a round is built with this same seed, so the ceiling and the pipeline reader are
// given the same generated stream.
constexpr std::uint64_t seed = 42;

struct result {
    double seconds = 0;
    // The two readers count different things: the ceiling counts trades, volumes and heartbeats as
    // well as depth frames, while the pipeline counts only depth items.
    std::uint64_t frames = 0;  // every frame read (ceiling) or depth item consumed (pipeline)
};

// Timing starts before the connect, so the handshake and the subscribe message are part of the
// measured time. Connect and handshake failures throw, but any read error simply ends the loop.
va::task<result> bare_read_loop(std::uint16_t port) {
    auto ex = co_await net::this_coro::executor;
    const auto start = clock_type::now();
    websocket::stream<beast::tcp_stream> ws(ex);
    auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_tuple);
    if (ec) throw boost::system::system_error(ec);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/ws/l2", net::use_awaitable);
    co_await ws.async_write(net::buffer(vantrel::subscribe_message("ABAT")), net::use_awaitable);
    beast::flat_buffer buffer;
    result r;
    for (;;) {
        auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (read_ec) break;  // the relay closes after the last operation
        benchmark::DoNotOptimize(buffer.data().data());
        // Discards the whole message after each read so the flat_buffer is reused at its current
        // size instead of growing with every frame.
        buffer.consume(buffer.size());
        ++r.frames;
    }
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    co_return r;
}

// Waits for one item and then takes whatever is already queued without suspending, so the side
// channels never fill up and stall the relay client. It stops when receive yields no value.
template <class T>
va::task<void> drain(va::receiver<T> rx) {
    for (;;) {
        const std::optional<T> first = co_await rx.receive();
        if (!first) break;
        while (rx.try_receive()) {}
    }
}

// The loop stops when depth_items have been consumed or the depth channel yields nothing,
// whichever comes first. Timing includes spawning the relay client and its connect.
va::task<result> pipeline(std::uint16_t port, std::uint64_t depth_items, vantrel::OrderBook& book) {
    auto ex = co_await net::this_coro::executor;
    const auto start = clock_type::now();
    // Bounded channel capacities: 1000 for depth and trades, 200 for volumes and 4 for company
    // info.
    auto [dtx, drx] = va::make_channel<vantrel::DepthUpdate>(1000);
    auto [ttx, trx] = va::make_channel<vantrel::Trade>(1000);
    auto [vtx, vrx] = va::make_channel<vantrel::RtVolume>(200);
    auto [ctx, crx] = va::make_channel<vantrel::CompanyInfo>(4);
    va::spawn(ex, vantrel::run_relay_client("ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2", "ABAT",
                                            std::move(dtx), std::move(ttx), std::move(vtx), std::move(ctx)));
    va::spawn(ex, drain(std::move(trx)));
    va::spawn(ex, drain(std::move(vrx)));
    va::spawn(ex, drain(std::move(crx)));
    result r;
    while (r.frames < depth_items) {
        std::optional<vantrel::DepthUpdate> first = co_await drx.receive();
        if (!first) break;
        book.apply_update(std::move(*first));
        ++r.frames;
        // Applies every update already queued before awaiting again, so a suspension happens only
        // when the channel is empty.
        while (std::optional<vantrel::DepthUpdate> more = drx.try_receive()) {
            book.apply_update(std::move(*more));
            ++r.frames;
        }
    }
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    co_return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // Depth items the pipeline must consume on top of count: two sides of rows_per_side rows each.
    // For example, with count 1,000,000 the pipeline waits for 1,000,000 + 2 × rows_per_side
    // items.
    const std::uint64_t snapshot = 2 * vemo_sim::market::rows_per_side;

    double best_ceiling = 0;
    double best_pipeline = 0;
    std::uint64_t ceiling_frames = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            // Port 0 lets the system choose a free port, which is then read back through
            // relay.port(). A fresh relay is started for each reader in every round.
            vemo_sim::sim_relay relay({.port = 0, .rate = 0, .count = count, .seed = seed});
            relay.start();
            net::io_context io;
            const result r = va::run_until_complete(io, bare_read_loop(relay.port()));
            // Only the last round's frame total is kept; it appears in the closing summary line.
            ceiling_frames = r.frames;
            // The rate divides count, not r.frames, so the ceiling is expressed in depth
            // operations even though it also read the non-depth frames.
            best_ceiling = std::max(best_ceiling, static_cast<double>(count) / r.seconds);
            std::printf("round %d  ceiling   %8.3f s  %10.0f depth ops/s  (%llu frames read)\n", round, r.seconds,
                        static_cast<double>(count) / r.seconds, static_cast<unsigned long long>(r.frames));
        }
        {
            vemo_sim::sim_relay relay({.port = 0, .rate = 0, .count = count, .seed = seed});
            relay.start();
            vantrel::OrderBook book;
            result r;
            {
                net::io_context io;
                r = va::run_until_complete(io, pipeline(relay.port(), count + snapshot, book));
            }
            // The snapshot items are consumed within the measured time but are left out of the
            // rate, which uses count only.
            best_pipeline = std::max(best_pipeline, static_cast<double>(count) / r.seconds);
            std::printf(
                "round %d  pipeline  %8.3f s  %10.0f depth ops/s  (%llu depth items, book %zu+%zu rows, "
                "%llu updates)\n",
                round, r.seconds, static_cast<double>(count) / r.seconds, static_cast<unsigned long long>(r.frames),
                book.bids.size(), book.asks.size(), static_cast<unsigned long long>(book.update_count));
        }
    }
    std::printf("\n%llu depth operations (%llu frames in all), best of %d rounds\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(ceiling_frames), rounds);
    std::printf("ceiling   %10.0f depth ops/s\n", best_ceiling);
    std::printf("pipeline  %10.0f depth ops/s\n", best_pipeline);
    std::printf("ratio     %10.2f (pipeline / ceiling)\n", best_pipeline / best_ceiling);
    return 0;
}
