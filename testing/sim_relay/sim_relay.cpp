/*
 * Serves the simulated feeds over WebSocket on one io_context. The accept loop hands each
 * connection to serve(), which reads the HTTP request head, refuses anything but an upgrade on the
 * two feed paths, and starts a session whose reader and writer coroutines share its fields. The
 * reader parses client frames, records the subscription, queues pongs and the close answer in
 * `control`, and wakes the writer by cancelling its timer. The writer waits for the subscription,
 * builds a market from the symbol and seed, batches frames into one buffer per write, paces them
 * by rate, and closes the socket when it ends. Only one thread runs the io_context, so the shared
 * fields take no locks.
 */
#include "sim_relay/sim_relay.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fixtures/http_upgrade.hpp"
#include "vantrel/ws_codec.hpp"

namespace vemo_sim {

namespace net = boost::asio;
namespace wc = vantrel::ws_codec;
using tcp = net::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a failed read or
// write ends a loop rather than raising out of the coroutine.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Frames are built in memory, many to one socket write, so that a flood is limited by the client
// and not by one system call per message.
using wc::append_frame;

struct client_frame {
    std::uint8_t opcode;
    std::string payload;
};

// Takes one complete client frame, unmasked, off the front of `in`, if there is one. `bad`: what is
// there is no frame a client may send, or one longer than any client of ours sends.
std::optional<client_frame> take_frame(std::string& in, bool& bad) {
    // Only a header a client may send is accepted, and a declared payload over 1 MiB counts as bad
    // before any of it arrives.
    const wc::head_result r = wc::parse_head(in, wc::sender::client);
    const bool complete = r.state == wc::head_result::status::complete;
    if (r.state == wc::head_result::status::bad || (complete && r.head.length > (1u << 20))) {
        bad = true;
        return std::nullopt;
    }
    // A partial header or payload leaves `in` untouched for a later read to complete.
    if (!complete || in.size() - r.head.size < r.head.length) return std::nullopt;
    const auto length = static_cast<std::size_t>(r.head.length);
    client_frame f{r.head.op, in.substr(r.head.size, length)};
    // The payload is unmasked in the copy, and the consumed bytes are erased only after the copy
    // is taken.
    wc::unmask(f.payload.data(), f.payload.size(), r.head.key);
    in.erase(0, r.head.size + length);
    return f;
}

enum class feed { l2, luld };

// Reader and writer each hold a shared_from_this pointer, so the session lives until both
// coroutines return.
struct session : std::enable_shared_from_this<session> {
    session(tcp::socket s, const sim_options& o, feed f)
        : socket(std::move(s)), options(o), kind(f), wake(socket.get_executor()) {}

    tcp::socket socket;
    // Refers to the relay's options rather than holding its own copy.
    const sim_options& options;
    feed kind;
    // The writer's only timer; poke() cancels it, so any pause ends early when the reader has
    // news.
    net::steady_timer wake;
    std::string inbound;
    std::string control;  // frames the reader wants written (pongs, the close answer)
    std::string symbol;
    bool subscribed = false;
    bool ended = false;    // the client's side is over
    bool closing = false;  // a close frame is on its way out

    void poke() { wake.cancel(); }

    net::awaitable<void> reader() {
        auto self = shared_from_this();
        std::string message;
        std::array<char, 16384> chunk;
        for (;;) {
            bool bad = false;
            // Every whole frame already buffered is handled before reading more, starting with any
            // bytes that followed the HTTP head.
            while (auto f = take_frame(inbound, bad)) {
                if (f->opcode == wc::opcode::close) {  // answer it and end
                    // The close answer echoes only the first two payload bytes, the status code,
                    // and is skipped when the writer's own close has already gone out.
                    if (!closing) append_frame(control, wc::opcode::close, f->payload.substr(0, 2));
                    closing = true;
                    ended = true;
                    poke();
                    co_return;
                }
                if (f->opcode == wc::opcode::ping) {
                    // The pong carries the ping's payload and goes out ahead of data on the
                    // writer's next flush.
                    append_frame(control, wc::opcode::pong, f->payload);
                    poke();
                    continue;
                }
                if (f->opcode == wc::opcode::text || f->opcode == wc::opcode::continuation) {
                    message += f->payload;
                    on_text(message);
                    message.clear();
                }
            }
            // An invalid or oversized frame ends the reader just like a read error.
            if (bad) break;
            auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), use_tuple);
            if (ec) break;
            inbound.append(chunk.data(), n);
        }
        // Setting ended and poking lets the writer leave its loop or its wait for the client's
        // close.
        ended = true;
        poke();
    }

    void on_text(const std::string& text) {
        // Parsing without exceptions: invalid JSON gives a discarded value, which is not an object
        // and is ignored.
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return;
        const auto action = j.find("action");
        const auto sym = j.find("symbol");
        // Only the first subscribe with a string symbol counts; later subscribes and other actions
        // are ignored.
        if (action != j.end() && *action == "subscribe" && sym != j.end() && sym->is_string() && !subscribed) {
            symbol = sym->get<std::string>();
            subscribed = true;
            poke();
        }
    }

    net::awaitable<bool> flush(std::string& out) {
        if (!control.empty()) {
            // Prepending keeps each control frame whole and ahead of the data frames, never
            // between the bytes of one.
            out.insert(0, control);  // control frames go first, whole
            control.clear();
        }
        if (out.empty()) co_return true;
        auto [ec, n] = co_await net::async_write(socket, net::buffer(out), use_tuple);
        // The buffer is cleared after a failed write too; false tells the writer to stop.
        out.clear();
        co_return !ec;
    }

    net::awaitable<void> pause(std::chrono::steady_clock::duration d) {
        wake.expires_after(d);
        // A cancelled wait and an expired one both simply return.
        co_await wake.async_wait(use_tuple);
    }

    // Waits for the subscription in 60-second slices that poke() cuts short.
    net::awaitable<void> writer() {
        auto self = shared_from_this();
        std::string out;
        while (!subscribed && !ended) co_await pause(std::chrono::seconds(60));
        // A client that leaves before subscribing gets only its pending control frames, such as
        // the close answer.
        if (ended) {
            co_await flush(out);
            co_return;
        }
        // Each connection builds its own market, so two connections with the same seed and symbol
        // get the same messages.
        market m(symbol, options.seed, options.trades);
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        auto next_ping = start + options.ping_interval;
        // The first LULD band goes out on the first pass, the first Ping only after one interval.
        auto next_luld = start;
        std::uint64_t depth_sent = 0;

        if (kind == feed::l2) {
            append_frame(out, wc::opcode::text, m.contract_info());
            append_frame(out, wc::opcode::text, m.snapshot());
        }
        while (!ended) {
            const auto now = clock::now();
            if (now >= next_ping) {
                append_frame(out, wc::opcode::text, R"({"type":"Ping"})");
                next_ping = now + options.ping_interval;
            }
            if (kind == feed::luld) {
                if (now >= next_luld) {
                    append_frame(out, wc::opcode::text, m.luld());
                    next_luld = now + options.luld_interval;
                }
            } else if (options.count == 0 || depth_sent < options.count) {
                // How many depth operations are due by now: all of a batch when flooding.
                std::uint64_t due = depth_sent + 512;
                // Flooding adds 512 per pass; pacing allows the count due since start plus one, so
                // the first operation goes at once. Example: rate 50 after 0.1 s gives 6 due.
                if (options.rate > 0) {
                    const double elapsed = std::chrono::duration<double>(now - start).count();
                    due = static_cast<std::uint64_t>(elapsed * options.rate) + 1;
                }
                if (options.count) due = std::min(due, options.count);
                // The 64 KiB cap bounds one write, and what is still due carries to the next pass.
                // Only depth operations count towards due and count; trades and volume messages
                // come on top.
                while (depth_sent < due && out.size() < (1u << 16)) {
                    bool is_depth = false;
                    append_frame(out, wc::opcode::text, m.next(is_depth));
                    depth_sent += is_depth;
                }
                // The L2 close goes out once, when count is reached.
                if (options.count && depth_sent >= options.count && !closing) {
                    append_frame(out, wc::opcode::close, wc::close_payload(wc::close_code::normal));
                    closing = true;
                }
            }
            const bool written = co_await flush(out);
            if (!written) break;
            // Only an L2 feed whose count is reached waits for the client's close before hanging
            // up.
            if (closing && kind == feed::l2 && options.count && depth_sent >= options.count) {
                // Wait for the client's close frame (or its end), then hang up.
                while (!ended) co_await pause(std::chrono::seconds(10));
                break;
            }
            // Paced and LULD feeds sleep 5 ms per pass, while a flood goes straight into the next
            // batch and yields only in the write.
            if (options.rate > 0 || kind == feed::luld || (options.count && depth_sent >= options.count)) {
                co_await pause(std::chrono::milliseconds(5));
            }
        }
        // Sends what is left, then shuts down and closes with errors ignored; closing the socket
        // also aborts the reader's pending read.
        co_await flush(out);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

}  // namespace

struct sim_relay::impl {
    explicit impl(sim_options o) : options(std::move(o)) {
        // make_address, open, bind and listen throw on failure, so a bad address or a taken port
        // fails the constructor and reaches main's catch.
        const tcp::endpoint ep(net::ip::make_address(options.address), options.port);
        acceptor.open(ep.protocol());
        // Lets a restarted relay bind the port while connections of an earlier run linger in
        // TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        // Queued now; it runs once run() or start() drives the io_context.
        net::co_spawn(io, accept_loop(), net::detached);
        if (options.stop_on_signals) {
            signals.add(SIGINT);
            signals.add(SIGTERM);
            signals.async_wait([this](const boost::system::error_code& ec, int) {
                // Stopping the io_context ends run() in main and leaves pending coroutines
                // unfinished.
                if (!ec) io.stop();
            });
        }
    }

    sim_options options;
    net::io_context io;
    tcp::acceptor acceptor{io};
    net::signal_set signals{io};
    std::thread thread;

    net::awaitable<void> serve(tcp::socket socket) {
        std::string in;
        std::optional<std::size_t> head_size;
        // Reads until the head's end is found; more than max_request_head bytes without one drops
        // the connection.
        while (!(head_size = vemo_test::head_end(in)) && in.size() <= vemo_test::max_request_head) {
            std::array<char, 4096> chunk;
            auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), use_tuple);
            if (ec) co_return;
            in.append(chunk.data(), n);
        }
        if (!head_size) co_return;
        const std::optional<vemo_test::http_request> req =
            vemo_test::parse_request(std::string_view(in).substr(0, *head_size));
        if (!req) co_return;
        // The query, api_key included, is cut off before the path is matched.
        const std::string_view path = std::string_view(req->target).substr(0, req->target.find('?'));
        const bool l2 = path == "/api/ws/l2";
        const bool luld = path == "/api/ws/luld";
        if (!vemo_test::is_upgrade(*req) || (!l2 && !luld)) {
            const std::string answer =
                vemo_test::text_answer(404, "Not Found", "vemo-sim-relay serves /api/ws/l2 and /api/ws/luld\n");
            co_await net::async_write(socket, net::buffer(answer), use_tuple);
            co_return;
        }
        bool accepted = false;
        // upgrade_answer may refuse the handshake; the refusal is still written, then the
        // connection is dropped.
        const std::string answer = vemo_test::upgrade_answer(*req, accepted);
        auto [write_ec, written] = co_await net::async_write(socket, net::buffer(answer), use_tuple);
        if (write_ec || !accepted) co_return;
        // Small frames go out at once instead of waiting to be coalesced.
        socket.set_option(tcp::no_delay(true));
        auto s = std::make_shared<session>(std::move(socket), options, l2 ? feed::l2 : feed::luld);
        // Bytes read past the head may already hold the client's first frames, so they seed the
        // session's input.
        s->inbound = in.substr(*head_size);
        net::co_spawn(io, s->reader(), net::detached);
        net::co_spawn(io, s->writer(), net::detached);
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // An accept error, as when the acceptor is closed, ends the loop.
            if (ec) co_return;
            net::co_spawn(io, serve(std::move(socket)), net::detached);
        }
    }
};

sim_relay::sim_relay(sim_options options) : impl_(std::make_unique<impl>(std::move(options))) {}

// stop() ends run() and joins the thread of start() before impl is destroyed.
sim_relay::~sim_relay() {
    stop();
}

std::uint16_t sim_relay::port() const {
    // With port 0 this is the port the system chose.
    return impl_->acceptor.local_endpoint().port();
}

void sim_relay::start() {
    if (!impl_->thread.joinable()) {
        // A second start() while the thread runs does nothing.
        impl_->thread = std::thread([this] { impl_->io.run(); });
    }
}

void sim_relay::run() {
    impl_->io.run();
}

void sim_relay::stop() {
    impl_->io.stop();
    // Joining from the relay's own thread would wait on itself, so that case only stops.
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

}  // namespace vemo_sim
