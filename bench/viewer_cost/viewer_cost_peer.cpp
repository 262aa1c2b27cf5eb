// The relay side of the viewer cost benchmark, and its bare Beast reader (loopback only). The relay
// side frames with our own codec; the bare reader, in bare_reader.cpp, is Beast's WebSocket stream
// and nothing else, the yardstick the viewer is held against.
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
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "bare_reader.hpp"
#include "fixtures/http_upgrade.hpp"
#include "vantrel/ws_codec.hpp"

namespace {

namespace net = boost::asio;
namespace wc = vantrel::ws_codec;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// An unmasked server text frame around `payload`.
void append_frame(std::string& out, std::string_view payload) {
    if (payload.size() >= 65536) throw std::runtime_error("frame too large for this peer");
    wc::append_frame(out, wc::opcode::text, payload);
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
        append_frame(
            out,
            fmt::format(
                R"({{"type":"depth","position":{},"operation":{},"side":"{}","price":{:.2f},"size":{},"exchange":"{}"}})",
                position, operation, bid ? "bid" : "ask", price, size, exchanges[rng() % 6]));
    }
    return out;
}

// What next_message() brings: a text or binary message, or the error that ended the reading.
struct message {
    std::string data;
    std::string error;
};

// One client's connection after its upgrade: the socket, and what it has sent that is not read yet.
struct client {
    tcp::socket socket;
    std::string in;
    std::string control;  // pongs to go out with the next write

    // The next message, pings answered through `control`. A close frame or the end of the stream is
    // an error here: the peer ends the connection itself.
    net::awaitable<message> next_message() {
        message m;
        std::array<char, 16384> chunk;
        for (;;) {
            const wc::head_result r = wc::parse_head(in, wc::sender::client);
            if (r.state == wc::head_result::status::bad) {
                m.error = wc::fault_text(r.why);
                co_return m;
            }
            if (r.state == wc::head_result::status::complete && in.size() - r.head.size >= r.head.length) {
                std::string payload = in.substr(r.head.size, static_cast<std::size_t>(r.head.length));
                wc::unmask(payload.data(), payload.size(), r.head.key);
                in.erase(0, r.head.size + payload.size());
                if (r.head.op == wc::opcode::close) {
                    m.error = "closed by the client";
                    co_return m;
                }
                if (r.head.op == wc::opcode::ping) wc::append_frame(control, wc::opcode::pong, payload);
                if (wc::is_control(r.head.op)) continue;
                m.data = std::move(payload);
                co_return m;
            }
            auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), use_tuple);
            if (ec) {
                m.error = ec.message();
                co_return m;
            }
            in.append(chunk.data(), n);
        }
    }

    // Whatever pongs are waiting.
    net::awaitable<void> flush_control() {
        const std::string out = std::exchange(control, {});
        if (!out.empty()) co_await net::async_write(socket, net::buffer(out), net::use_awaitable);
    }
};

// The next client, once it has upgraded and sent its subscribe message.
net::awaitable<std::unique_ptr<client>> accept_one(tcp::acceptor& acceptor) {
    tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto c = std::make_unique<client>(client{std::move(socket), {}, {}});
    std::optional<std::size_t> head_size;
    while (!(head_size = vemo_test::head_end(c->in))) {
        std::array<char, 4096> chunk;
        const std::size_t n = co_await c->socket.async_read_some(net::buffer(chunk), net::use_awaitable);
        c->in.append(chunk.data(), n);
    }
    const std::optional<vemo_test::http_request> req =
        vemo_test::parse_request(std::string_view(c->in).substr(0, *head_size));
    bool accepted = false;
    std::string answer;
    if (req) answer = vemo_test::upgrade_answer(*req, accepted);
    if (!accepted) throw std::runtime_error("not a WebSocket upgrade");
    co_await net::async_write(c->socket, net::buffer(answer), net::use_awaitable);
    c->in.erase(0, *head_size);
    const message subscribe = co_await c->next_message();
    if (!subscribe.error.empty()) throw std::runtime_error(subscribe.error);
    co_return c;
}

net::awaitable<void> serve_depth(tcp::acceptor& acceptor, std::uint64_t count) {
    const std::string frames = depth_frames(count);
    std::string ping;
    append_frame(ping, R"({"type":"Ping"})");
    const std::unique_ptr<client> c = co_await accept_one(acceptor);
    auto& socket = c->socket;
    // A viewer is still starting its web process when it subscribes: let that settle first.
    net::steady_timer settle(socket.get_executor(), std::chrono::seconds(3));
    co_await settle.async_wait(net::use_awaitable);
    const auto start = clock_type::now();
    co_await net::async_write(socket, net::buffer(frames), net::use_awaitable);
    co_await net::async_write(socket, net::buffer(ping), net::use_awaitable);
    const auto written = clock_type::now();
    for (;;) {
        const message m = co_await c->next_message();
        if (!m.error.empty()) {
            std::printf("{\"error\":\"%s\"}\n", m.error.c_str());
            co_return;
        }
        co_await c->flush_control();
        if (m.data.find("pong") != std::string::npos) break;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const double write_seconds = std::chrono::duration<double>(written - start).count();
    std::printf("{\"frames\":%llu,\"bytes\":%zu,\"seconds\":%.4f,\"write_seconds\":%.4f,\"frames_per_s\":%.0f}\n",
                static_cast<unsigned long long>(count), frames.size(), seconds, write_seconds,
                static_cast<double>(count) / seconds);
    std::fflush(stdout);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> serve_trades(tcp::acceptor& acceptor, double bytes_per_s, double seconds, std::size_t text_bytes) {
    const std::unique_ptr<client> c = co_await accept_one(acceptor);
    auto& socket = c->socket;
    // Reads (and drops) whatever the client sends, so its writes never block; the answers to its
    // pings go out with the next batch.
    net::co_spawn(
        socket.get_executor(),
        [&c]() -> net::awaitable<void> {
            for (;;) {
                const message m = co_await c->next_message();
                if (!m.error.empty()) co_return;
            }
        },
        [](std::exception_ptr) {});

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
    net::steady_timer timer(socket.get_executor());
    std::uint64_t sent = 0;
    auto next_report = start + std::chrono::seconds(1);
    std::string batch;
    for (;;) {
        const auto now = clock_type::now();
        if (now >= end) break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * per_second);
        batch = std::exchange(c->control, {});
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
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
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
    if (mode == "read") return bare_read(port);
    net::io_context io;
    std::exception_ptr failure;
    const auto on_done = [&](std::exception_ptr e) { failure = e; };
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::printf("{\"listening\":%u}\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    if (mode == "depth" && argc == 4) {
        net::co_spawn(io, serve_depth(acceptor, std::strtoull(argv[3], nullptr, 10)), on_done);
    } else if (mode == "trades" && argc == 6) {
        net::co_spawn(io,
                      serve_trades(acceptor, std::atof(argv[3]), std::atof(argv[4]),
                                   static_cast<std::size_t>(std::atoll(argv[5]))),
                      on_done);
    } else {
        return usage();
    }
    io.run();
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
