#include "bare_reader.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "vantrel/book.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/ws_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Used only for reads, so a read error ends the loop instead of throwing. Connect, handshake and
// write failures still throw and reach bare_read's completion handler.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

net::awaitable<void> read_until_ping(std::uint16_t port) {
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
        // The buffer holds only the current message, because it is consumed at the end of each
        // pass.
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (std::optional<vantrel::DepthUpdate> update = vantrel::decode_flat_depth(text)) {
            book.apply_update(std::move(*update));
        } else {
            // Called with allow_exceptions false, so malformed text gives a discarded value
            // instead of throwing out of the loop. Frames that are neither depth nor Ping are
            // dropped.
            const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
            if (vantrel::relay_message_type(message) == vantrel::relay_message_kind::ping) {
                // The pong is written before the loop breaks, because the peer keeps its clock
                // running until this answer arrives.
                co_await ws.async_write(net::buffer(vantrel::pong_message()), net::use_awaitable);
                break;
            }
        }
        buffer.consume(buffer.size());
    }
    std::fprintf(stderr, "bare reader: %llu updates, %zu+%zu rows\n",
                 static_cast<unsigned long long>(book.update_count), book.bids.size(), book.asks.size());
}

}  // namespace

int bare_read(std::uint16_t port) {
    net::io_context io;
    std::exception_ptr failure;
    // The handler stores whatever exception ended the coroutine. io.run returns once the coroutine
    // is finished, since nothing else is queued on this context.
    net::co_spawn(io, read_until_ping(port), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "viewer_cost_peer: %s\n", e.what());
    }
    return 1;
}
