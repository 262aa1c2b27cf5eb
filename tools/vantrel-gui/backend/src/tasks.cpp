#include "vantrel_gui/tasks.hpp"

#include "vantrel_gui/events.hpp"

#include <vantrel/async/lock.hpp>
#include <vantrel/async/select.hpp>
#include <vantrel/async/time.hpp>
#include <vantrel/book.hpp>
#include <vantrel/log.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace vantrel_gui {

namespace {

namespace async = vantrel::async;
using vantrel::log::gui_target;

// The next item for one of the small tasks, or none when the task is to end (stop signal or the
// end of the stream). The stop signal is looked at first, so a stop wins over waiting items.
template <class T>
async::task<std::optional<T>> next_item(async::receiver<T>& rx, async::watch_receiver& stop) {
    for (;;) {
        if (co_await async::select(stop, rx) == 0) {
            if (stop.stop_requested()) co_return std::nullopt;
            continue;
        }
        if (std::optional<T> item = rx.try_receive()) co_return item;
        if (rx.ended()) co_return std::nullopt;
    }
}

async::task<DepthUpdatePayload> draw_picture(AppState& state) {
    const std::uint64_t depth = co_await state.depth.load();

    DepthUpdatePayload picture;
    {
        auto book = co_await state.book.lock();
        picture.bids = vantrel::aggregate_side(book->bids, depth, true);
        picture.asks = vantrel::aggregate_side(book->asks, depth, false);
        picture.best_bid = book->best_bid();
        picture.best_ask = book->best_ask();
        if (picture.best_bid && picture.best_ask) {
            picture.spread = *picture.best_ask - *picture.best_bid;
        }
        picture.update_count = book->update_count;
    }
    {
        auto stats = co_await state.stats.lock();
        const vantrel::DepthStatsResult result = stats->update(picture.bids, picture.asks, picture.best_bid);
        picture.pressure = result.pressure;
        picture.pressure_z = result.pressure_z;
        picture.cumulative_delta = result.cumulative_delta;
        picture.upticks = result.upticks;
        picture.downticks = result.downticks;
    }
    picture.total_volume = co_await state.total_volume.load();
    picture.vwap = co_await state.vwap.load();
    co_return picture;
}

async::task<void> report_stream_end(const app_handle& app, AppState& state) {
    vantrel::log::info(gui_target, "WS depth stream ended");
    co_await state.connected.store(false);
    std::optional<std::string> symbol = co_await state.symbol.load();
    const std::int32_t ibkr_rows = co_await state.ibkr_rows.load();
    emit_connection_status(app, ConnectionStatusPayload{false, std::move(symbol), ibkr_rows});
}

}  // namespace

async::task<void> depth_task(app_handle app, std::shared_ptr<AppState> state,
                             async::receiver<vantrel::DepthUpdate> depth_rx, async::watch_receiver stop) {
    async::interval tick(depth_picture_period);
    bool book_dirty = false;

    // Waiting items are applied before a due tick is drawn. Taken alone, that order lets a relay
    // that refills the channel as fast as it is drained starve the tick and freeze the picture in
    // the busiest market. So once the tick is seen due, only the items waiting at that moment go in
    // before the picture; later ones wait for the next pass. Unset while the tick is not known to
    // be due.
    std::optional<std::size_t> before_picture;

    for (;;) {
        std::size_t branch = 0;
        if (before_picture && *before_picture == 0) {
            branch = co_await async::select(stop, tick) == 0 ? 0 : 2;
        } else {
            branch = co_await async::select(stop, depth_rx, tick);
        }

        if (branch == 0) {
            if (stop.stop_requested()) {
                vantrel::log::info(gui_target, "WS depth background task shutting down");
                co_return;
            }
            continue;
        }

        if (branch == 1) {
            if (!before_picture && tick.ready()) before_picture = depth_rx.size();
            bool stream_ended = false;
            {
                // Nothing else touches the book while the session runs, so the run of items that
                // is buffered now goes in under one hold of the lock. The selection's order is kept
                // item by item: a stop or the due tick's turn ends the run.
                auto book = co_await state->book.lock();
                for (;;) {
                    std::optional<vantrel::DepthUpdate> update = depth_rx.try_receive();
                    if (!update) {
                        stream_ended = depth_rx.ended();
                        break;
                    }
                    book->apply_update(std::move(*update));
                    book_dirty = true;
                    if (before_picture) {
                        if (*before_picture > 0) --*before_picture;
                    } else if (tick.ready()) {
                        before_picture = depth_rx.size();
                    }
                    if (stop.ready() || (before_picture && *before_picture == 0)) break;
                }
            }
            if (stream_ended) {
                co_await report_stream_end(app, *state);
                co_return;
            }
            continue;
        }

        tick.consume();
        before_picture.reset();
        const bool depth_changed = state->depth_changed.test_and_clear();
        if (!depth_changed && !book_dirty) continue;
        DepthUpdatePayload picture = co_await draw_picture(*state);
        emit_depth_update(app, picture);
        book_dirty = false;
    }
}

async::task<void> trade_task(app_handle app, async::receiver<vantrel::Trade> trade_rx, async::watch_receiver stop) {
    while (std::optional<vantrel::Trade> trade = co_await next_item(trade_rx, stop)) {
        TradeUpdatePayload payload{std::move(trade->time), trade->price, trade->size, std::move(trade->exchange)};
        emit_trade_update(app, payload);
    }
}

async::task<void> volume_task(std::shared_ptr<AppState> state, async::receiver<vantrel::RtVolume> volume_rx,
                              async::watch_receiver stop) {
    while (std::optional<vantrel::RtVolume> volume = co_await next_item(volume_rx, stop)) {
        // A plain greater-than, which a NaN fails too.
        if (volume->total_volume > 0.0) co_await state->total_volume.store(volume->total_volume);
        if (volume->vwap > 0.0) co_await state->vwap.store(volume->vwap);
    }
}

async::task<void> company_info_task(app_handle app, std::shared_ptr<AppState> state,
                                    async::receiver<vantrel::CompanyInfo> company_rx, async::watch_receiver stop) {
    while (std::optional<vantrel::CompanyInfo> info = co_await next_item(company_rx, stop)) {
        CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry), std::move(info->category)};
        co_await state->company_info.store(payload);
        emit_company_info(app, payload);
    }
}

}  // namespace vantrel_gui
