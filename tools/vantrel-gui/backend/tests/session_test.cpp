// Sessions end to end: a loopback relay, the real relay client, the four session tasks and the
// recording shell. What is checked is what the page and the relay see.

#include "log_capture.hpp"
#include "recording_shell.hpp"
#include "result_checks.hpp"
#include "runtime_support.hpp"

#include "vantrel_gui/session.hpp"

#include <fixtures/ws_server.hpp>

#include <vantrel/async/task.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vantrel_gui {
namespace {

using namespace std::chrono_literals;
using testing::emission;
using testing::log_capture;
using testing::on_runtime;
using testing::read_field;
using testing::shell_harness;
using testing::succeeded;
using testing::write_field;

namespace async = vantrel::async;

StartupOptions relay_options(const vemo_test::ws_server& relay, std::string target = "/api/ws/l2") {
    StartupOptions options = testing::default_startup_options();
    options.settings.remote = relay.url(target);
    return options;
}

std::string depth_message(int position, const char* side, double price, std::int64_t size, const char* exchange) {
    return nlohmann::json{{"type", "depth"}, {"position", position}, {"operation", 0},      {"side", side},
                          {"price", price},  {"size", size},         {"exchange", exchange}}
        .dump();
}

TEST(Session, StartReportsTheSessionAndForwardsWhatTheRelaySends) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));

    EXPECT_TRUE(succeeded(h.run(start_session(h.app(), h.state(), "ABAT"))));

    // Connected before the relay answers: the event is out when start_session returns.
    const auto first = h.shell().emissions();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].event, "connection-status");
    EXPECT_EQ(first[0].payload, R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(h.shell().main()->title(), "ABAT \u2014 Vemo");
    EXPECT_TRUE(h.run(read_field(h.state()->connected)));

    auto peer = relay.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/api/ws/l2");  // no key set: the URL as configured
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");

    // Volume is only stored; it reaches the page inside the next picture.
    peer->send_text(R"({"type":"rt_volume","total_volume":1500,"vwap":10.25})");
    testing::eventually([&] { return h.run(read_field(h.state()->vwap)) == 10.25; }, "the VWAP stored");
    ASSERT_EQ(h.run(read_field(h.state()->total_volume)), 1500.0);

    peer->send_text(R"({"type":"trade","time":"09:30:00.123","price":10.5,"size":200})");
    peer->send_text(R"({"type":"contract_info","long_name":"American Battery","industry":"Industrial",)"
                    R"("category":"Batteries"})");
    peer->send_text(depth_message(0, "bid", 10.0, 300, "NSDQ"));
    peer->send_text(depth_message(1, "bid", 10.0, 100, "ARCA"));
    peer->send_text(depth_message(0, "ask", 10.5, 50, "EDGX"));

    auto trade = h.shell().wait_for_event("trade-update");
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->payload, R"({"time":"09:30:00.123","price":10.5,"size":200,"exchange":""})");

    auto company = h.shell().wait_for_event("company-info");
    ASSERT_TRUE(company);
    EXPECT_EQ(company->payload, R"({"long_name":"American Battery","industry":"Industrial","category":"Batteries"})");
    auto stored = h.run(read_field(h.state()->company_info));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->long_name, "American Battery");

    auto picture = h.shell().wait_for_emission(
        [](const emission& e) { return e.event == "depth-update" && e.json()["update_count"] == 3; });
    ASSERT_TRUE(picture);
    const nlohmann::json p = picture->json();
    EXPECT_EQ(p["bids"],
              nlohmann::json::parse(R"([{"price":10.0,"total_size":400,"exchanges":[["NSDQ",300],["ARCA",100]]}])"));
    EXPECT_EQ(p["asks"], nlohmann::json::parse(R"([{"price":10.5,"total_size":50,"exchanges":[["EDGX",50]]}])"));
    EXPECT_EQ(p["best_bid"], 10.0);
    EXPECT_EQ(p["best_ask"], 10.5);
    EXPECT_EQ(p["spread"], 0.5);
    EXPECT_EQ(p["total_volume"], 1500.0);
    EXPECT_EQ(p["vwap"], 10.25);
    // The first tick was due as the session started, before the relay was even reached, and the
    // volume drew nothing either: every picture holds operations.
    for (const emission& e : h.shell().emissions_of("depth-update")) {
        EXPECT_GE(e.json()["update_count"], 1) << e.payload;
    }

    const std::set<std::string> allowed = {"connection-status", "relay-connection-status", "trade-update",
                                           "company-info", "depth-update"};
    for (const emission& e : h.shell().emissions()) EXPECT_TRUE(allowed.count(e.event)) << e.event;
    EXPECT_EQ(h.shell().emissions_of("connection-status").size(), 1u);
}

std::vector<std::string> payloads_of(shell_harness& h, std::string_view event, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = h.shell().emissions();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].event == event) out.push_back(all[i].payload);
    }
    return out;
}

bool relay_linked(shell_harness& h) {
    const answer state = h.call("get_state");
    return state.ok && nlohmann::json::parse(state.text)["relay_connected"] == true;
}

constexpr const char* link_up = R"({"connected":true})";
constexpr const char* link_down = R"({"connected":false})";

// The page hears of the relay link: down until the subscribe, up, down at the loss. A switch and
// a disconnect leave nothing of the stopped session's link to reach the page.
TEST(Session, ReportsTheRelayLinkOfTheRunningSessionOnly) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));
    const auto subscribed = [&](const char* symbol) {
        auto peer = relay.accept();
        EXPECT_TRUE(peer);
        if (peer) {
            EXPECT_EQ(peer->next_text(), fmt::format(R"({{"action":"subscribe","symbol":"{}"}})", symbol));
        }
        return peer;
    };
    const auto link_reports_since = [&](std::size_t from) { return payloads_of(h, "relay-connection-status", from); };

    h.run(start_session(h.app(), h.state(), "ABAT"));
    EXPECT_TRUE(link_reports_since(0).empty());
    auto abat = subscribed("ABAT");
    ASSERT_TRUE(abat);
    ASSERT_TRUE(h.shell().wait_for_event("relay-connection-status"));
    EXPECT_EQ(link_reports_since(0), std::vector<std::string>{link_up});
    EXPECT_EQ(h.shell().emissions().front().event, "connection-status");  // the link comes after
    EXPECT_TRUE(relay_linked(h));

    abat->drop();
    ASSERT_TRUE(h.shell().wait_for_emission(
        [](const emission& e) { return e.event == "relay-connection-status" && e.payload == link_down; }));
    EXPECT_FALSE(relay_linked(h));
    EXPECT_TRUE(h.run(read_field(h.state()->connected)));  // the session still runs

    std::size_t from = h.shell().emission_count();
    ASSERT_TRUE(h.call("connect", {{"symbol", "MSFT"}, {"depth", 10}}).ok);
    auto msft = subscribed("MSFT");
    ASSERT_TRUE(msft);
    ASSERT_TRUE(h.shell().wait_for_event("relay-connection-status", from));

    // A switch while the old link is up: its loss must not reach the page. The relay sees the old
    // client go; a report of that loss would reach the page before anything the relay sends later.
    from = h.shell().emission_count();
    ASSERT_TRUE(h.call("connect", {{"symbol", "AAPL"}, {"depth", 10}}).ok);
    auto aapl = subscribed("AAPL");
    ASSERT_TRUE(aapl);
    ASSERT_TRUE(h.shell().wait_for_event("relay-connection-status", from));
    EXPECT_TRUE(msft->wait_closed());
    aapl->send_text(R"({"type":"trade","time":"09:30:00","price":10.5,"size":1})");
    ASSERT_TRUE(h.shell().wait_for_event("trade-update", from));
    EXPECT_EQ(link_reports_since(from), std::vector<std::string>{link_up});
    EXPECT_TRUE(relay_linked(h));

    // Nor after a disconnect: the next session comes after anything of the stopped one.
    from = h.shell().emission_count();
    ASSERT_TRUE(h.call("disconnect").ok);
    EXPECT_FALSE(relay_linked(h));
    EXPECT_TRUE(aapl->wait_closed());
    ASSERT_TRUE(h.call("connect", {{"symbol", "BBB"}, {"depth", 10}}).ok);
    ASSERT_TRUE(subscribed("BBB"));
    ASSERT_TRUE(h.shell().wait_for_event("relay-connection-status", from));
    EXPECT_EQ(payloads_of(h, "connection-status", from),
              (std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":10})",
                                        R"({"connected":true,"symbol":"BBB","ibkr_rows":10})"}));
    EXPECT_EQ(link_reports_since(from), std::vector<std::string>{link_up});  // the new session's
}

TEST(Session, AnUnreachableRelayIsNeverReportedUp) {
    shell_harness h;  // the relay URL points at a closed port
    log_capture logs;
    h.run(start_session(h.app(), h.state(), "ABAT"));
    const auto attempts = [](const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const std::string& line : lines) {
            if (line.find("vantrel::ws_client: L2 WS disconnected, reconnecting in 5s...") != std::string::npos) ++n;
        }
        return n;
    };
    // A report of the link would come before the line that ends the attempt.
    ASSERT_EQ(attempts(logs.wait_until([&](const auto& lines) { return attempts(lines) > 0; }, "a failed attempt")),
              1u);
    EXPECT_TRUE(h.run(read_field(h.state()->connected)));
    EXPECT_FALSE(relay_linked(h));
    EXPECT_TRUE(payloads_of(h, "relay-connection-status").empty());
}

TEST(Session, RelayUrlCarriesTheApiKey) {
    vemo_test::ws_server relay;
    StartupOptions options = relay_options(relay, "/l2?feed=a");
    options.settings.api_key = "s3cret";
    shell_harness h(options);

    h.run(start_session(h.app(), h.state(), "ABAT"));
    auto peer = relay.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/l2?feed=a&api_key=s3cret");
}

// A key holding '&', '=' and '#' reaches the relay whole, also when the URL has a fragment (which
// itself never goes on the wire).
TEST(Session, RelayUrlCarriesAWholeKeyBeforeAFragment) {
    vemo_test::ws_server relay;
    StartupOptions options = relay_options(relay, "/l2#top");
    options.settings.api_key = "k&y=#z";
    shell_harness h(options);

    h.run(start_session(h.app(), h.state(), "ABAT"));
    auto peer = relay.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/l2?api_key=k%26y%3D%23z");
}

TEST(Session, ConnectAndDisconnectSetTheTitleAndReportTheState) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));

    ASSERT_TRUE(h.call("connect", {{"symbol", " abat "}, {"depth", 20}}).ok);
    auto peer = relay.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");

    const std::size_t before = h.shell().emission_count();
    ASSERT_TRUE(h.call("disconnect").ok);
    auto status = h.shell().wait_for_event("connection-status", before);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(h.shell().main()->operations(),
              (std::vector<std::string>{"set_title:ABAT \u2014 Vemo", "set_title:Vemo"}));
    EXPECT_FALSE(h.run(read_field(h.state()->connected)));
    EXPECT_EQ(h.run(read_field(h.state()->symbol)), "ABAT");  // kept after the stop

    // The stopped session's relay client leaves by itself: the relay sees it go, and what it sends
    // then goes nowhere. The next session's first picture comes after anything of the stopped one
    // and holds only its own operation.
    EXPECT_TRUE(peer->wait_closed());
    peer->send_text(depth_message(0, "bid", 10.0, 1, "NSDQ"));
    peer->flush();
    ASSERT_TRUE(h.call("connect", {{"symbol", "MSFT"}, {"depth", 20}}).ok);
    auto next = relay.accept();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->next_text(), R"({"action":"subscribe","symbol":"MSFT"})");
    next->send_text(depth_message(0, "ask", 11.0, 2, "ARCA"));
    auto picture = h.shell().wait_for_event("depth-update");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->json()["update_count"], 1);
    EXPECT_TRUE(picture->json()["bids"].empty());
}

// Each stopped session takes its relay connection with it, also when the relay never sends.
TEST(Session, StoppedSessionsLeaveNoRelayConnectionOpen) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));
    std::vector<std::shared_ptr<vemo_test::ws_peer>> peers;
    for (const char* symbol : {"ABAT", "MSFT", "AAPL"}) {
        ASSERT_TRUE(h.call("connect", {{"symbol", symbol}, {"depth", 20}}).ok);
        auto peer = relay.accept();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->next_text(), std::string(R"({"action":"subscribe","symbol":")") + symbol + "\"}");
        peers.push_back(peer);
    }
    ASSERT_TRUE(h.call("disconnect").ok);
    for (const auto& peer : peers) EXPECT_TRUE(peer->wait_closed(3s));
    EXPECT_EQ(relay.open_connections(), 0u);
    EXPECT_EQ(relay.connection_count(), 3u);
}

TEST(Session, StartsWithoutAMainWindow) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));
    auto window = h.shell().main();
    h.shell().remove_window("main");

    EXPECT_TRUE(succeeded(h.run(start_session(h.app(), h.state(), "ABAT"))));
    EXPECT_EQ(h.shell().emissions_of("connection-status").size(), 1u);
    EXPECT_TRUE(window->operations().empty());
    EXPECT_TRUE(relay.accept());
}

struct session_tasks {
    std::optional<async::task_handle> depth, trade, volume, company;
};

async::task<session_tasks> current_tasks(std::shared_ptr<AppState> state) {
    session_tasks t;
    t.depth = co_await read_field(state->depth_task_handle);
    t.trade = co_await read_field(state->trade_task_handle);
    t.volume = co_await read_field(state->volume_task_handle);
    t.company = co_await read_field(state->company_info_task_handle);
    co_return t;
}

TEST(Session, TwoQuickStartsLeaveOneSession) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));
    auto app = h.app();
    auto state = h.state();

    // Both starts are queued before either runs; the second waits for the first to return.
    auto [first, second] = h.run(
        [](app_handle app, std::shared_ptr<AppState> state) -> async::task<std::pair<session_tasks, session_tasks>> {
            const async::executor ex = co_await boost::asio::this_coro::executor;
            auto first_tasks = std::make_shared<session_tasks>();
            auto a = async::spawn(ex,
                                  [](app_handle app, std::shared_ptr<AppState> state,
                                     std::shared_ptr<session_tasks> out) -> async::task<void> {
                                      co_await start_session(app, state, "ABAT");
                                      *out = co_await current_tasks(state);
                                  }(app, state, first_tasks));
            auto b = async::spawn(ex, [](app_handle app, std::shared_ptr<AppState> state) -> async::task<void> {
                co_await start_session(app, state, "MSFT");
            }(app, state));
            co_await a.join();
            co_await b.join();
            co_return std::pair{*first_tasks, co_await current_tasks(state)};
        }(app, state));

    for (auto* handle : {&first.depth, &first.trade, &first.volume, &first.company}) {
        ASSERT_TRUE(handle->has_value() && **handle);
        EXPECT_TRUE((*handle)->done());
    }
    for (auto* handle : {&second.depth, &second.trade, &second.volume, &second.company}) {
        ASSERT_TRUE(handle->has_value() && **handle);
        EXPECT_FALSE((*handle)->done());
    }

    const auto statuses = h.shell().emissions_of("connection-status");
    ASSERT_EQ(statuses.size(), 2u);  // a switch reports no stop in between
    EXPECT_EQ(statuses[0].payload, R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(statuses[1].payload, R"({"connected":true,"symbol":"MSFT","ibkr_rows":10})");
    EXPECT_EQ(h.shell().main()->title(), "MSFT \u2014 Vemo");

    // Only the second session's relay client delivers anything; the first one, if it got as far
    // as connecting, leaves by itself.
    std::shared_ptr<vemo_test::ws_peer> msft;
    while (!msft) {
        auto peer = relay.accept();
        ASSERT_TRUE(peer);
        if (peer->next_text() == R"({"action":"subscribe","symbol":"MSFT"})") {
            msft = peer;
        } else {
            EXPECT_TRUE(peer->wait_closed());
        }
    }
    msft->send_text(depth_message(0, "bid", 20.0, 5, "NSDQ"));
    auto picture = h.shell().wait_for_event("depth-update");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->json()["update_count"], 1);
    // The next operation's picture is the next one drawn, and the book holds those two alone.
    testing::let_a_tick_pass();
    msft->send_text(depth_message(1, "bid", 19.0, 5, "NSDQ"));
    ASSERT_TRUE(h.shell().wait_for_emission(
        [](const emission& e) { return e.event == "depth-update" && e.json()["update_count"] == 2; }));
    std::vector<nlohmann::json> counts;
    for (const emission& e : h.shell().emissions_of("depth-update")) counts.push_back(e.json()["update_count"]);
    EXPECT_EQ(counts, (std::vector<nlohmann::json>{1, 2}));
}

TEST(Session, StartsAndStopsTheLuldFeedWhenEnabled) {
    vemo_test::ws_server relay;
    vemo_test::ws_server luld;
    StartupOptions options = relay_options(relay);
    options.settings.luld_ws_url = luld.url("/luld");
    options.luld_enabled = true;
    shell_harness h(options);
    log_capture logs;

    h.run(start_session(h.app(), h.state(), "ABAT"));
    auto peer = luld.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    ASSERT_TRUE(h.shell().wait_for_emission([](const emission& e) { return e.event == "luld-connection-status"; }));

    // start_session's own stop wrote the line once already.
    const std::size_t lines_before = logs.count("INFO", "LULD WS disconnected");
    h.run(stop_session(h.state()));
    EXPECT_EQ(logs.count("INFO", "LULD WS disconnected"), lines_before + 1);
    // The feed said so itself: the page greys the band.
    std::vector<std::string> statuses;
    for (const emission& e : h.shell().emissions_of("luld-connection-status")) statuses.push_back(e.payload);
    EXPECT_EQ(statuses, (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
    auto close = peer->next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->type, vemo_test::received_frame::kind::close);
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_FALSE(h.run(read_field(h.state()->connected)));
    EXPECT_FALSE(h.run(read_field(h.state()->luld_task_handle)));
}

TEST(Session, StopWithNoSessionOnlyStopsTheLuldFeed) {
    shell_harness h;
    log_capture logs;
    h.run(stop_session(h.state()));
    h.run(stop_session(h.state()));
    EXPECT_EQ(logs.count("INFO", "LULD WS disconnected"), 2u);
    EXPECT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(h.shell().emission_count(), 0u);
    EXPECT_FALSE(h.run(read_field(h.state()->connected)));
}

// A relay that sends depth operations faster than they are drawn must still get a picture on
// every tick or so: the book on screen may not freeze in the busiest market.
TEST(Session, PicturesKeepComingWhileTheRelayFloods) {
    vemo_test::ws_server relay;
    shell_harness h(relay_options(relay));
    h.run(start_session(h.app(), h.state(), "ABAT"));
    auto peer = relay.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());

    std::vector<std::string> burst;
    for (int i = 0; i < 500; ++i) {
        burst.push_back(depth_message(i % 50, i % 2 ? "bid" : "ask", 10.0 + i % 7, 1 + i, "X"));
    }

    // About one picture per 100 ms while the flood lasts; a starved tick gives one or two.
    const auto give_up = std::chrono::steady_clock::now() + testing::default_timeout;
    std::size_t sent = 0;
    while (h.shell().emissions_of("depth-update").size() < 8 && std::chrono::steady_clock::now() < give_up) {
        for (const std::string& m : burst) peer->send_text(m);
        ASSERT_TRUE(peer->flush());
        sent += burst.size();
    }
    const std::size_t pictures = h.shell().emissions_of("depth-update").size();
    EXPECT_GE(pictures, 8u) << sent << " operations sent";
}

}  // namespace
}  // namespace vantrel_gui
