#include "vantrel/ws_client.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "vantrel/async/select.hpp"
#include "vantrel/async/task.hpp"
#include "vantrel/feed_link.hpp"
#include "vantrel/log.hpp"

namespace vantrel {

namespace {

using log::ws_client_target;
using step = feed_link_hooks::step;

struct relay_senders {
    async::sender<DepthUpdate> depth;
    async::sender<Trade> trade;
    async::sender<RtVolume> volume;
    async::sender<CompanyInfo> company;
};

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
async::task<step> deliver(async::sender<T>& tx, T item, std::string_view dropped_line) {
    // Not `if (co_await ...)`: GCC 12 miscompiles that in a coroutine template (a crash at the send).
    const std::optional<T> returned = co_await tx.send(std::move(item));
    if (returned) {
        log::debug(ws_client_target, "{}", dropped_line);
        co_return step::end_feed;
    }
    co_return step::read_on;
}

// The relay's messages go to the session's channels. The client has no stop signal: it is aborted
// when the session is gone (run_relay_client), and looks for that itself before each attempt and
// at each frame that arrives.
class relay_hooks final : public feed_link_hooks {
public:
    relay_hooks(relay_senders tx, std::optional<async::watch_sender> link_state)
        : tx_(std::move(tx)), link_state_(std::move(link_state)) {}

    // Most frames are depth operations of one plain shape: they skip the JSON value.
    async::task<step> on_text(std::string_view text, ws_connection& connection) override {
        if (std::optional<DepthUpdate> fast = decode_flat_depth(text)) {
            co_return co_await deliver(tx_.depth, std::move(*fast), depth_dropped);
        }
        co_return co_await feed_link_hooks::on_text(text, connection);
    }

    async::task<step> on_message(std::string_view text, const nlohmann::json& message) override {
        switch (relay_message_type(message)) {
        case relay_message_kind::depth:
            if (std::optional<DepthUpdate> update = parse_depth(message)) {
                co_return co_await deliver(tx_.depth, std::move(*update), depth_dropped);
            }
            break;
        case relay_message_kind::trade:
            if (std::optional<Trade> trade = parse_trade(message)) {
                co_return co_await deliver(tx_.trade, std::move(*trade), trade_dropped);
            }
            break;
        case relay_message_kind::rt_volume:
            if (std::optional<RtVolume> volume = parse_rt_volume(message)) {
                co_return co_await deliver(tx_.volume, std::move(*volume), volume_dropped);
            }
            break;
        case relay_message_kind::contract_info:
            if (std::optional<CompanyInfo> info = parse_contract_info(message)) {
                // An undelivered description is not missed: the client goes on.
                const std::optional<CompanyInfo> returned = co_await tx_.company.send(std::move(*info));
                (void)returned;
            }
            break;
        case relay_message_kind::snapshot:
            co_await send_snapshot(message, tx_.depth);
            break;
        case relay_message_kind::ping:  // answered by the link
            break;
        case relay_message_kind::status:
            log::debug(ws_client_target, "L2 WS status message: {}", text);
            break;
        case relay_message_kind::unknown:
            log::debug(ws_client_target, "L2 WS unknown message type: {}", text);
            break;
        }
        co_return step::read_on;
    }

    void on_up() override {
        if (link_state_) link_state_->set(true);
    }
    void on_down() override {
        if (link_state_) link_state_->set(false);
    }

    async::task<std::optional<result<ws_connection>>> connect(const std::string& url,
                                                              const ws_options& options) override {
        if (session_gone(tx_)) {
            co_return std::nullopt;
        }
        std::optional<result<ws_connection>> attempt = co_await feed_link_hooks::connect(url, options);
        co_return attempt;
    }

    bool stopped_at_frame() override { return session_gone(tx_); }

private:
    relay_senders tx_;
    std::optional<async::watch_sender> link_state_;  // goes with the client, which closes the watch
};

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

async::task<void> run_relay_client(std::string url, std::string symbol, async::sender<DepthUpdate> depth_tx,
                                   async::sender<Trade> trade_tx, async::sender<RtVolume> volume_tx,
                                   async::sender<CompanyInfo> company_tx) {
    return run_relay_client(std::move(url), std::move(symbol), std::move(depth_tx), std::move(trade_tx),
                            std::move(volume_tx), std::move(company_tx), relay_client_options{});
}

namespace {

// The connection loop: the relay's road on the feed link. Ends only at a failed depth, trade or
// volume delivery, or when it finds the depth receiver gone.
async::task<void> connection_loop(std::string url, std::string symbol, relay_senders tx, relay_client_options options) {
    relay_hooks hooks(std::move(tx), std::move(options.link_state));
    // Built apart, not as a temporary in the call: GCC 12 destroys such a coroutine argument twice.
    feed_link link{
        .log_target = ws_client_target,
        .name = "L2 WS",
        .url = std::move(url),
        .symbol = std::move(symbol),
        .connection = options.connection,
        .retry_delay = options.reconnect_delay,
        .announce_failed_attempts = true,
    };
    co_await run_feed_link(std::move(link), hooks);
}

}  // namespace

async::task<void> run_relay_client(std::string url, std::string symbol, async::sender<DepthUpdate> depth_tx,
                                   async::sender<Trade> trade_tx, async::sender<RtVolume> volume_tx,
                                   async::sender<CompanyInfo> company_tx, relay_client_options options) {
    // The session keeps no handle to its client, so the client watches the depth receiver
    // beside whatever it waits for (a connection, a handshake, a silent relay, the pause): the
    // connection loop runs as a task of its own and is aborted once the receiver is gone, which
    // closes its socket at once.
    const async::receiver_gone_source<DepthUpdate> stopped = depth_tx.receiver_gone();
    const async::executor ex = co_await boost::asio::this_coro::executor;
    async::task_handle loop = async::spawn(
        ex, connection_loop(
                std::move(url), std::move(symbol),
                relay_senders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(company_tx)},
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
