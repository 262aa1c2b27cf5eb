#include "vantrel/ws_client.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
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

// A stopped session leaves its client nothing to deliver to; the depth channel is the one every
// session drains, so its receiver gone means the session is gone.
bool session_gone(const relay_senders& tx) {
    if (tx.depth.receiver_alive()) {
        return false;
    }
    log::debug(ws_client_target, "Depth receiver dropped");
    return true;
}

async::task<after_frame> handle_text(std::string_view text, ws_connection& conn, relay_senders& tx) {
    // JSON has no raw NUL, and the JSON reader would stop at one and take the text before it.
    if (text.find('\0') != std::string_view::npos) {
        co_return after_frame::read_on;
    }
    // Most frames are depth operations of one plain shape: they skip the JSON value.
    if (std::optional<DepthUpdate> fast = decode_flat_depth(text)) {
        const std::optional<DepthUpdate> returned = co_await tx.depth.send(std::move(*fast));
        if (returned) {
            log::debug(ws_client_target, "Depth receiver dropped");
            co_return after_frame::end_client;
        }
        co_return after_frame::read_on;
    }
    const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) {
        co_return after_frame::read_on;
    }
    switch (relay_message_type(message)) {
    case relay_message_kind::depth:
        if (std::optional<DepthUpdate> update = parse_depth(message)) {
            const std::optional<DepthUpdate> returned = co_await tx.depth.send(std::move(*update));
            if (returned) {
                log::debug(ws_client_target, "Depth receiver dropped");
                co_return after_frame::end_client;
            }
        }
        break;
    case relay_message_kind::trade:
        if (std::optional<Trade> trade = parse_trade(message)) {
            const std::optional<Trade> returned = co_await tx.trade.send(std::move(*trade));
            if (returned) {
                log::debug(ws_client_target, "Trade receiver dropped");
                co_return after_frame::end_client;
            }
        }
        break;
    case relay_message_kind::rt_volume:
        if (std::optional<RtVolume> volume = parse_rt_volume(message)) {
            const std::optional<RtVolume> returned = co_await tx.volume.send(std::move(*volume));
            if (returned) {
                log::debug(ws_client_target, "RtVolume receiver dropped");
                co_return after_frame::end_client;
            }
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

// --- The flat depth message ----------------------------------------------------------------------

struct flat_value {
    enum class kind { string, number, other } type = kind::other;
    std::string_view text;  // the string's content, or the number as written
    bool integral = false;  // a number without fraction or exponent
};

class flat_scanner {
public:
    explicit flat_scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Walks the object, handing each member to `on_member(key, value)`; false as soon as the text
    // leaves the flat shape.
    template <class F>
    bool members(F&& on_member) {
        skip_blanks();
        if (!take('{')) return false;
        skip_blanks();
        if (take('}')) return at_end();
        for (;;) {
            std::string_view key;
            flat_value value;
            if (!string(key)) return false;
            skip_blanks();
            if (!take(':')) return false;
            skip_blanks();
            if (!scalar(value)) return false;
            if (!on_member(key, value)) return false;
            skip_blanks();
            if (take('}')) return at_end();
            if (!take(',')) return false;
            skip_blanks();
        }
    }

private:
    bool at_end() {
        skip_blanks();
        return p_ == end_;
    }
    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* start = p_;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;  // escapes and beyond ASCII: general path
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // JSON's number grammar, exactly.
    bool number(flat_value& out) {
        const char* start = p_;
        take('-');
        if (take('0')) {
        } else if (p_ != end_ && digit(*p_)) {
            while (p_ != end_ && digit(*p_)) ++p_;
        } else {
            return false;
        }
        out.integral = true;
        if (take('.')) {
            out.integral = false;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            out.integral = false;
            ++p_;
            if (!take('+')) take('-');
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        out.type = flat_value::kind::number;
        out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

    bool scalar(flat_value& out) {
        if (p_ == end_) return false;
        if (*p_ == '"') {
            out.type = flat_value::kind::string;
            return string(out.text);
        }
        if (*p_ == '-' || digit(*p_)) return number(out);
        out.type = flat_value::kind::other;
        return literal("true") || literal("false") || literal("null");
    }

    const char* p_;
    const char* end_;
};

std::optional<std::int64_t> flat_integer(const flat_value& v) {
    if (v.type != flat_value::kind::number || !v.integral) return std::nullopt;
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc{} || end != v.text.data() + v.text.size()) return std::nullopt;  // beyond 64 bits
    return out;
}

std::optional<double> flat_number(const flat_value& v) {
    if (v.type != flat_value::kind::number) return std::nullopt;
    double out = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc{} || end != v.text.data() + v.text.size() || !std::isfinite(out)) return std::nullopt;
    // The JSON reader takes "-0" as the integer 0, which becomes +0.0; only "-0.0" keeps the sign.
    if (v.integral && out == 0) out = 0.0;
    return out;
}

// The JSON reader refuses the whole text when any number in it is beyond a double (1e400), even
// in a member nobody reads; such a number, or one whose range is in doubt, goes the general way.
// Without an exponent, 300 characters stay far below the largest double.
bool fits_a_double(const flat_value& v) {
    if (v.type != flat_value::kind::number) return true;
    if (v.text.size() <= 300 && v.text.find_first_of("eE") == std::string_view::npos) return true;
    double out = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    return ec == std::errc{} && std::isfinite(out);
}

}  // namespace

std::optional<DepthUpdate> decode_flat_depth(std::string_view text) {
    enum key_index { type, position, operation, side, price, size, exchange, key_count };
    constexpr std::string_view names[key_count] = {"type", "position", "operation", "side",
                                                   "price", "size", "exchange"};
    flat_value found[key_count];
    bool seen[key_count] = {};
    std::string_view others[8];
    std::size_t other_count = 0;

    flat_scanner scanner(text);
    const bool flat = scanner.members([&](std::string_view key, const flat_value& value) {
        if (!fits_a_double(value)) return false;
        for (int i = 0; i < key_count; ++i) {
            if (key == names[i]) {
                if (seen[i]) return false;  // the last one would win: general path
                seen[i] = true;
                found[i] = value;
                return true;
            }
        }
        // Other members are ignored, but a repeated key or many of them go the general way.
        for (std::size_t i = 0; i < other_count; ++i) {
            if (others[i] == key) return false;
        }
        if (other_count == std::size(others)) return false;
        others[other_count++] = key;
        return true;
    });
    if (!flat || !seen[type] || found[type].type != flat_value::kind::string || found[type].text != "depth") {
        return std::nullopt;
    }
    const std::optional<std::int64_t> pos = flat_integer(found[position]);
    const std::optional<std::int64_t> op = flat_integer(found[operation]);
    const std::optional<double> px = flat_number(found[price]);
    const std::optional<std::int64_t> qty = flat_integer(found[size]);
    if (!seen[position] || !pos || !seen[operation] || !op || !seen[side] ||
        found[side].type != flat_value::kind::string || !seen[price] || !px || !seen[size] || !qty) {
        return std::nullopt;
    }
    DepthUpdate update;
    update.position = static_cast<std::int32_t>(static_cast<std::uint32_t>(*pos));
    switch (static_cast<std::int32_t>(static_cast<std::uint32_t>(*op))) {
    case 0:
        update.operation = DepthOperation::Insert;
        break;
    case 2:
        update.operation = DepthOperation::Delete;
        break;
    default:
        update.operation = DepthOperation::Update;
        break;
    }
    update.side = found[side].text == "bid" ? BookSide::Bid : BookSide::Ask;
    update.price = *px;
    update.size = *qty;
    if (seen[exchange] && found[exchange].type == flat_value::kind::string) {
        update.exchange = relay_text(found[exchange].text);
    }
    return update;
}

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
        log::debug(ws_client_target, "Depth receiver dropped");
    }
}

}  // namespace vantrel
