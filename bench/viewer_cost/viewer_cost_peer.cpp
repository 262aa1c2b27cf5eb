// The relay side of the viewer cost benchmark, and its bare Beast reader (loopback only).
//
//   viewer_cost_peer depth  PORT COUNT       serves one L2 client: after its subscribe message,
//                                             and 3 s of quiet, COUNT pre-encoded depth frames of
//                                             about 100 bytes written as fast as the socket takes
//                                             them, then a "Ping"; prints the time from the first frame to the
//                                             client's pong, as JSON, and ends
//   viewer_cost_peer trades PORT BYTES_PER_S SECONDS TEXT_BYTES
//                                             serves one L2 client a paced stream of trades whose
//                                             frames are TEXT_BYTES long; each trade's size is its
//                                             sequence number, so the tape's top row shows how far
//                                             the page has got; prints one JSON line a second
//   viewer_cost_peer read   PORT              the bare reader: a Beast coroutine read loop that
//                                             decodes each frame with the relay client's decoder,
//                                             keeps the book and answers the "Ping"; ends there
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantrel/book.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/ws_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// An unmasked server text frame around `payload`.
void append_frame(std::string& out, std::string_view payload) {
    out.push_back(static_cast<char>(0x81));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        throw std::runtime_error("frame too large for this peer");
    }
    out.append(payload);
}

// A book of 12 rows a side that then changes size row by row, about 100 bytes a message.
std::string depth_frames(std::uint64_t count) {
    static constexpr const char* exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX"};
    std::mt19937_64 rng(7);
    std::string out;
    out.reserve(count * 104);
    for (std::uint64_t i = 0; i < count; ++i) {
        const bool bid = (i & 1) == 0;
        const int position = static_cast<int>((i / 2) % 12);
        const int operation = i < 24 ? 0 : 1;
        const double price = bid ? 100.00 - 0.01 * position : 100.01 + 0.01 * position;
        const std::int64_t size = static_cast<std::int64_t>(100 * (1 + rng() % 50));
        append_frame(out, fmt::format(
                              R"({{"type":"depth","position":{},"operation":{},"side":"{}","price":{:.2f},"size":{},"exchange":"{}"}})",
                              position, operation, bid ? "bid" : "ask", price, size, exchanges[rng() % 6]));
    }
    return out;
}

net::awaitable<websocket::stream<beast::tcp_stream>> accept_one(tcp::acceptor& acceptor) {
    tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await ws.async_accept(net::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, net::use_awaitable);  // the subscribe message
    co_return ws;
}

net::awaitable<void> serve_depth(tcp::acceptor& acceptor, std::uint64_t count) {
    const std::string frames = depth_frames(count);
    std::string ping;
    append_frame(ping, R"({"type":"Ping"})");
    auto ws = co_await accept_one(acceptor);
    auto& socket = beast::get_lowest_layer(ws).socket();
    // A viewer is still starting its web process when it subscribes: let that settle first.
    net::steady_timer settle(ws.get_executor(), std::chrono::seconds(3));
    co_await settle.async_wait(net::use_awaitable);
    const auto start = clock_type::now();
    co_await net::async_write(socket, net::buffer(frames), net::use_awaitable);
    co_await net::async_write(socket, net::buffer(ping), net::use_awaitable);
    const auto written = clock_type::now();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            std::printf("{\"error\":\"%s\"}\n", ec.message().c_str());
            co_return;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (text.find("pong") != std::string::npos) break;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const double write_seconds = std::chrono::duration<double>(written - start).count();
    std::printf("{\"frames\":%llu,\"bytes\":%zu,\"seconds\":%.4f,\"write_seconds\":%.4f,\"frames_per_s\":%.0f}\n",
                static_cast<unsigned long long>(count), frames.size(), seconds, write_seconds,
                static_cast<double>(count) / seconds);
    std::fflush(stdout);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> serve_trades(tcp::acceptor& acceptor, double bytes_per_s, double seconds,
                                  std::size_t text_bytes) {
    auto ws = co_await accept_one(acceptor);
    auto& socket = beast::get_lowest_layer(ws).socket();
    // Reads (and drops) whatever the client sends, pongs included, so its writes never block.
    net::co_spawn(ws.get_executor(), [&ws]() -> net::awaitable<void> {
        beast::flat_buffer b;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(b, use_tuple);
            if (ec) co_return;
            b.consume(b.size());
        }
    }, [](std::exception_ptr) {});

    const std::string head = R"({"type":"trade","time":"10:00:00","price":100.25,"size":)";
    const auto frame_of = [&](std::uint64_t seq) {
        std::string text = head + std::to_string(seq) + R"(,"exchange":")";
        const std::size_t tail = 2;  // "}
        if (text.size() + tail < text_bytes) text.append(text_bytes - text.size() - tail, 'x');
        text += "\"}";
        std::string frame;
        append_frame(frame, text);
        return frame;
    };
    const double per_second = bytes_per_s / static_cast<double>(text_bytes);
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    net::steady_timer timer(ws.get_executor());
    std::uint64_t sent = 0;
    auto next_report = start + std::chrono::seconds(1);
    std::string batch;
    for (;;) {
        const auto now = clock_type::now();
        if (now >= end) break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * per_second);
        batch.clear();
        for (; sent < due; ++sent) batch += frame_of(sent + 1);
        if (!batch.empty()) {
            auto [ec, n] = co_await net::async_write(socket, net::buffer(batch), use_tuple);
            if (ec) break;
        }
        if (now >= next_report) {
            std::printf("{\"t\":%.1f,\"sent\":%llu}\n", elapsed, static_cast<unsigned long long>(sent));
            std::fflush(stdout);
            next_report += std::chrono::seconds(1);
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(use_tuple);
    }
    std::printf("{\"done\":true,\"sent\":%llu}\n", static_cast<unsigned long long>(sent));
    std::fflush(stdout);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> bare_read(std::uint16_t port) {
    auto ex = co_await net::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                       net::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/ws/l2", net::use_awaitable);
    co_await ws.async_write(net::buffer(vantrel::subscribe_message("ABAT")), net::use_awaitable);
    beast::flat_buffer buffer;
    vantrel::OrderBook book;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) break;
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (std::optional<vantrel::DepthUpdate> update = vantrel::decode_flat_depth(text)) {
            book.apply_update(std::move(*update));
        } else {
            const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
            if (vantrel::relay_message_type(message) == vantrel::relay_message_kind::ping) {
                co_await ws.async_write(net::buffer(vantrel::pong_message()), net::use_awaitable);
                break;
            }
        }
        buffer.consume(buffer.size());
    }
    std::fprintf(stderr, "bare reader: %llu updates, %zu+%zu rows\n",
                 static_cast<unsigned long long>(book.update_count), book.bids.size(), book.asks.size());
}

int usage() {
    std::fprintf(stderr,
                 "usage: viewer_cost_peer depth PORT COUNT | trades PORT BYTES_PER_S SECONDS TEXT_BYTES | read PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    net::io_context io;
    std::exception_ptr failure;
    const auto on_done = [&](std::exception_ptr e) { failure = e; };
    if (mode == "read") {
        net::co_spawn(io, bare_read(port), on_done);
        io.run();
    } else {
        tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        std::printf("{\"listening\":%u}\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        if (mode == "depth" && argc == 4) {
            net::co_spawn(io, serve_depth(acceptor, std::strtoull(argv[3], nullptr, 10)), on_done);
        } else if (mode == "trades" && argc == 6) {
            net::co_spawn(io, serve_trades(acceptor, std::atof(argv[3]), std::atof(argv[4]),
                                           static_cast<std::size_t>(std::atoll(argv[5]))),
                          on_done);
        } else {
            return usage();
        }
        io.run();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "viewer_cost_peer: %s\n", e.what());
            return 1;
        }
    }
    return 0;
}
