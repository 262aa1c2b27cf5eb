// The four session tasks driven straight through their channels and stop signal, with the
// recording shell as the page.

#include "log_capture.hpp"
#include "recording_shell.hpp"
#include "runtime_support.hpp"

#include "vantrel_gui/tasks.hpp"

#include <vantrel/async/channel.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/watch.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantrel_gui {
namespace {

using namespace std::chrono_literals;
using testing::emission;
using testing::let_a_tick_pass;
using testing::log_capture;
using testing::on_runtime;
using testing::read_field;
using testing::shell_harness;
using testing::write_field;

namespace async = vantrel::async;
using vantrel::BookSide;
using vantrel::DepthOperation;
using vantrel::DepthUpdate;

DepthUpdate bid(std::int32_t position, double price, std::int64_t size) {
    return {position, DepthOperation::Insert, BookSide::Bid, price, size, "NSDQ"};
}

// Queues items without waiting (the channels have room), as the relay client would.
template <class T>
async::task<void> send_all(async::sender<T>& tx, std::vector<T> items) {
    for (T& item : items) co_await tx.send(std::move(item));
}

// A spawned session task with the ends the test keeps.
template <class T>
struct running_task {
    std::optional<async::sender<T>> tx;
    std::optional<async::watch_sender> stop;
    async::task_handle handle;
};

template <class T, class Start>
running_task<T> start_task(shell_harness& h, Start start) {
    auto [tx, rx] = async::make_channel<T>(1000);
    auto [stop_tx, stop_rx] = async::make_watch(false);
    running_task<T> t{std::move(tx), std::move(stop_tx), {}};
    t.handle = async::spawn(h.executor(), start(std::move(rx), std::move(stop_rx)));
    return t;
}

TEST(DepthTask, DrawsOncePerTickAndOnlyAfterAChange) {
    shell_harness h;
    auto state = h.state();
    auto t = start_task<DepthUpdate>(
        h, [&](auto rx, auto stop) { return depth_task(h.app(), state, std::move(rx), std::move(stop)); });

    // The first tick is due as the task starts, which is before the operations below are sent
    // (both are queued on the one runtime thread, the start first): it finds nothing to draw, so
    // the first picture is theirs.

    // Fifty operations within one period make one picture.
    std::vector<DepthUpdate> updates;
    for (int i = 0; i < 50; ++i) updates.push_back(bid(i % 2, 10.0 - (i % 2), 100 + i));
    h.run(send_all(*t.tx, updates));
    auto first = h.shell().wait_for_event("depth-update");
    ASSERT_TRUE(first);
    EXPECT_EQ(h.shell().emissions().front().payload, first->payload);  // nothing drawn before it
    const nlohmann::json p = first->json();
    EXPECT_EQ(p["update_count"], 50);
    EXPECT_EQ(p["best_bid"], 10.0);
    EXPECT_TRUE(p["best_ask"].is_null());
    EXPECT_TRUE(p["spread"].is_null());
    EXPECT_EQ(p["bids"].size(), 2u);
    let_a_tick_pass();

    // A depth change alone redraws once, with the depth read at that picture. A picture drawn
    // again without a change would come first, with two levels.
    h.run(write_field(state->depth, std::uint64_t{1}));
    state->depth_changed.raise();
    state->depth_changed.raise();
    auto second = h.shell().wait_for_event("depth-update", 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->json()["update_count"], 50);
    EXPECT_EQ(second->json()["bids"].size(), 1u);
    EXPECT_EQ(h.shell().emissions_of("depth-update").size(), 2u);
    let_a_tick_pass();

    // Depth 0: no levels, while the best prices still describe the whole book. A second picture
    // for the twice raised change would come first, with one level.
    h.run(write_field(state->depth, std::uint64_t{0}));
    state->depth_changed.raise();
    auto third = h.shell().wait_for_event("depth-update", 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(h.shell().emissions_of("depth-update").size(), 3u);
    EXPECT_TRUE(third->json()["bids"].empty());
    EXPECT_EQ(third->json()["best_bid"], 10.0);
    EXPECT_EQ(third->json()["pressure"], 1.0);

    on_runtime(h, [&] { t.stop->set(true); });
    EXPECT_EQ(h.run(t.handle.join()), async::task_outcome::finished);
}

TEST(DepthTask, StreamEndReportsTheSessionAsStopped) {
    shell_harness h;
    log_capture logs;
    auto state = h.state();
    h.run(write_field(state->symbol, std::optional<std::string>("ABAT")));
    h.run(write_field(state->connected, true));

    auto t = start_task<DepthUpdate>(
        h, [&](auto rx, auto stop) { return depth_task(h.app(), state, std::move(rx), std::move(stop)); });
    h.run(send_all(*t.tx, {bid(0, 10.0, 5)}));
    on_runtime(h, [&] { t.tx.reset(); });  // the relay client is gone
    EXPECT_EQ(h.run(t.handle.join()), async::task_outcome::finished);

    EXPECT_EQ(logs.count("INFO", "WS depth stream ended"), 1u);
    EXPECT_FALSE(h.run(read_field(state->connected)));
    const auto events = h.shell().emissions();
    ASSERT_EQ(events.size(), 1u);  // the last change is not drawn
    EXPECT_EQ(events[0].event, "connection-status");
    EXPECT_EQ(events[0].payload, R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(h.run(read_field(state->book)).update_count, 1u);
}

TEST(DepthTask, StopWinsOverWaitingOperations) {
    shell_harness h;
    log_capture logs;
    auto state = h.state();
    auto [tx, rx] = async::make_channel<DepthUpdate>(1000);
    auto [stop_tx, stop_rx] = async::make_watch(false);
    h.run(send_all(tx, {bid(0, 10.0, 5), bid(1, 9.0, 5)}));
    stop_tx.set(true);

    h.run(depth_task(h.app(), state, std::move(rx), std::move(stop_rx)));
    EXPECT_EQ(logs.count("INFO", "WS depth background task shutting down"), 1u);
    EXPECT_EQ(h.run(read_field(state->book)).update_count, 0u);
    EXPECT_EQ(h.shell().emission_count(), 0u);
}

// A producer that refills the channel whenever the depth task waits keeps an item waiting at
// every look; the tick must get its turn all the same.
TEST(DepthTask, PicturesKeepComingWhileTheChannelNeverEmpties) {
    shell_harness h;
    auto state = h.state();
    auto t = start_task<DepthUpdate>(
        h, [&](auto rx, auto stop) { return depth_task(h.app(), state, std::move(rx), std::move(stop)); });
    auto producer = async::spawn(h.executor(), [](async::sender<DepthUpdate> tx) -> async::task<void> {
        for (std::int32_t i = 0;; ++i) {
            if (co_await tx.send(bid(i % 40, 10.0 + i % 9, 1 + i % 100))) co_return;
        }
    }(std::move(*t.tx)));
    on_runtime(h, [&] { t.tx.reset(); });

    // About one per 100 ms; a starved tick never gets its turn. The task emits nothing else.
    EXPECT_TRUE(h.shell().wait_for_emission([](const emission& e) { return e.event == "depth-update"; }, 7));
    EXPECT_EQ(h.shell().emissions_of("depth-update").size(), h.shell().emission_count());

    on_runtime(h, [&] { t.stop->set(true); });
    EXPECT_EQ(h.run(t.handle.join()), async::task_outcome::finished);
    EXPECT_EQ(h.run(producer.join()), async::task_outcome::finished);
}

TEST(TradeTask, EmitsEachTradeAtOnce) {
    shell_harness h;
    auto t = start_task<vantrel::Trade>(
        h, [&](auto rx, auto stop) { return trade_task(h.app(), std::move(rx), std::move(stop)); });
    h.run(send_all(*t.tx, {vantrel::Trade{"09:30:00", 10.5, 100, "NSDQ"}, vantrel::Trade{"09:30:01", 10.25, 7, ""}}));
    ASSERT_TRUE(h.shell().wait_for_emission([](const emission&) { return true; }, 1));
    const auto trades = h.shell().emissions_of("trade-update");
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0].payload, R"({"time":"09:30:00","price":10.5,"size":100,"exchange":"NSDQ"})");
    EXPECT_EQ(trades[1].payload, R"({"time":"09:30:01","price":10.25,"size":7,"exchange":""})");
    on_runtime(h, [&] { t.tx.reset(); });
    EXPECT_EQ(h.run(t.handle.join()), async::task_outcome::finished);
}

TEST(TradeTask, StopWinsOverWaitingTrades) {
    shell_harness h;
    auto [tx, rx] = async::make_channel<vantrel::Trade>(1000);
    auto [stop_tx, stop_rx] = async::make_watch(false);
    h.run(send_all(tx, {vantrel::Trade{"09:30:00", 10.5, 100, "NSDQ"}}));
    stop_tx.set(true);
    h.run(trade_task(h.app(), std::move(rx), std::move(stop_rx)));
    EXPECT_EQ(h.shell().emission_count(), 0u);
}

TEST(CompanyInfoTask, StoresAndEmitsEachDescription) {
    shell_harness h;
    auto state = h.state();
    auto t = start_task<vantrel::CompanyInfo>(
        h, [&](auto rx, auto stop) { return company_info_task(h.app(), state, std::move(rx), std::move(stop)); });
    h.run(send_all(*t.tx, {vantrel::CompanyInfo{"First Co", "Tech", "Software"},
                           vantrel::CompanyInfo{"Second Co", "Energy", "Oil"}}));
    on_runtime(h, [&] { t.tx.reset(); });
    EXPECT_EQ(h.run(t.handle.join()), async::task_outcome::finished);

    const auto events = h.shell().emissions_of("company-info");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, R"({"long_name":"Second Co","industry":"Energy","category":"Oil"})");
    EXPECT_EQ(h.run(read_field(state->company_info)), (CompanyInfoPayload{"Second Co", "Energy", "Oil"}));
}

TEST(VolumeTask, StoresOnlyValuesAboveZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct case_ {
        vantrel::RtVolume item;
        double total_volume;  // expected after starting from 100.0 and 10.0
        double vwap;
    };
    const case_ cases[] = {
        {{2000.0, 10.5}, 2000.0, 10.5}, {{0.0, 12.3}, 100.0, 12.3}, {{150.0, 0.0}, 150.0, 10.0},
        {{-5.0, -1.0}, 100.0, 10.0},    {{nan, nan}, 100.0, 10.0},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.item.total_volume) + " / " + ::testing::PrintToString(c.item.vwap));
        shell_harness h;
        auto state = h.state();
        h.run(write_field(state->total_volume, 100.0));
        h.run(write_field(state->vwap, 10.0));
        auto t = start_task<vantrel::RtVolume>(
            h, [&](auto rx, auto stop) { return volume_task(state, std::move(rx), std::move(stop)); });
        h.run(send_all(*t.tx, {c.item}));
        on_runtime(h, [&] { t.tx.reset(); });
        EXPECT_EQ(h.run(t.handle.join()), async::task_outcome::finished);
        EXPECT_EQ(h.run(read_field(state->total_volume)), c.total_volume);
        EXPECT_EQ(h.run(read_field(state->vwap)), c.vwap);
        EXPECT_EQ(h.shell().emission_count(), 0u);
    }
}

// A session task started on a channel of its own that stays open for as long as the test runs.
struct probed_task {
    async::task_handle handle;
    std::function<void()> send_item;  // sends one item and waits until the task has handled it
    std::size_t emissions = 0;        // what handling the item emits
};

template <class T, class Start>
probed_task probe(shell_harness& h, T item, Start start, std::function<void()> handled, std::size_t emissions) {
    auto [tx, rx] = async::make_channel<T>(1);
    // Destroyed with the probe, after the harness (and its runtime) is gone.
    auto sender = std::make_shared<async::sender<T>>(std::move(tx));
    probed_task t;
    t.handle = async::spawn(h.executor(), start(std::move(rx)));
    t.send_item = [&h, sender, item, handled] {
        h.run(send_all(*sender, std::vector<T>{item}));
        handled();
    };
    t.emissions = emissions;
    return t;
}

// A stop signal that changes to false is no stop: the task still handles the item sent after it.
// One that is closed while still false ends the task instead of waking it again and again.
TEST(SessionTasks, FalseIsNoStopAndAClosedSignalEndsTheTask) {
    using start_fn = std::function<probed_task(shell_harness&, async::watch_receiver)>;
    const auto emitted = [](shell_harness& h, const char* event) {
        return [&h, event] { EXPECT_TRUE(h.shell().wait_for_event(event)); };
    };
    const auto drawn = [](shell_harness& h) {
        return [&h] {
            EXPECT_TRUE(h.shell().wait_for_emission([](const emission& e) { return e.json()["update_count"] == 1; }));
        };
    };
    const std::pair<const char*, start_fn> cases[] = {
        {"depth",
         [&](shell_harness& h, async::watch_receiver stop) {
             return probe(
                 h, bid(0, 10.0, 5),
                 [app = h.app(), state = h.state(), stop](auto rx) {
                     return depth_task(app, state, std::move(rx), stop);
                 },
                 drawn(h), 1);
         }},
        {"trade",
         [&](shell_harness& h, async::watch_receiver stop) {
             return probe(
                 h, vantrel::Trade{"09:30:00", 10.5, 100, "NSDQ"},
                 [app = h.app(), stop](auto rx) { return trade_task(app, std::move(rx), stop); },
                 emitted(h, "trade-update"), 1);
         }},
        {"volume",
         [](shell_harness& h, async::watch_receiver stop) {
             return probe(
                 h, vantrel::RtVolume{2000.0, 10.5},
                 [state = h.state(), stop](auto rx) { return volume_task(state, std::move(rx), stop); },
                 [&h] {
                     testing::eventually([&] { return h.run(read_field(h.state()->vwap)) == 10.5; },
                                         "the volume stored");
                 },
                 0);
         }},
        {"company",
         [&](shell_harness& h, async::watch_receiver stop) {
             return probe(
                 h, vantrel::CompanyInfo{"First Co", "Tech", "Software"},
                 [app = h.app(), state = h.state(), stop](auto rx) {
                     return company_info_task(app, state, std::move(rx), stop);
                 },
                 emitted(h, "company-info"), 1);
         }},
    };
    for (const auto& [name, start] : cases) {
        SCOPED_TRACE(name);
        std::optional<probed_task> t;
        shell_harness h;
        auto [stop_tx, stop_rx] = async::make_watch(false);
        std::optional<async::watch_sender> stop(std::move(stop_tx));
        t = start(h, std::move(stop_rx));

        on_runtime(h, [&] { stop->set(false); });
        t->send_item();
        EXPECT_FALSE(h.run([](async::task_handle& task) -> async::task<bool> { co_return task.done(); }(t->handle)));

        on_runtime(h, [&] { stop.reset(); });  // closed, never set
        EXPECT_EQ(h.run(t->handle.join()), async::task_outcome::finished);
        EXPECT_EQ(h.shell().emission_count(), t->emissions);
    }
}

}  // namespace
}  // namespace vantrel_gui
