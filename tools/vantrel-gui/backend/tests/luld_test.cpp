// The LULD feed against a loopback LULD server: what the server sees on the wire, what the page
// is sent and what is logged.

#include "log_capture.hpp"
#include "recording_shell.hpp"
#include "runtime_support.hpp"

#include "vantrel_gui/luld.hpp"

#include <fixtures/ws_server.hpp>

#include <vantrel/async/task.hpp>
#include <vantrel/async/watch.hpp>
#include <vantrel/protocol.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vantrel_gui {
namespace {

using namespace std::chrono_literals;
using testing::emission;
using testing::log_capture;
using testing::on_runtime;
using testing::read_field;
using testing::shell_harness;

namespace async = vantrel::async;

constexpr auto short_delay = 200ms;

struct feed {
    std::optional<async::watch_sender> stop;
    async::task_handle handle;
};

feed start_feed(shell_harness& h, std::string url, std::chrono::steady_clock::duration retry_delay = luld_retry_delay,
                vantrel::ws_options connection = {}) {
    auto [stop_tx, stop_rx] = async::make_watch(false);
    feed f{std::move(stop_tx), {}};
    f.handle = async::spawn(h.executor(),
                            luld_task(h.app(), "ABAT", std::move(url), std::move(stop_rx), retry_delay, connection));
    return f;
}

bool ended(shell_harness& h, feed& f) {
    return h.run(f.handle.join()) == async::task_outcome::finished;
}

std::vector<std::string> payloads_of(shell_harness& h, std::string_view event) {
    std::vector<std::string> out;
    for (const emission& e : h.shell().emissions_of(event)) out.push_back(e.payload);
    return out;
}

// A connected feed, its server-side peer, and the captured log.
struct subscribed_feed {
    vemo_test::ws_server server;
    shell_harness h;
    log_capture logs;
    feed f;
    std::shared_ptr<vemo_test::ws_peer> peer;

    explicit subscribed_feed(std::chrono::steady_clock::duration retry_delay = luld_retry_delay) {
        f = start_feed(h, server.url("/luld"), retry_delay);
        peer = server.accept();
        if (!peer) return;
        EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        EXPECT_TRUE(h.shell().wait_for_event("luld-connection-status"));
        EXPECT_TRUE(logs.wait_for("INFO", "LULD WS connected, subscribed to ABAT"));
    }

    // The signal belongs to the runtime thread; a feed still running ends through its closing.
    ~subscribed_feed() {
        on_runtime(h, [this] { f.stop.reset(); });
        h.run(f.handle.join());
    }
};

TEST(LuldFeed, SubscribesAndForwardsBands) {
    subscribed_feed s;
    ASSERT_TRUE(s.peer);
    EXPECT_EQ(s.peer->target(), "/luld");
    EXPECT_EQ(payloads_of(s.h, "luld-connection-status"), std::vector<std::string>{R"({"connected":true})"});

    struct case_ {
        std::string message;
        const char* payload;
    };
    const char* empty_band = R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})";
    // Messages are read up to 16 MiB.
    const std::string padded = R"({"type":"Luld","pad":")" + std::string(2 * 1024 * 1024, 'x') +
                               R"(","data":{"symbol":"BIG","limit_up":2,"limit_down":1}})";
    const std::string long_text(1024 * 1024, 'y');
    const std::string cut_text = std::string(vantrel::relay_text_max_chars - 1, 'y') + "\u2026";
    const std::string cut_band =
        R"({"symbol":")" + cut_text + R"(","limit_up":1.0,"limit_down":1.0,"indicator":")" + cut_text + R"("})";
    const case_ cases[] = {
        {R"({"type":"Luld","data":{"symbol":"ABAT","limit_up":10.5,"limit_down":9.5,"indicator":"A"}})",
         R"({"symbol":"ABAT","limit_up":10.5,"limit_down":9.5,"indicator":"A"})"},
        {R"({"type":"Luld","data":{"symbol":"MSFT","limit_up":10,"limit_down":"9","indicator":""},"x":1})",
         R"({"symbol":"MSFT","limit_up":10.0,"limit_down":0.0,"indicator":""})"},
        {R"({"type":"Luld","data":{"limit_up":1e1,"indicator":7}})",
         R"({"symbol":"","limit_up":10.0,"limit_down":0.0,"indicator":null})"},
        {R"({"type":"Luld","data":null})", empty_band},
        {R"({"type":"Luld","data":[1,2]})", empty_band},
        {padded, R"({"symbol":"BIG","limit_up":2.0,"limit_down":1.0,"indicator":null})"},
        // Texts are cut where no display could show more, with an ellipsis.
        {R"({"type":"Luld","data":{"symbol":")" + long_text + R"(","limit_up":1,"limit_down":1,"indicator":")" +
             long_text + R"("}})",
         cut_band.c_str()},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        const std::size_t from = s.h.shell().emission_count();
        s.peer->send_text(c.message);
        auto update = s.h.shell().wait_for_event("luld-update", from);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->payload, c.payload);
    }
}

TEST(LuldFeed, AnswersPingsAndIgnoresEverythingElse) {
    subscribed_feed s;
    ASSERT_TRUE(s.peer);

    s.peer->send_text(R"({"type":"Ping","seq":4})");
    EXPECT_EQ(s.peer->next_text(), R"({"action":"pong"})");

    const std::size_t from = s.h.shell().emission_count();
    for (const char* ignored :
         {R"({"type":"luld","data":{}})", R"({"type":"LULD","data":{}})", R"({"type":"ping"})", R"({"type":"PING"})",
          R"({"type":"Luld"})", R"({"type":7})", R"({"data":{}})", "[1,2]", "not json"}) {
        s.peer->send_text(ignored);
    }
    s.peer->send_text(std::string("{\"type\":\"Ping\"}\0tail", 20));  // not JSON as a whole
    s.peer->send_binary(R"({"type":"Ping"})");
    s.peer->send_text(R"({"type":"Luld","data":{"symbol":"END"}})");

    // Frames are handled in order, so once the last one is through, the others were ignored.
    auto last = s.h.shell().wait_for_event("luld-update", from);
    ASSERT_TRUE(last);
    EXPECT_EQ(s.h.shell().emission_count(), from + 1);
    EXPECT_NE(last->payload.find("END"), std::string::npos);

    // Nothing was answered: the next frame the server gets is the close of the stop.
    on_runtime(s.h, [&] { s.f.stop->set(true); });
    EXPECT_TRUE(ended(s.h, s.f));
    auto next = s.peer->next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, vemo_test::received_frame::kind::close);
    EXPECT_EQ(s.logs.lines().size(), 1u);  // only the connected line
}

// A stop seen while subscribed ends politely: a close frame, then the page is told.
TEST(LuldFeed, StopWhileSubscribedSendsACloseFrame) {
    struct case_ {
        const char* name;
        bool close_signal;  // discard the sending end without setting it
    };
    for (const case_ c : {case_{"set", false}, case_{"closed", true}}) {
        SCOPED_TRACE(c.name);
        subscribed_feed s;
        ASSERT_TRUE(s.peer);
        if (c.close_signal) {
            on_runtime(s.h, [&] { s.f.stop.reset(); });
        } else {
            on_runtime(s.h, [&] { s.f.stop->set(true); });
        }
        EXPECT_TRUE(ended(s.h, s.f));

        auto close = s.peer->next();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->type, vemo_test::received_frame::kind::close);
        EXPECT_EQ(close->close_code, 0);
        EXPECT_EQ(payloads_of(s.h, "luld-connection-status"),
                  (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
        EXPECT_EQ(s.logs.count("INFO", "LULD WS disconnected, reconnecting in 5s..."), 0u);
        EXPECT_EQ(s.server.connection_count(), 1u);
    }
}

// Every loss while subscribed: the page is told, the feed waits, then subscribes again.
TEST(LuldFeed, ReconnectsAfterALoss) {
    struct case_ {
        const char* name;
        std::function<void(vemo_test::ws_peer&)> lose;
        bool error_line;
    };
    const case_ cases[] = {
        {"peer close", [](vemo_test::ws_peer& p) { p.send_close(1000, "bye"); }, false},
        {"dropped", [](vemo_test::ws_peer& p) { p.drop(); }, false},
        // A frame with the reserved bits set is a protocol error for the client.
        {"bad frame", [](vemo_test::ws_peer& p) { p.send_raw(std::string("\xf1\x00", 2)); }, true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        subscribed_feed s(short_delay);
        ASSERT_TRUE(s.peer);

        const auto lost_at = std::chrono::steady_clock::now();
        c.lose(*s.peer);
        ASSERT_TRUE(s.logs.wait_for("INFO", "LULD WS disconnected, reconnecting in 5s..."));
        auto again = s.server.accept();
        ASSERT_TRUE(again);
        EXPECT_GE(std::chrono::steady_clock::now() - lost_at, short_delay);
        EXPECT_EQ(again->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        ASSERT_TRUE(s.logs.wait_for("INFO", "LULD WS connected, subscribed to ABAT", 2));

        EXPECT_EQ(
            payloads_of(s.h, "luld-connection-status"),
            (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})", R"({"connected":true})"}));
        std::size_t error_lines = 0;
        for (const std::string& line : s.logs.lines()) {
            if (line.find(" ERROR vantrel_gui: LULD WS error: ") != std::string::npos) ++error_lines;
        }
        EXPECT_EQ(error_lines, c.error_line ? 1u : 0u);

        on_runtime(s.h, [&] { s.f.stop->set(true); });
        EXPECT_TRUE(ended(s.h, s.f));
    }
}

// A stop that comes just as a connection ends (here: while the page is told of the loss) is seen
// before the line that announces the next attempt, so there is neither.
TEST(LuldFeed, AStopAsTheConnectionEndsIsSeenBeforeTheReconnectLine) {
    subscribed_feed s(short_delay);
    ASSERT_TRUE(s.peer);
    s.h.shell().on_emission([&](const emission& e) {
        if (e.event == "luld-connection-status" && e.payload == R"({"connected":false})") s.f.stop->set(true);
    });
    s.peer->send_close(1000, "bye");
    EXPECT_TRUE(ended(s.h, s.f));
    s.h.shell().on_emission(nullptr);

    EXPECT_EQ(payloads_of(s.h, "luld-connection-status"),
              (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
    EXPECT_EQ(s.logs.count("INFO", "LULD WS disconnected, reconnecting in 5s..."), 0u);
    EXPECT_EQ(s.logs.lines().size(), 1u);  // only the connected line
    EXPECT_EQ(s.server.connection_count(), 1u);
}

// Connecting has a time limit, and so has silence on an open link (after a ping at half of it).
TEST(LuldFeed, GivesUpALinkThatNeverAnswers) {
    struct case_ {
        const char* name;
        vemo_test::handshake_mode mode;
        const char* level;
        std::string line;
    };
    const case_ cases[] = {
        {"no answer to the handshake", vemo_test::handshake_mode::silent, "WARN", "LULD WS connect failed ("},
        {"no answer after the upgrade", vemo_test::handshake_mode::accept_then_deaf, "ERROR",
         "LULD WS error: nothing received for 400 ms"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        vemo_test::ws_server server({.handshake = c.mode});
        shell_harness h;
        log_capture logs;
        // A stop that finds the next attempt subscribed to a deaf peer waits out the close limit.
        feed f = start_feed(h, server.url("/luld"), short_delay,
                            {.connect_timeout = 300ms, .idle_timeout = 400ms, .close_timeout = 300ms});
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        std::string line = c.line;
        if (c.mode == vemo_test::handshake_mode::silent) {
            line += server.url("/luld") + "): WebSocket handshake: timed out after 300 ms";
        } else {
            ASSERT_TRUE(logs.wait_for("INFO", "LULD WS connected, subscribed to ABAT"));
            ASSERT_TRUE(logs.wait_for("INFO", "LULD WS disconnected, reconnecting in 5s..."));
            EXPECT_EQ(payloads_of(h, "luld-connection-status"),
                      (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
        }
        ASSERT_TRUE(logs.wait_for(c.level, line));
        EXPECT_TRUE(peer->wait_closed());
        EXPECT_TRUE(server.accept());  // the next attempt
        on_runtime(h, [&] { f.stop->set(true); });
        EXPECT_TRUE(ended(h, f));
    }
}

TEST(LuldFeed, FailedConnectionLogsTheUrlWithoutItsSecretsAndRetries) {
    shell_harness h;
    log_capture logs;
    feed f = start_feed(h, "ws://TOKEN@127.0.0.1:1/luld?api_key=s3cret&x=1", short_delay);

    const std::string prefix = "LULD WS connect failed (ws://127.0.0.1:1/luld?x=1): ";
    const auto warnings = [&](const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const std::string& line : lines) {
            if (line.find(" WARN vantrel_gui: " + prefix) != std::string::npos) ++n;
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
            EXPECT_EQ(line.find("TOKEN"), std::string::npos) << line;
        }
        return n;
    };
    const auto lines = logs.wait_until([&](const auto& seen) { return warnings(seen) >= 2; }, "two failed attempts");
    EXPECT_GE(warnings(lines), 2u);
    for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    on_runtime(h, [&] { f.stop->set(true); });
    EXPECT_TRUE(ended(h, f));
    EXPECT_EQ(h.shell().emission_count(), 0u);
}

// The time of day of a log line, in seconds ("2026-03-01T09:05:07.012345Z ...").
double seconds_of(const std::string& line) {
    return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
           std::stod(line.substr(17, 9));
}

// Seconds from one log line to a later one, across midnight too.
double seconds_between(const std::string& earlier, const std::string& later) {
    const double d = seconds_of(later) - seconds_of(earlier);
    return d < 0 ? d + 24 * 3600.0 : d;
}

// A server that takes the upgrade and then resets the link: the subscribe send fails, or, when
// it wins the race with the reset, the first read does. Either way the feed pauses before its
// next attempt instead of hammering the server, a stop ends that pause at once, and a failed
// subscribe tells the page nothing.
TEST(LuldFeed, PausesAfterAFailedSubscribe) {
    constexpr auto pause = 600ms;
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_reset});
    shell_harness h;
    log_capture logs;
    feed f = start_feed(h, server.url("/luld"), pause);

    const auto failed = [](const std::string& line) {
        return line.find(" WARN vantrel_gui: LULD WS subscribe send failed: ") != std::string::npos;
    };
    // Failed subscribes with a line after them, then one more that the feed is pausing after.
    const std::vector<std::string> lines = logs.wait_until(
        [&](const std::vector<std::string>& seen) {
            std::size_t followed = 0;
            for (std::size_t k = 0; k + 1 < seen.size(); ++k) followed += failed(seen[k]) ? 1 : 0;
            return followed >= 2 && !seen.empty() && failed(seen.back());
        },
        "two failed subscribes and a third", std::chrono::milliseconds(30000));
    ASSERT_TRUE(!lines.empty() && failed(lines.back()));
    // Within a few milliseconds of the failure: a pause that missed the stop would run its course.
    const auto stopped_at = std::chrono::steady_clock::now();
    on_runtime(h, [&] { f.stop->set(true); });
    EXPECT_TRUE(ended(h, f));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, pause / 2);
    EXPECT_EQ(logs.lines(), lines);

    std::size_t subscribed = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        subscribed += log_capture::is_line(lines[k], "INFO", "LULD WS connected, subscribed to ABAT") ? 1 : 0;
        if (k + 1 < lines.size() && failed(lines[k])) {
            // Timers never fire early; the slack is for the clock's rounding alone.
            EXPECT_GE(seconds_between(lines[k], lines[k + 1]), 0.595) << lines[k] << lines[k + 1];
        }
    }
    EXPECT_EQ(h.shell().emissions_of("luld-connection-status").size(), 2 * subscribed);
}

// Connecting and the pause after a failure both end at once on a stop or a closed signal.
TEST(LuldFeed, StopEndsTheWaitsAtOnce) {
    vemo_test::ws_server silent({.handshake = vemo_test::handshake_mode::silent});
    struct case_ {
        const char* name;
        std::string url;
        bool close_signal;
    };
    const case_ cases[] = {
        {"connecting, set", silent.url("/luld"), false},
        {"connecting, closed", silent.url("/luld"), true},
        {"pause after failure, set", "ws://127.0.0.1:1/luld", false},
        {"pause after failure, closed", "ws://127.0.0.1:1/luld", true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        shell_harness h;
        log_capture logs;
        feed f = start_feed(h, c.url);  // the full pause: a stop must cut it short
        if (c.url == silent.url("/luld")) {
            ASSERT_TRUE(silent.accept());
        } else {
            ASSERT_EQ(logs.wait_until([](const auto& lines) { return !lines.empty(); }, "a failed attempt").size(), 1u);
        }
        const std::size_t lines = logs.lines().size();
        const auto stopped_at = std::chrono::steady_clock::now();
        if (c.close_signal) {
            on_runtime(h, [&] { f.stop.reset(); });
        } else {
            on_runtime(h, [&] { f.stop->set(true); });
        }
        EXPECT_TRUE(ended(h, f));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, luld_retry_delay);
        EXPECT_EQ(logs.lines().size(), lines);
        EXPECT_EQ(h.shell().emission_count(), 0u);
    }
}

TEST(LuldFeed, StartAndStopThroughTheState) {
    vemo_test::ws_server server;
    StartupOptions options = testing::default_startup_options();
    options.settings.luld_ws_url = server.url("/luld");
    options.settings.api_key = "k1";
    shell_harness h(options);
    log_capture logs;

    h.run(start_luld(h.app(), h.state(), "ABAT"));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/luld?api_key=k1");
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    ASSERT_TRUE(logs.wait_for("INFO", "LULD WS connected, subscribed to ABAT"));

    // The feed acts on its own signal before any abort: a close frame, and the page is told.
    h.run(stop_luld(h.state()));
    EXPECT_EQ(logs.count("INFO", "LULD WS disconnected"), 1u);
    EXPECT_EQ(payloads_of(h, "luld-connection-status"),
              (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
    auto close = peer->next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->type, vemo_test::received_frame::kind::close);
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_FALSE(h.run(read_field(h.state()->luld_task_handle)));
    EXPECT_FALSE(h.run([](std::shared_ptr<AppState> state) -> async::task<bool> {
        auto slot = co_await state->luld_stop_tx.lock();
        co_return slot->has_value();
    }(h.state())));
    EXPECT_EQ(logs.count("INFO", "LULD WS disconnected, reconnecting in 5s..."), 0u);

    // With nothing running, only the line.
    h.run(stop_luld(h.state()));
    EXPECT_EQ(logs.count("INFO", "LULD WS disconnected"), 2u);
}

// A peer that never answers the close frame cannot hold the stop, and the page is still told.
TEST(LuldFeed, StopThroughTheStateEndsADeafFeed) {
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_deaf});
    StartupOptions options = testing::default_startup_options();
    options.settings.luld_ws_url = server.url("/luld");
    shell_harness h(options);

    h.run(start_luld(h.app(), h.state(), "ABAT"));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(h.shell().wait_for_event("luld-connection-status"));
    h.run(stop_luld(h.state()));
    EXPECT_EQ(payloads_of(h, "luld-connection-status"),
              (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_FALSE(h.run(read_field(h.state()->luld_task_handle)));
}

// A second start replaces the first feed without aborting it: the first one's signal is closed,
// which ends it on its own.
TEST(LuldFeed, ASecondStartEndsTheFirstFeedThroughItsClosedSignal) {
    vemo_test::ws_server server;
    StartupOptions options = testing::default_startup_options();
    options.settings.luld_ws_url = server.url("/luld");
    shell_harness h(options);

    h.run(start_luld(h.app(), h.state(), "ABAT"));
    auto first = server.accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next_text());
    h.run(start_luld(h.app(), h.state(), "MSFT"));
    auto second = server.accept();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->next_text(), R"({"action":"subscribe","symbol":"MSFT"})");

    auto close = first->next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->type, vemo_test::received_frame::kind::close);
    EXPECT_TRUE(first->wait_closed());
    EXPECT_FALSE(second->closed());
    h.run(stop_luld(h.state()));
    EXPECT_TRUE(second->wait_closed());
}

}  // namespace
}  // namespace vantrel_gui
