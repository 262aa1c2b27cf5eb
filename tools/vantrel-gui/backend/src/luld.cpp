#include "vantrel_gui/luld.hpp"

#include "vantrel_gui/events.hpp"

#include <vantrel/async/channel.hpp>
#include <vantrel/async/lock.hpp>
#include <vantrel/async/select.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/time.hpp>
#include <vantrel/log.hpp>
#include <vantrel/protocol.hpp>
#include <vantrel/url.hpp>
#include <vantrel/ws_connection.hpp>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace vantrel_gui {

namespace async = vantrel::async;
using vantrel::log::gui_target;

namespace {

using connect_result = std::variant<vantrel::ws_connection, std::string>;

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

// The pause before the next attempt: true when it ran its course, false when the feed is to end.
async::task<bool> pause(async::watch_receiver& stop, std::chrono::steady_clock::duration length)
{
    async::deadline retry(length);
    co_return co_await async::select_random(stop, retry) != 0;
}

// Connecting runs in its own task, so that the feed can wait for it and for the stop signal at
// once without putting the connection attempt itself into a selection.
async::task<void> connect_into(std::string url, vantrel::ws_options options,
                               async::sender<connect_result> out)
{
    connect_result result = co_await vantrel::ws_connection::connect(std::move(url), options);
    co_await out.send(std::move(result));
}

// Keeps one read pending for the feed's read loop. A pending read must never be cancelled
// (the stream is unusable afterwards), so the loop selects on this channel instead and sends its
// close frame while the read is still waiting.
async::task<void> read_frames(std::shared_ptr<vantrel::ws_connection> connection,
                              async::sender<vantrel::ws_read> out)
{
    for (;;) {
        vantrel::ws_read read = co_await connection->read();
        const bool last = !read.frame || read.frame->type == vantrel::ws_frame::kind::close;
        if (co_await out.send(std::move(read))) co_return;  // the read loop is gone
        if (last) co_return;
    }
}

double limit_value(const nlohmann::json* value)
{
    return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

LuldUpdatePayload band_payload(const nlohmann::json& data)
{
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

async::task<void> handle_message(const app_handle& app, vantrel::ws_connection& connection,
                                 const std::string& text)
{
    // JSON has no raw NUL, and the parser would stop reading at one and accept the prefix.
    if (text.find('\0') != std::string::npos) co_return;
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) co_return;
    const nlohmann::json* type_value = vantrel::json_member(message, "type");
    const std::string* type = type_value == nullptr ? nullptr : vantrel::json_string(*type_value);
    if (type == nullptr) co_return;

    if (*type == "Luld") {
        const nlohmann::json* data = vantrel::json_member(message, "data");
        if (data == nullptr) co_return;
        emit_luld_update(app, band_payload(*data));
    } else if (*type == "Ping") {
        co_await connection.send_text(vantrel::pong_message());
    }
}

}  // namespace

async::task<void> start_luld(app_handle app, std::shared_ptr<AppState> state, std::string symbol)
{
    auto [stop_tx, stop_rx] = async::make_watch(false);
    // An older feed's sender goes, which closes its signal.
    co_await state->luld_stop_tx.store(std::move(stop_tx));
    const ConnectionSettings settings = co_await state->settings.load();
    std::string url = append_api_key(settings.luld_ws_url, settings.api_key);

    const async::executor ex = co_await boost::asio::this_coro::executor;
    co_await state->luld_task_handle.store(
        async::spawn(ex, luld_task(std::move(app), std::move(symbol), std::move(url), std::move(stop_rx))));
}

async::task<void> stop_luld(std::shared_ptr<AppState> state)
{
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

async::task<void> luld_task(app_handle app, std::string symbol, std::string url,
                            async::watch_receiver stop, std::chrono::steady_clock::duration retry_delay,
                            vantrel::ws_options connection)
{
    const async::executor ex = co_await boost::asio::this_coro::executor;

    for (;;) {
        auto [connected_tx, connected_rx] = async::make_channel<connect_result>(1);
        scoped_task connecting(async::spawn(ex, connect_into(url, connection, std::move(connected_tx))));
        if (co_await async::select_random(stop, connected_rx) == 0) co_return;
        std::optional<connect_result> result = connected_rx.try_receive();
        if (!result) {
            // The attempt ended without an answer; pause as after a failure rather than retry
            // in a tight loop.
            if (!co_await pause(stop, retry_delay)) co_return;
            continue;
        }

        if (std::string* error = std::get_if<std::string>(&*result)) {
            vantrel::log::warn(gui_target, "LULD WS connect failed ({}): {}", vantrel::url_for_log(url),
                               *error);
            if (!co_await pause(stop, retry_delay)) co_return;
            continue;
        }

        auto connection =
            std::make_shared<vantrel::ws_connection>(std::get<vantrel::ws_connection>(std::move(*result)));
        std::optional<std::string> error = co_await connection->send_text(vantrel::subscribe_message(symbol));
        if (error) {
            vantrel::log::warn(gui_target, "LULD WS subscribe send failed: {}", *error);
            // A server that takes the upgrade and then drops the link would otherwise be hammered
            // with attempts: pause as after any other failure.
            connection.reset();
            if (!co_await pause(stop, retry_delay)) co_return;
            continue;
        }
        emit_luld_connection_status(app, true);
        vantrel::log::info(gui_target, "LULD WS connected, subscribed to {}", symbol);

        auto [frames_tx, frames_rx] = async::make_channel<vantrel::ws_read>(1);
        scoped_task reading(async::spawn(ex, read_frames(connection, std::move(frames_tx))));
        for (bool in_loop = true; in_loop;) {
            if (co_await async::select(stop, frames_rx) == 0) {
                if (!stop.stop_requested()) continue;
                // The page first: a peer that never answers the close holds the handshake until
                // its time limit, longer than stop_luld waits.
                emit_luld_connection_status(app, false);
                co_await connection->send_close();
                co_return;
            }
            std::optional<vantrel::ws_read> read = frames_rx.try_receive();
            if (!read) {
                in_loop = !frames_rx.ended();
                continue;
            }
            if (read->frame) {
                switch (read->frame->type) {
                case vantrel::ws_frame::kind::text:
                    co_await handle_message(app, *connection, read->frame->data);
                    break;
                case vantrel::ws_frame::kind::close:
                    in_loop = false;
                    break;
                case vantrel::ws_frame::kind::binary:
                    break;
                }
            } else if (read->end_of_stream) {
                in_loop = false;
            } else {
                vantrel::log::error(gui_target, "LULD WS error: {}", read->error);
                in_loop = false;
            }
        }

        emit_luld_connection_status(app, false);
        // A stop that came as the connection ended: no next attempt to announce.
        if (stop.stop_requested()) co_return;
        vantrel::log::info(gui_target, "LULD WS disconnected, reconnecting in 5s...");
        // The old connection stays open until this wait is over.
        if (!co_await pause(stop, retry_delay)) co_return;
    }
}

}  // namespace vantrel_gui
