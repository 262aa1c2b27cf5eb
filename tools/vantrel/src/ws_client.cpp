#include "vantrel/ws_client.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "vantrel/async/select.hpp"
#include "vantrel/async/task.hpp"
#include "vantrel/async/time.hpp"
#include "vantrel/log.hpp"
#include "vantrel/url.hpp"

// GCC 12 at -O1 and above inlines one coroutine into another and then warns that Asio's frame
// allocator frees what it did not allocate; both sides are Asio's own operator new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel {

namespace {

using log::ws_client_target;

struct relay_senders {
    async::sender<DepthUpdate> depth;
    async::sender<Trade> trade;
    async::sender<RtVolume> volume;
    async::sender<CompanyInfo> company;
};

enum class after_frame { read_on, end_loop, end_client };

constexpr std::string_view depth_dropped = "Depth receiver dropped";
constexpr std::string_view trade_dropped = "Trade receiver dropped";
constexpr std::string_view volume_dropped = "RtVolume receiver dropped";

// A stopped session leaves its client nothing to deliver to; the depth channel is the one every
// session drains, so its receiver gone means the session is gone.
bool session_gone(const relay_senders& tx) {
    if (tx.depth.receiver_alive()) {
        return false;
    }
    log::debug(ws_client_target, "{}", depth_dropped);
    return true;
}

// One decoded item to the session. A consumer gone ends the client: its session is over.
template <class T>
async::task<after_frame> deliver(async::sender<T>& tx, T item, std::string_view dropped_line) {
    // Not `if (co_await ...)`: GCC 12 miscompiles that in a coroutine template (a crash at the send).
    const std::optional<T> returned = co_await tx.send(std::move(item));
    if (returned) {
        log::debug(ws_client_target, "{}", dropped_line);
        co_return after_frame::end_client;
    }
    co_return after_frame::read_on;
}

async::task<after_frame> handle_text(std::string_view text, ws_connection& conn, relay_senders& tx) {
    // JSON has no raw NUL, and the JSON reader would stop at one and take the text before it.
    if (text.find('\0') != std::string_view::npos) {
        co_return after_frame::read_on;
    }
    // Most frames are depth operations of one plain shape: they skip the JSON value.
    if (std::optional<DepthUpdate> fast = decode_flat_depth(text)) {
        co_return co_await deliver(tx.depth, std::move(*fast), depth_dropped);
    }
    const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) {
        co_return after_frame::read_on;
    }
    switch (relay_message_type(message)) {
    case relay_message_kind::depth:
        if (std::optional<DepthUpdate> update = parse_depth(message)) {
            co_return co_await deliver(tx.depth, std::move(*update), depth_dropped);
        }
        break;
    case relay_message_kind::trade:
        if (std::optional<Trade> trade = parse_trade(message)) {
            co_return co_await deliver(tx.trade, std::move(*trade), trade_dropped);
        }
        break;
    case relay_message_kind::rt_volume:
        if (std::optional<RtVolume> volume = parse_rt_volume(message)) {
            co_return co_await deliver(tx.volume, std::move(*volume), volume_dropped);
        }
        break;
    case relay_message_kind::contract_info:
        if (std::optional<CompanyInfo> info = parse_contract_info(message)) {
            // An undelivered description is not missed: the client goes on.
            const std::optional<CompanyInfo> returned = co_await tx.company.send(std::move(*info));
            (void)returned;
        }
        break;
    case relay_message_kind::snapshot:
        co_await send_snapshot(message, tx.depth);
        break;
    case relay_message_kind::ping: {
        // A failed send shows at the next read.
        const std::optional<std::string> ignored = co_await conn.send_text(pong_message());
        (void)ignored;
        break;
    }
    case relay_message_kind::status:
        log::debug(ws_client_target, "L2 WS status message: {}", text);
        break;
    case relay_message_kind::unknown:
        log::debug(ws_client_target, "L2 WS unknown message type: {}", text);
        break;
    }
    co_return after_frame::read_on;
}

// Reads and handles frames until the connection is over (end_loop) or the client must end.
async::task<after_frame> read_loop(ws_connection& conn, relay_senders& tx) {
    for (;;) {
        const ws_read_view r = co_await conn.read_view();
        if (r.result == ws_read_view::outcome::end_of_stream) {
            co_return after_frame::end_loop;
        }
        if (r.result == ws_read_view::outcome::error) {
            log::error(ws_client_target, "L2 WS error: {}", r.data);
            co_return after_frame::end_loop;
        }
        if (session_gone(tx)) {
            co_return after_frame::end_client;
        }
        switch (r.type) {
        case ws_frame::kind::close:
            co_return after_frame::end_loop;
        case ws_frame::kind::binary:
            break;
        case ws_frame::kind::text: {
            const after_frame next = co_await handle_text(r.data, conn, tx);
            if (next == after_frame::end_client) {
                co_return after_frame::end_client;
            }
            break;
        }
        }
    }
}

}  // namespace

async::task<void> send_snapshot(const nlohmann::json& message, async::sender<DepthUpdate>& depth_tx) {
    snapshot_cursor entries(message);
    while (std::optional<DepthUpdate> update = entries.next()) {
        const std::optional<DepthUpdate> returned = co_await depth_tx.send(std::move(*update));
        if (returned) {
            co_return;  // the rest of the snapshot is abandoned
        }
    }
}

async::task<void> run_relay_client(std::string url, std::string symbol,
                                   async::sender<DepthUpdate> depth_tx, async::sender<Trade> trade_tx,
                                   async::sender<RtVolume> volume_tx,
                                   async::sender<CompanyInfo> company_tx) {
    return run_relay_client(std::move(url), std::move(symbol), std::move(depth_tx), std::move(trade_tx),
                            std::move(volume_tx), std::move(company_tx), relay_client_options{});
}

namespace {

// The connection loop: connect, subscribe, read; 5 seconds after every loss or failed attempt,
// again. Ends only at a failed depth, trade or volume delivery, or when it finds the depth
// receiver gone.
async::task<void> connection_loop(std::string url, std::string symbol, relay_senders tx,
                                  relay_client_options options) {
    const std::string subscribe = subscribe_message(symbol);
    for (;;) {
        if (session_gone(tx)) {
            co_return;
        }
        auto attempt = co_await ws_connection::connect(url, options.connection);
        if (auto* error = std::get_if<std::string>(&attempt)) {
            log::warn(ws_client_target, "L2 WS connect failed ({}): {}", url_for_log(url), *error);
        } else {
            ws_connection conn = std::get<ws_connection>(std::move(attempt));
            const std::optional<std::string> send_error = co_await conn.send_text(subscribe);
            if (send_error) {
                log::warn(ws_client_target, "L2 WS subscribe send failed: {}", *send_error);
                co_await async::sleep_for(options.reconnect_delay);
                continue;  // the connection goes at the end of the pause
            }
            log::info(ws_client_target, "L2 WS connected, subscribed to {}", symbol);
            if (options.link_state) options.link_state->set(true);
            const after_frame end = co_await read_loop(conn, tx);
            if (end == after_frame::end_client) {
                co_return;
            }
            if (options.link_state) options.link_state->set(false);
        }
        log::info(ws_client_target, "L2 WS disconnected, reconnecting in 5s...");
        co_await async::sleep_for(options.reconnect_delay);
    }
}

}  // namespace

async::task<void> run_relay_client(std::string url, std::string symbol,
                                   async::sender<DepthUpdate> depth_tx, async::sender<Trade> trade_tx,
                                   async::sender<RtVolume> volume_tx,
                                   async::sender<CompanyInfo> company_tx,
                                   relay_client_options options) {
    // The session keeps no handle to its client, so the client watches the depth receiver
    // beside whatever it waits for (a connection, a handshake, a silent relay, the pause): the
    // connection loop runs as a task of its own and is aborted once the receiver is gone, which
    // closes its socket at once.
    const async::receiver_gone_source<DepthUpdate> stopped = depth_tx.receiver_gone();
    const async::executor ex = co_await boost::asio::this_coro::executor;
    async::task_handle loop =
        async::spawn(ex, connection_loop(std::move(url), std::move(symbol),
                                         relay_senders{std::move(depth_tx), std::move(trade_tx),
                                                       std::move(volume_tx), std::move(company_tx)},
                                         std::move(options)));
    // The loop's own end comes first: it has then logged why it ended.
    if (co_await async::select(loop, stopped) == 0) {
        co_return;
    }
    loop.abort();
    if (co_await loop.join() == async::task_outcome::cancelled) {
        log::debug(ws_client_target, "{}", depth_dropped);
    }
}

}  // namespace vantrel
