#include "vantrel_gui/session.hpp"

#include "vantrel_gui/events.hpp"
#include "vantrel_gui/luld.hpp"
#include "vantrel_gui/tasks.hpp"

#include <vantrel/async/channel.hpp>
#include <vantrel/async/lock.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/watch.hpp>
#include <vantrel/protocol.hpp>
#include <vantrel/ws_client.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace vantrel_gui {

namespace async = vantrel::async;

namespace {

// Takes the handle out of its slot and waits for the task's end; the slot stays locked meanwhile.
async::task<void> end_session_task(async::locked<std::optional<async::task_handle>>& slot) {
    auto guard = co_await slot.lock();
    std::optional<async::task_handle> handle = std::exchange(*guard, std::nullopt);
    if (!handle) co_return;
    handle->abort();
    co_await handle->join();
}

// Tells the page when the session's relay link comes up and goes down, so that a session whose
// relay is unreachable or gone does not look live on a frozen book. The page takes a new session's
// link as down. It runs as one of the session's tasks, so nothing of a stopped session reaches the
// page after the stop.
async::task<void> relay_status_task(app_handle app, std::shared_ptr<AppState> state, async::watch_receiver link) {
    bool shown = false;
    for (;;) {
        const bool up = link.mark_seen();
        if (up != shown) {
            shown = up;
            co_await state->relay_connected.store(up);
            emit_relay_connection_status(app, up);
        }
        if (!co_await link.wait_changed()) co_return;  // the relay client has ended
    }
}

}  // namespace

async::task<vantrel::result<void>> start_session(app_handle app, std::shared_ptr<AppState> state, std::string symbol) {
    auto session = co_await state->session_lock.lock();
    co_return co_await start_session(std::move(app), state, std::move(symbol), session);
}

async::task<vantrel::result<void>> start_session(app_handle app, std::shared_ptr<AppState> state, std::string symbol,
                                                 const async::mutex_guard&) {
    co_await stop_session(state);

    state->depth_changed.clear();
    co_await state->book.store();
    co_await state->stats.store();
    co_await state->symbol.store(symbol);
    co_await state->company_info.store(std::nullopt);
    const ConnectionSettings settings = co_await state->settings.load();

    auto [depth_tx, depth_rx] = async::make_channel<vantrel::DepthUpdate>(depth_channel_capacity);
    auto [trade_tx, trade_rx] = async::make_channel<vantrel::Trade>(trade_channel_capacity);
    auto [volume_tx, volume_rx] = async::make_channel<vantrel::RtVolume>(volume_channel_capacity);
    auto [company_tx, company_rx] = async::make_channel<vantrel::CompanyInfo>(company_channel_capacity);

    const std::string url = append_api_key(settings.remote, settings.api_key);

    auto [link_tx, link_rx] = async::make_watch(false);
    vantrel::relay_client_options relay_options;
    relay_options.link_state = std::move(link_tx);

    // The relay client is detached: it ends by itself once the session's receivers are gone. It
    // must hold the only senders, or the channels would never end.
    const async::executor ex = co_await boost::asio::this_coro::executor;
    async::spawn(ex, vantrel::run_relay_client(url, symbol, std::move(depth_tx), std::move(trade_tx),
                                               std::move(volume_tx), std::move(company_tx), std::move(relay_options)));

    co_await state->connected.store(true);
    const std::int32_t ibkr_rows = co_await state->ibkr_rows.load();
    emit_connection_status(app, ConnectionStatusPayload{true, symbol, ibkr_rows});
    if (window_ptr window = main_window(app)) {
        window->set_title(fmt::format("{} — Vemo", symbol));
    }

    auto [stop_tx, stop_rx] = async::make_watch(false);
    co_await state->session_stop_tx.store(std::move(stop_tx));
    co_await state->depth_task_handle.store(async::spawn(ex, depth_task(app, state, std::move(depth_rx), stop_rx)));
    co_await state->trade_task_handle.store(async::spawn(ex, trade_task(app, std::move(trade_rx), stop_rx)));
    co_await state->volume_task_handle.store(async::spawn(ex, volume_task(state, std::move(volume_rx), stop_rx)));
    co_await state->company_info_task_handle.store(
        async::spawn(ex, company_info_task(app, state, std::move(company_rx), stop_rx)));
    // After connection-status: the page resets the link to down on that event.
    co_await state->relay_status_task_handle.store(async::spawn(ex, relay_status_task(app, state, std::move(link_rx))));

    if (co_await state->luld_enabled.load()) co_await start_luld(app, state, symbol);

    co_return vantrel::result<void>{};
}

async::task<void> stop_session(std::shared_ptr<AppState> state) {
    {
        auto guard = co_await state->session_stop_tx.lock();
        if (std::optional<async::watch_sender> stop_tx = std::exchange(*guard, std::nullopt)) {
            stop_tx->set(true);
        }  // discarding the sender closes the signal
    }

    // The link reporter goes first, so that the page hears nothing of the link during the stop.
    co_await end_session_task(state->relay_status_task_handle);
    co_await end_session_task(state->depth_task_handle);
    co_await end_session_task(state->trade_task_handle);
    co_await end_session_task(state->volume_task_handle);
    co_await end_session_task(state->company_info_task_handle);

    co_await stop_luld(state);

    co_await state->connected.store(false);
    co_await state->relay_connected.store(false);
    co_await state->total_volume.store(0.0);
    co_await state->vwap.store(0.0);
}

}  // namespace vantrel_gui
