#include "vantrel_gui/luld.hpp"

#include "vantrel_gui/events.hpp"

#include <vantrel/async/channel.hpp>
#include <vantrel/async/lock.hpp>
#include <vantrel/async/select.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/time.hpp>
#include <vantrel/feed_link.hpp>
#include <vantrel/log.hpp>
#include <vantrel/protocol.hpp>
#include <vantrel/ws_connection.hpp>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vantrel_gui {

namespace async = vantrel::async;
using vantrel::log::gui_target;

namespace {

using connect_result = vantrel::result<vantrel::ws_connection>;
using step = vantrel::feed_link_hooks::step;

// A helper task that belongs to one step of the feed: it is aborted when the step is left, on
// every path, the feed's own abort included.
class scoped_task {
public:
    explicit scoped_task(async::task_handle handle) : handle_(std::move(handle)) {}
    scoped_task(const scoped_task&) = delete;
    scoped_task& operator=(const scoped_task&) = delete;
    ~scoped_task() { handle_.abort(); }

private:
    async::task_handle handle_;
};

// Connecting runs in its own task, so that the feed can wait for it and for the stop signal at
// once without putting the connection attempt itself into a selection.
async::task<void> connect_into(std::string url, vantrel::ws_options options, async::sender<connect_result> out) {
    connect_result result = co_await vantrel::ws_connection::connect(std::move(url), options);
    co_await out.send(std::move(result));
}

// What one read of the connection brought, kept: the read itself shows it in the connection's
// buffer, which the next read reuses.
class kept_read {
public:
    explicit kept_read(const vantrel::result<vantrel::ws_frame>& read)
        : ok_(read.ok()),
          type_(read ? read->type : vantrel::ws_frame::kind::end_of_stream),
          text_(read ? read->data : read.error()) {}

    // The connection over without a last word.
    static kept_read end_of_stream() {
        vantrel::ws_frame end;
        end.type = vantrel::ws_frame::kind::end_of_stream;
        return kept_read(end);
    }

    // Whether nothing can follow it.
    bool last() const {
        return !ok_ || type_ == vantrel::ws_frame::kind::close || type_ == vantrel::ws_frame::kind::end_of_stream;
    }

    // As the read brought it; valid while this lives.
    vantrel::result<vantrel::ws_frame> view() const {
        if (!ok_) return vantrel::failure(text_);
        vantrel::ws_frame frame;
        frame.type = type_;
        frame.data = text_;
        return frame;
    }

private:
    bool ok_;
    vantrel::ws_frame::kind type_;
    std::string text_;  // the message or close reason, or the error
};

// Keeps one read pending for the feed's read loop. A pending read must never be cancelled
// (the stream is unusable afterwards), so the loop selects on this channel instead and sends its
// close frame while the read is still waiting. The link drops the frames of a connection before
// the connection itself, and this task with them.
async::task<void> read_frames(vantrel::ws_connection& connection, async::sender<kept_read> out) {
    for (;;) {
        const vantrel::result<vantrel::ws_frame> read = co_await connection.read();
        kept_read kept(read);
        const bool last = kept.last();
        if (co_await out.send(std::move(kept))) co_return;  // the read loop is gone
        if (last) co_return;
    }
}

double limit_value(const nlohmann::json* value) {
    return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

LuldUpdatePayload band_payload(const nlohmann::json& data) {
    LuldUpdatePayload payload;
    if (const nlohmann::json* symbol = vantrel::json_member(data, "symbol")) {
        if (const std::string* text = vantrel::json_string(*symbol)) payload.symbol = vantrel::relay_text(*text);
    }
    payload.limit_up = limit_value(vantrel::json_member(data, "limit_up"));
    payload.limit_down = limit_value(vantrel::json_member(data, "limit_down"));
    if (const nlohmann::json* indicator = vantrel::json_member(data, "indicator")) {
        if (const std::string* text = vantrel::json_string(*indicator)) payload.indicator = vantrel::relay_text(*text);
    }
    return payload;
}

// The frames of one subscribed connection, read by a helper task of their own (read_frames) so that
// the stop signal is looked at first on every round: a set signal wins over a frame that is
// already waiting, and ends the connection politely.
class luld_frames final : public vantrel::feed_frames {
public:
    luld_frames(const app_handle& app, async::watch_receiver& stop, vantrel::ws_connection& connection,
                const async::executor& ex)
        : app_(app),
          stop_(stop),
          connection_(connection),
          frames_(async::make_channel<kept_read>(1)),
          reading_(async::spawn(ex, read_frames(connection, std::move(frames_.first)))) {}

    async::task<std::optional<vantrel::result<vantrel::ws_frame>>> next() override {
        async::receiver<kept_read>& frames_rx = frames_.second;
        for (;;) {
            if (co_await async::select(stop_, frames_rx) == 0) {
                if (!stop_.stop_requested()) continue;
                // The page first: a peer that never answers the close holds the handshake until
                // its time limit, longer than stop_luld waits.
                emit_luld_connection_status(app_, false);
                const vantrel::result<void> closed = co_await connection_.send_close();
                (void)closed;
                co_return std::nullopt;
            }
            std::optional<kept_read> read = frames_rx.try_receive();
            if (!read) {
                if (!frames_rx.ended()) continue;
                // The reader gone without a last word: the connection is over.
                read = kept_read::end_of_stream();
            }
            last_ = std::move(*read);
            std::optional<vantrel::result<vantrel::ws_frame>> view(last_->view());
            co_return view;
        }
    }

private:
    const app_handle& app_;
    async::watch_receiver& stop_;
    vantrel::ws_connection& connection_;
    std::pair<async::sender<kept_read>, async::receiver<kept_read>> frames_;
    scoped_task reading_;
    std::optional<kept_read> last_;  // what the last view shows
};

// The feed on the feed link: bands go to the page, and so does the state of the link; the stop
// signal ends every wait (connecting, reading, pausing).
class luld_hooks final : public vantrel::feed_link_hooks {
public:
    luld_hooks(app_handle app, async::watch_receiver stop, async::executor ex,
               std::chrono::steady_clock::duration retry_delay)
        : app_(std::move(app)), stop_(std::move(stop)), ex_(std::move(ex)), retry_delay_(retry_delay) {}

    async::task<step> on_message(std::string_view, const nlohmann::json& message) override {
        const nlohmann::json* type_value = vantrel::json_member(message, "type");
        const std::string* type = type_value == nullptr ? nullptr : vantrel::json_string(*type_value);
        if (type == nullptr) co_return step::read_on;

        if (*type == "Luld") {
            const nlohmann::json* data = vantrel::json_member(message, "data");
            if (data == nullptr) co_return step::read_on;
            emit_luld_update(app_, band_payload(*data));
        }
        co_return step::read_on;
    }

    void on_up() override { emit_luld_connection_status(app_, true); }
    void on_down() override { emit_luld_connection_status(app_, false); }

    async::task<std::optional<connect_result>> connect(const std::string& url,
                                                       const vantrel::ws_options& options) override {
        for (;;) {
            auto [connected_tx, connected_rx] = async::make_channel<connect_result>(1);
            scoped_task connecting(async::spawn(ex_, connect_into(url, options, std::move(connected_tx))));
            if (co_await async::select_random(stop_, connected_rx) == 0) co_return std::nullopt;
            std::optional<connect_result> result = connected_rx.try_receive();
            if (result) co_return std::move(result);
            // The attempt ended without an answer; pause as after a failure rather than retry
            // in a tight loop.
            if (!co_await pause(retry_delay_)) co_return std::nullopt;
        }
    }

    std::unique_ptr<vantrel::feed_frames> frames(vantrel::ws_connection& connection) override {
        return std::make_unique<luld_frames>(app_, stop_, connection, ex_);
    }

    async::task<bool> pause(std::chrono::steady_clock::duration length) override {
        async::deadline retry(length);
        co_return co_await async::select_random(stop_, retry) != 0;
    }

    bool stopped_at_loss() override { return stop_.stop_requested(); }

private:
    app_handle app_;
    async::watch_receiver stop_;
    async::executor ex_;
    std::chrono::steady_clock::duration retry_delay_;
};

}  // namespace

async::task<void> start_luld(app_handle app, std::shared_ptr<AppState> state, std::string symbol) {
    auto [stop_tx, stop_rx] = async::make_watch(false);
    // An older feed's sender goes, which closes its signal.
    co_await state->luld_stop_tx.store(std::move(stop_tx));
    const ConnectionSettings settings = co_await state->settings.load();
    std::string url = append_api_key(settings.luld_ws_url, settings.api_key);

    const async::executor ex = co_await boost::asio::this_coro::executor;
    co_await state->luld_task_handle.store(
        async::spawn(ex, luld_task(std::move(app), std::move(symbol), std::move(url), std::move(stop_rx))));
}

async::task<void> stop_luld(std::shared_ptr<AppState> state) {
    {
        auto guard = co_await state->luld_stop_tx.lock();
        if (std::optional<async::watch_sender> stop_tx = std::exchange(*guard, std::nullopt)) {
            stop_tx->set(true);
        }
    }
    {
        auto guard = co_await state->luld_task_handle.lock();
        if (std::optional<async::task_handle> handle = std::exchange(*guard, std::nullopt)) {
            // The feed acts on its own signal first, so that a subscribed one tells the page and
            // sends its close frame; one that has not ended within the grace is aborted.
            async::deadline grace(luld_stop_grace);
            co_await async::select(*handle, grace);
            handle->abort();
            co_await handle->join();
        }
    }
    vantrel::log::info(gui_target, "LULD WS disconnected");
}

async::task<void> luld_task(app_handle app, std::string symbol, std::string url, async::watch_receiver stop,
                            std::chrono::steady_clock::duration retry_delay, vantrel::ws_options connection) {
    const async::executor ex = co_await boost::asio::this_coro::executor;
    luld_hooks hooks(std::move(app), std::move(stop), ex, retry_delay);
    // Built apart, not as a temporary in the call: GCC 12 destroys such a coroutine argument twice.
    vantrel::feed_link link{
        .log_target = gui_target,
        .name = "LULD WS",
        .url = std::move(url),
        .symbol = std::move(symbol),
        .connection = connection,
        .retry_delay = retry_delay,
        .keep_lost_connection_through_pause = true,
    };
    co_await vantrel::run_feed_link(std::move(link), hooks);
}

}  // namespace vantrel_gui
