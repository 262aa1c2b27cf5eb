// The relay client against a loopback relay: what it sends, what it makes of what it receives,
// its log lines, its reconnects, back-pressure, and how it ends.
#include <gtest/gtest.h>

#include <cstdint>

#include "fixtures/ws_server.hpp"
#include "support.hpp"

namespace {

using namespace net_test;
using vantrel::BookSide;
using vantrel::DepthOperation;
using vantrel::DepthUpdate;
using vemo_test::received_frame;

constexpr const char* subscribe_abat = R"({"action":"subscribe","symbol":"ABAT"})";
constexpr const char* pong = R"({"action":"pong"})";
constexpr const char* disconnected = "L2 WS disconnected, reconnecting in 5s...";
constexpr const char* connected_abat = "L2 WS connected, subscribed to ABAT";

// Microseconds since midnight of a line's UTC timestamp ("2026-03-01T09:05:07.012345Z ...").
std::int64_t line_time_us(const log_line& l) {
    const std::string& r = l.raw;
    const std::size_t t = r.find('T');
    const auto num = [&](std::size_t at, std::size_t len) { return std::stoll(r.substr(t + at, len)); };
    return ((num(1, 2) * 60 + num(4, 2)) * 60 + num(7, 2)) * 1'000'000 + num(10, 6);
}

// Connects a client to the server and takes the connection through its subscribe.
std::shared_ptr<vemo_test::ws_peer> accept_subscribed(vemo_test::ws_server& server) {
    auto peer = server.accept();
    if (peer) {
        EXPECT_EQ(peer->next_text(), subscribe_abat);
    }
    return peer;
}

// A round trip that shows the client has handled everything sent before it.
void expect_pong(vemo_test::ws_peer& peer) {
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.next_text(), pong);
}

TEST(RelayClient, SubscribesLogsAndAnswersBothHeartbeats) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2?api_key=secret"));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/api/ws/l2?api_key=secret");  // the key still travels to the relay
    EXPECT_EQ(peer->next_text(), subscribe_abat);

    ASSERT_TRUE(logs.wait_for(connected_abat, 1, "INFO"));
    const auto line = logs.wait_for_prefix(connected_abat);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->target, "vantrel::ws_client");
    EXPECT_TRUE(line->raw.ends_with("  INFO vantrel::ws_client: L2 WS connected, subscribed to ABAT\n")) << line->raw;

    peer->send_text(R"({"type":"Ping","seq":7,"extra":{"a":1}})");
    EXPECT_EQ(peer->next_text(), pong);

    peer->send_ping("hb-1");
    const auto frame = peer->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, received_frame::kind::pong);
    EXPECT_EQ(frame->data, "hb-1");

    // Nothing else was sent: no stray frames (its own pings come only after a silent spell).
    expect_pong(*peer);
    EXPECT_TRUE(peer->pending().empty());
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(RelayClient, DecodesEveryMessageKindFromTheWire) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"));
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    peer->send_text(R"({"type":"depth","position":3,"operation":1,"side":"ask","price":10,"size":200})");
    peer->send_text("{not json");
    peer->send_text(R"({"type":"depth","position":4,"operation":1,"side":"bid","price":10,"size":200.0})");
    peer->send_binary(R"({"type":"depth","position":5,"operation":0,"side":"bid","price":9,"size":1})");
    peer->send_text(R"({"type":"Status","message":"market open"})");
    peer->send_text("[1,2]");
    peer->send_text(R"({"type":"depth "})");
    peer->send_text(R"({"type":"ping"})");
    peer->send_text(R"({"type":"depth","junk":)" + deep + "}");
    peer->send_text(R"({"type":"depth","position":6,"operation":0,"side":"bid","price":9,"size":1} {})");
    // JSON has no raw NUL: the text before one is not a message.
    peer->send_text(std::string(R"({"type":"Ping"})") + '\0' + "garbage");
    peer->send_text(std::string(R"({"type":"depth","position":7,"operation":0,"side":"bid","price":9,"size":1})") +
                    '\0');
    peer->send_text(std::string(R"({"type":"depth","position":8,"operation":0,"side":"bid","price":9,"size":1,)") +
                    "\"note\":\"a\0b\"}");
    peer->send_text(R"({"type":"trade","time":"09:30:01.250","price":12,"size":100,"exchange":"NSDQ"})");
    peer->send_text(R"({"type":"rt_volume","total_volume":1500,"vwap":10.25})");
    peer->send_text(R"({"type":"contract_info","long_name":"American Battery Technology",)"
                    R"("industry":"Energy","category":"Batteries"})");
    peer->send_text(R"({"type":"snapshot","bids":[)"
                    R"({"position":0,"side":"bid","price":10.01,"size":300,"exchange":"ARCA"},)"
                    R"({"position":1,"price":10.00,"size":200,"exchange":"EDGX"},)"
                    R"({"position":2,"side":"bid","price":9.99,"size":100}],)"
                    R"("asks":[{"position":0,"side":"ask","price":10.02,"size":400,"exchange":"NSDQ"},)"
                    R"({"position":1,"price":10.03,"size":500}]})");
    peer->send_text(R"({"type":"depth","position":99,"operation":2,"side":"bid","price":0,"size":0,"exchange":"IEX"})");

    const std::vector<DepthUpdate> expected = {
        {3, DepthOperation::Update, BookSide::Ask, 10.0, 200, ""},
        {0, DepthOperation::Insert, BookSide::Bid, 10.01, 300, "ARCA"},
        {1, DepthOperation::Insert, BookSide::Bid, 10.00, 200, "EDGX"},
        {2, DepthOperation::Insert, BookSide::Bid, 9.99, 100, ""},
        {0, DepthOperation::Insert, BookSide::Ask, 10.02, 400, "NSDQ"},
        {1, DepthOperation::Insert, BookSide::Ask, 10.03, 500, ""},
        {99, DepthOperation::Delete, BookSide::Bid, 0.0, 0, "IEX"},
    };
    EXPECT_EQ(client.take_depth(expected.size()), expected);
    EXPECT_EQ(client.take_trades(1), (std::vector<vantrel::Trade>{{"09:30:01.250", 12.0, 100, "NSDQ"}}));
    EXPECT_EQ(client.take_volumes(1), (std::vector<vantrel::RtVolume>{{1500.0, 10.25}}));
    EXPECT_EQ(client.take_companies(1),
              (std::vector<vantrel::CompanyInfo>{{"American Battery Technology", "Energy", "Batteries"}}));
    expect_pong(*peer);
    EXPECT_TRUE(peer->pending().empty());  // the only pong was the one just asked for
    EXPECT_EQ(client.depth_size(), 0u);    // nothing more came of the refused frames

    EXPECT_EQ(logs.count(R"(L2 WS status message: {"type":"Status","message":"market open"})", "DEBUG"), 1u);
    EXPECT_EQ(logs.count("L2 WS unknown message type: [1,2]", "DEBUG"), 1u);
    EXPECT_EQ(logs.count(R"(L2 WS unknown message type: {"type":"depth "})", "DEBUG"), 1u);
    EXPECT_EQ(logs.count(R"(L2 WS unknown message type: {"type":"ping"})", "DEBUG"), 1u);
    EXPECT_EQ(logs.lines().size(), 5u);  // connected, status, three unknown
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(RelayClient, RetriesAnUnreachableRelayAndHidesTheKey) {
    log_capture logs;
    const closed_port nobody;
    const std::string port = std::to_string(nobody.port());
    const auto delay = 150ms;
    relay_client_run client("ws://127.0.0.1:" + port + "/api/ws/l2?api_key=secret&feed=sip", "ABAT", {}, delay);
    ASSERT_TRUE(logs.wait_for(disconnected, 2));
    EXPECT_FALSE(client.client_done());

    const auto lines = logs.lines();
    ASSERT_GE(lines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lines[i].raw);
        EXPECT_EQ(lines[i].raw.find("secret"), std::string::npos);
        if (i % 2 == 0) {
            EXPECT_EQ(lines[i].level, "WARN");
            EXPECT_TRUE(lines[i].message.starts_with("L2 WS connect failed (ws://127.0.0.1:" + port +
                                                     "/api/ws/l2?feed=sip): "));
            EXPECT_GT(lines[i].message.size(), std::string("L2 WS connect failed (): ").size() + 30);
        } else {
            EXPECT_EQ(lines[i].level, "INFO");
            EXPECT_EQ(lines[i].message, disconnected);
        }
    }
    // The next attempt waits the pause after the INFO line.
    const std::int64_t gap = line_time_us(lines[2]) - line_time_us(lines[1]);
    EXPECT_GE((gap + 86'400'000'000) % 86'400'000'000,
              std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
}

TEST(RelayClient, WaitsFiveSecondsByDefault) {
    log_capture logs;
    const closed_port nobody;
    // Runtime-thread objects, destroyed after the runtime has stopped.
    std::optional<va::receiver<DepthUpdate>> depth;
    std::optional<va::receiver<vantrel::Trade>> trades;
    std::optional<va::receiver<vantrel::RtVolume>> volumes;
    std::optional<va::receiver<vantrel::CompanyInfo>> companies;
    va::task_handle client;
    vantrel::async::runtime rt;
    rt.start();
    on_runtime(rt, [&] {
        auto [dtx, drx] = va::make_channel<DepthUpdate>(1);
        auto [ttx, trx] = va::make_channel<vantrel::Trade>(1);
        auto [vtx, vrx] = va::make_channel<vantrel::RtVolume>(1);
        auto [ctx, crx] = va::make_channel<vantrel::CompanyInfo>(1);
        depth.emplace(std::move(drx));
        trades.emplace(std::move(trx));
        volumes.emplace(std::move(vrx));
        companies.emplace(std::move(crx));
        client =
            va::spawn(rt.get_executor(), vantrel::run_relay_client(nobody.url(), "ABAT", std::move(dtx), std::move(ttx),
                                                                   std::move(vtx), std::move(ctx)));
        return 0;
    });
    ASSERT_TRUE(logs.wait_for(disconnected));
    std::this_thread::sleep_for(1s);  // a fifth of the pause
    // The session goes: the client's line about it is its last, and no second attempt came first.
    on_runtime(rt, [&] {
        depth.reset();
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return on_runtime(rt, [&] { return client.done(); }); }));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].message.starts_with("L2 WS connect failed (")) << lines[0].raw;
    EXPECT_EQ(lines[1].message, disconnected);
    EXPECT_EQ(lines[2].message, "Depth receiver dropped");
    rt.stop();
}

TEST(RelayClient, ARelayThatEndsTheConnectionIsReconnectedWithoutAnError) {
    enum class how { close_frame, end_of_stream };
    for (const how h : {how::close_frame, how::end_of_stream}) {
        SCOPED_TRACE(static_cast<int>(h));
        log_capture logs;
        vemo_test::ws_server server;
        relay_client_run client(server.url("/api/ws/l2"));
        auto peer = accept_subscribed(server);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(logs.wait_for(connected_abat));
        if (h == how::close_frame) {
            peer->send_close();
        } else {
            peer->drop();
        }
        ASSERT_TRUE(logs.wait_for(disconnected));
        auto again = accept_subscribed(server);
        ASSERT_TRUE(again);
        ASSERT_TRUE(logs.wait_for(connected_abat, 2));
        EXPECT_EQ(logs.count_level("ERROR"), 0u);
        EXPECT_EQ(logs.count_level("WARN"), 0u);
        if (h == how::close_frame) {
            // The WebSocket library completes the closing handshake with its own close frame.
            ASSERT_TRUE(peer->wait_closed());
            EXPECT_TRUE(peer->close_frame());
        }
    }
}

TEST(RelayClient, HostileInputEndsOnlyTheConnection) {
    struct case_t {
        const char* name;
        std::function<void(vemo_test::ws_peer&)> send;
        bool error_line;
        vemo_test::handshake_mode first = vemo_test::handshake_mode::accept;
    };
    const case_t cases[] = {
        {"text that is not UTF-8", [](vemo_test::ws_peer& p) { p.send_raw(std::string("\x81\x02\xC3\x28", 4)); }, true},
        {"a close frame, then silence with the socket left open",
         [](vemo_test::ws_peer& p) { p.send_raw(std::string("\x88\x00", 2)); }, false,
         vemo_test::handshake_mode::accept_then_deaf},
        {"a frame with a reserved opcode", [](vemo_test::ws_peer& p) { p.send_raw(std::string("\x83\x00", 2)); }, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        vemo_test::ws_server server({.handshake = c.first});
        relay_client_run client(server.url("/api/ws/l2"), "ABAT", {}, 100ms, {.close_timeout = 300ms});
        auto peer = c.first == vemo_test::handshake_mode::accept ? accept_subscribed(server) : server.accept();
        ASSERT_TRUE(peer);
        server.set_handshake(vemo_test::handshake_mode::accept);
        if (c.first != vemo_test::handshake_mode::accept) {
            ASSERT_TRUE(logs.wait_for(connected_abat));
        }
        c.send(*peer);
        ASSERT_TRUE(logs.wait_for(disconnected));
        if (c.error_line) {
            const auto error = logs.wait_for_prefix("L2 WS error: ");
            ASSERT_TRUE(error);
            EXPECT_EQ(error->level, "ERROR");
        } else {
            EXPECT_EQ(logs.count_level("ERROR"), 0u);
        }
        auto again = accept_subscribed(server);
        ASSERT_TRUE(again);
        expect_pong(*again);
        EXPECT_FALSE(client.client_done());
    }
}

// A message may be as large as 16 MiB; a larger one is one ERROR line that names the limit.
TEST(RelayClient, ReadsMessagesUpTo16MibAndNamesTheLimitBeyondIt) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"));
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);

    constexpr std::size_t entries = 18000;
    std::string snapshot = R"({"type":"snapshot","bids":[)";
    for (std::size_t i = 0; i < entries; ++i) {
        if (i != 0) snapshot += ',';
        snapshot +=
            R"({"position":)" + std::to_string(i) + R"(,"side":"bid","price":10.01,"size":300,"exchange":"ARCA"})";
    }
    snapshot += R"(],"asks":[]})";
    ASSERT_GT(snapshot.size(), 1024u * 1024u);
    peer->send_text(snapshot);
    const auto rows = client.take_depth(entries);
    ASSERT_EQ(rows.size(), entries);
    EXPECT_EQ(rows.back().position, static_cast<std::int32_t>(entries - 1));

    peer->send_text(std::string(16 * 1024 * 1024 + 1, ' '));
    ASSERT_TRUE(logs.wait_for(disconnected));
    EXPECT_EQ(logs.count("L2 WS error: message larger than the 16 MiB limit", "ERROR"), 1u);
    EXPECT_EQ(logs.count_level("ERROR"), 1u);
    EXPECT_TRUE(accept_subscribed(server));
}

// Connecting has a time limit, and so has silence on an open link: a ping at half of it, which a
// live relay answers, and the link lost at the full limit.
TEST(RelayClient, ARelayThatNeverAnswersIsGivenUpAndAQuietOneIsKept) {
    struct case_t {
        const char* name;
        vemo_test::handshake_mode mode;
        const char* line;  // the line that gives the link up; none: the link is kept
        const char* level;
    };
    const case_t cases[] = {
        {"no answer to the handshake", vemo_test::handshake_mode::silent, nullptr, "WARN"},
        {"no answer to anything after the upgrade", vemo_test::handshake_mode::accept_then_deaf,
         "L2 WS error: nothing received for 400 ms", "ERROR"},
        {"quiet, but it answers pings", vemo_test::handshake_mode::accept, nullptr, nullptr},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        vemo_test::ws_server server({.handshake = c.mode});
        relay_client_run client(server.url("/api/ws/l2"), "ABAT", {}, 100ms,
                                {.connect_timeout = 300ms, .idle_timeout = 400ms});
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        if (c.level == nullptr) {
            ASSERT_TRUE(logs.wait_for(connected_abat));
            std::this_thread::sleep_for(1500ms);  // several idle limits
            // After a round trip that the client answers, whatever it would have done in the
            // quiet spell is done.
            EXPECT_EQ(peer->next_text(), subscribe_abat);
            expect_pong(*peer);
            EXPECT_EQ(server.connection_count(), 1u);
            EXPECT_EQ(logs.lines().size(), 1u);
            EXPECT_FALSE(peer->closed());
            continue;
        }
        ASSERT_TRUE(logs.wait_for(disconnected));
        if (c.mode == vemo_test::handshake_mode::silent) {
            const auto warn = logs.wait_for_prefix("L2 WS connect failed (" + server.url("/api/ws/l2") + "): ");
            ASSERT_TRUE(warn);
            EXPECT_EQ(warn->level, "WARN");
            EXPECT_TRUE(warn->message.ends_with(": WebSocket handshake: timed out after 300 ms")) << warn->message;
            EXPECT_EQ(logs.count(connected_abat), 0u);
        } else {
            EXPECT_EQ(logs.count(c.line, c.level), 1u);
            const auto frames = client_frames(peer->raw_received());
            ASSERT_GE(frames.size(), 2u);
            EXPECT_EQ(frames[0].payload, subscribe_abat);
            EXPECT_EQ(frames[1].opcode, 0x9);  // the ping no one answered
        }
        EXPECT_TRUE(peer->wait_closed());
        EXPECT_TRUE(server.accept());  // the next attempt
    }
}

// The pause before the next attempt runs from the close frame, also when the relay leaves its
// socket open after it; the close is still answered.
TEST(RelayClient, ACloseFrameOnASocketLeftOpenGetsTheNextAttemptAfterThePause) {
    log_capture logs;
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_deaf});
    const auto pause = 500ms;
    relay_client_run client(server.url("/api/ws/l2"), "ABAT", {}, pause);  // the default 5 s close wait
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(logs.wait_for(connected_abat));
    server.set_handshake(vemo_test::handshake_mode::accept);
    const auto closed_at = std::chrono::steady_clock::now();
    peer->send_raw(std::string("\x88\x00", 2));
    auto again = server.accept();
    ASSERT_TRUE(again);
    const auto gap = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GE(gap, pause);
    EXPECT_LT(gap, 3s);  // well before the close wait would have ended
    EXPECT_TRUE(peer->wait_closed());
    const auto frames = client_frames(peer->raw_received());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].opcode, 0x8);  // the answer to the close
    EXPECT_EQ(logs.count_level("ERROR"), 0u);
}

TEST(RelayClient, ARefusedHandshakeIsAFailedAttempt) {
    log_capture logs;
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::reject});
    relay_client_run client(server.url("/api/ws/l2?api_key=k"));
    ASSERT_TRUE(logs.wait_for(disconnected));
    const auto warn = logs.wait_for_prefix("L2 WS connect failed (" + server.url("/api/ws/l2") + "): ");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, "WARN");
}

// A URL with a blank or a control character would go raw into the request line: each attempt is
// a failed connect with a clear reason, then the usual pause, and the relay never sees a request.
TEST(RelayClient, RefusesAUrlWithABlankOrAControlCharacter) {
    vemo_test::ws_server server;
    const std::pair<std::string, std::string> cases[] = {
        {"/api/ws/l2 x", "invalid URL: it contains a blank"},
        {"/api/ws/l2?feed=a b", "invalid URL: it contains a blank"},
        {"/api/ws/l2\r\nX-Injected: 1", "invalid URL: it contains a control character"},
        {"/api/ws/l2\x7f", "invalid URL: it contains a control character"},
    };
    for (const auto& [target, reason] : cases) {
        SCOPED_TRACE(reason);
        log_capture logs;
        relay_client_run client(server.url(target), "ABAT", {}, 50ms);
        ASSERT_TRUE(logs.wait_for(disconnected, 2));
        const auto warn = logs.wait_for_prefix("L2 WS connect failed (");
        ASSERT_TRUE(warn);
        EXPECT_EQ(warn->level, "WARN");
        EXPECT_TRUE(warn->message.ends_with("): " + reason)) << warn->message;
    }
    EXPECT_EQ(server.connection_count(), 0u);
}

// The WARN line of a failed connect shows nothing of the user information (a token there is a
// secret as much as a password is) nor the key.
TEST(RelayClient, AFailedConnectHidesTheUserInformation) {
    const closed_port nobody;
    const std::string port = std::to_string(nobody.port());
    for (const char* user : {"trader:pa55word@", "TOKEN@"}) {
        SCOPED_TRACE(user);
        log_capture logs;
        relay_client_run client("ws://" + std::string(user) + "127.0.0.1:" + port + "/api/ws/l2?api_key=secret", "ABAT",
                                {}, 50ms);
        ASSERT_TRUE(logs.wait_for(disconnected, 1));
        const auto warn = logs.wait_for_prefix("L2 WS connect failed (");
        ASSERT_TRUE(warn);
        EXPECT_EQ(warn->message, "L2 WS connect failed (ws://127.0.0.1:" + port +
                                     "/api/ws/l2): invalid URL: user information is not supported");
        for (const auto& line : logs.lines()) {
            for (const char* secret : {"trader", "pa55word", "TOKEN", "secret"}) {
                EXPECT_EQ(line.raw.find(secret), std::string::npos) << line.raw;
            }
        }
    }
}

TEST(RelayClient, AFullDepthChannelStopsTheReading) {
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"), "ABAT", {.depth = 1});
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);
    peer->send_text(R"({"type":"depth","position":1,"operation":0,"side":"bid","price":10,"size":1})");
    peer->send_text(R"({"type":"depth","position":2,"operation":0,"side":"bid","price":10,"size":2})");
    peer->send_text(R"({"type":"Ping"})");
    peer->send_ping("held");
    ASSERT_TRUE(eventually([&] { return client.depth_size() == 2; }));  // one buffered, one waiting
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer->pending().empty());  // neither heartbeat answered while the delivery waits

    const auto items = client.take_depth(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].size, 2);
    EXPECT_EQ(peer->next_text(), pong);
    const auto frame = peer->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, received_frame::kind::pong);
    EXPECT_EQ(frame->data, "held");
}

// The silence limit counts only time spent waiting to read. A consumer that makes room only after
// several limits is not the relay's silence: the relay that sent all along keeps its link, and
// everything it sent meanwhile arrives, in order.
TEST(RelayClient, AStalledConsumerIsNotTheRelaysSilence) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"), "ABAT", {.depth = 1}, 100ms, {.idle_timeout = 400ms});
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(logs.wait_for(connected_abat));

    // One message every 50 ms for 1.5 s while nothing is taken: from the second one on, the client
    // waits for room for more than three limits.
    constexpr std::int32_t count = 30;
    for (std::int32_t i = 0; i < count; ++i) {
        peer->send_text(R"({"type":"depth","position":)" + std::to_string(i) +
                        R"(,"operation":0,"side":"bid","price":10,"size":1})");
        std::this_thread::sleep_for(50ms);
    }
    const auto items = client.take_depth(count);
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) EXPECT_EQ(items[i].position, i);

    expect_pong(*peer);  // the same link, still answering
    EXPECT_EQ(logs.count_level("ERROR"), 0u);
    EXPECT_EQ(logs.count(disconnected), 0u);
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(client.link_reports(), std::vector<bool>{true});
}

TEST(RelayClient, AMissingCompanyReceiverOnlyLosesTheDescription) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"));
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);
    client.drop_company();
    peer->send_text(R"({"type":"contract_info","long_name":"A","industry":"B","category":"C"})");
    expect_pong(*peer);
    peer->send_text(R"({"type":"depth","position":1,"operation":0,"side":"bid","price":10,"size":1})");
    EXPECT_EQ(client.take_depth(1).size(), 1u);
    EXPECT_FALSE(client.client_done());
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(RelayClient, AFailedDeliveryEndsTheClientAndClosesTheConnection) {
    struct case_t {
        const char* message;
        void (relay_client_run::*drop)();
        const char* line;
    };
    const case_t cases[] = {
        {R"({"type":"trade","time":"t","price":1,"size":1})", &relay_client_run::drop_trade, "Trade receiver dropped"},
        {R"({"type":"rt_volume","total_volume":1,"vwap":1})", &relay_client_run::drop_volume,
         "RtVolume receiver dropped"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.line);
        log_capture logs;
        vemo_test::ws_server server;
        relay_client_run client(server.url("/api/ws/l2"));
        auto peer = accept_subscribed(server);
        ASSERT_TRUE(peer);
        (client.*c.drop)();
        expect_pong(*peer);  // the client runs on until the delivery fails
        peer->send_text(c.message);
        ASSERT_TRUE(logs.wait_for(c.line, 1, "DEBUG"));
        ASSERT_TRUE(client.wait_client_done());
        ASSERT_TRUE(peer->wait_closed());
        EXPECT_FALSE(peer->close_frame());  // closed without a frame of its own
        EXPECT_EQ(logs.count(disconnected), 0u);
    }
}

TEST(RelayClient, ADepthDeliveryThatFailsWhileWaitingEndsTheClient) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"), "ABAT", {.depth = 1});
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);
    peer->send_text(R"({"type":"depth","position":1,"operation":0,"side":"bid","price":10,"size":1})");
    peer->send_text(R"({"type":"depth","position":2,"operation":0,"side":"bid","price":10,"size":2})");
    ASSERT_TRUE(eventually([&] { return client.depth_size() == 2; }));
    client.drop_depth();
    ASSERT_TRUE(logs.wait_for("Depth receiver dropped", 1, "DEBUG"));
    ASSERT_TRUE(client.wait_client_done());
    ASSERT_TRUE(peer->wait_closed());
    EXPECT_FALSE(peer->close_frame());
    EXPECT_EQ(logs.count("Depth receiver dropped"), 1u);
}

// The depth receiver gone in the middle of a snapshot: the rest of it is abandoned and the
// client ends, since its session is gone.
TEST(RelayClient, ASessionGoneInTheMiddleOfASnapshotEndsTheClient) {
    log_capture logs;
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"), "ABAT", {.depth = 1});
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);
    peer->send_text(R"({"type":"snapshot","bids":[{"position":0},{"position":1},{"position":2}],)"
                    R"("asks":[{"position":0}]})");
    ASSERT_TRUE(eventually([&] { return client.depth_size() == 2; }));
    client.drop_depth();
    ASSERT_TRUE(client.wait_client_done());
    ASSERT_TRUE(peer->wait_closed());
    EXPECT_EQ(logs.count("Depth receiver dropped", "DEBUG"), 1u);
}

// A stopped session's client leaves within a second whatever it is waiting for, and leaves no
// socket behind.
TEST(RelayClient, AStoppedSessionEndsItsClientWhateverItWaitsFor) {
    vemo_test::ws_server silent({.handshake = vemo_test::handshake_mode::silent});
    vemo_test::ws_server quiet;
    const closed_port nobody;
    struct case_t {
        const char* name;
        vemo_test::ws_server* server;  // none: an unreachable relay
        const char* line;              // the client is in its wait once this line is out
    };
    const case_t cases[] = {
        {"in the handshake", &silent, nullptr},
        {"reading a relay that sends nothing", &quiet, connected_abat},
        {"in the pause before the next attempt", nullptr, disconnected},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        const std::string url = c.server ? c.server->url("/api/ws/l2") : nobody.url("/api/ws/l2");
        relay_client_run client(url, "ABAT", {}, 5s);  // the full pause: the stop must cut it short
        std::shared_ptr<vemo_test::ws_peer> peer;
        if (c.server) {
            peer = c.server->accept();
            ASSERT_TRUE(peer);
        }
        if (c.line) {
            ASSERT_TRUE(logs.wait_for(c.line));
        }
        if (c.server == &quiet) {
            EXPECT_EQ(peer->next_text(), subscribe_abat);
        }
        std::this_thread::sleep_for(50ms);
        const std::size_t lines = logs.lines().size();
        const auto stopped_at = std::chrono::steady_clock::now();
        client.drop_all();
        ASSERT_TRUE(client.wait_client_done(3s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
        if (peer) {
            ASSERT_TRUE(peer->wait_closed(3s));
            EXPECT_TRUE(peer->pending().empty());
            EXPECT_FALSE(peer->close_frame());  // closed without a frame of its own
            EXPECT_EQ(c.server->open_connections(), 0u);
        }
        const auto all = logs.lines();
        std::string text;
        for (const log_line& l : all) text += l.raw;
        ASSERT_EQ(all.size(), lines + 1) << text;
        EXPECT_EQ(all.back().message, "Depth receiver dropped");
        EXPECT_EQ(all.back().level, "DEBUG");
    }
}

// The link is up from each subscribe until that connection is lost, and the client lets go of it
// when it ends.
TEST(RelayClient, ReportsItsLinkFromEachSubscribeToItsLoss) {
    vemo_test::ws_server server;
    relay_client_run client(server.url("/api/ws/l2"));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), subscribe_abat);
    ASSERT_TRUE(eventually([&] { return client.link_reports() == std::vector<bool>{true}; }));

    peer->drop();
    ASSERT_TRUE(eventually([&] { return client.link_reports() == std::vector<bool>{true, false}; }));
    auto again = accept_subscribed(server);
    ASSERT_TRUE(again);
    ASSERT_TRUE(eventually([&] { return client.link_reports() == std::vector<bool>{true, false, true}; }));
    again->send_close();
    ASSERT_TRUE(eventually([&] { return client.link_reports().size() == 4; }));
    EXPECT_FALSE(client.link_reports().back());

    auto third = accept_subscribed(server);
    ASSERT_TRUE(third);
    ASSERT_TRUE(eventually([&] { return client.link_reports().size() == 5; }));
    EXPECT_FALSE(client.link_released());
    client.drop_all();
    third->send_text(R"({"type":"Ping"})");
    ASSERT_TRUE(client.wait_client_done());
    EXPECT_TRUE(eventually([&] { return client.link_released(); }));
    EXPECT_EQ(client.link_reports().size(), 5u);
}

// A relay that cannot be reached, refuses the handshake or never answers it is never reported up.
TEST(RelayClient, ARelayThatNeverSubscribesIsNeverReportedUp) {
    const closed_port nobody;
    vemo_test::ws_server refusing({.handshake = vemo_test::handshake_mode::reject});
    vemo_test::ws_server silent({.handshake = vemo_test::handshake_mode::silent});
    const struct {
        const char* name;
        std::string url;
        std::size_t attempts;  // failed attempts to wait for
    } cases[] = {
        {"unreachable", nobody.url("/api/ws/l2"), 3},
        {"refused", refusing.url("/api/ws/l2"), 3},
        {"silent", silent.url("/api/ws/l2"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        relay_client_run client(c.url, "ABAT", {}, 50ms, {.connect_timeout = 300ms});
        if (c.url == silent.url("/api/ws/l2")) {
            ASSERT_TRUE(silent.accept());
        }
        // A link is reported up at the subscribe, long before the line that ends the attempt.
        ASSERT_TRUE(logs.wait_for(disconnected, c.attempts));
        EXPECT_TRUE(client.link_reports().empty());
        EXPECT_FALSE(client.link_released());
    }
}

// A relay that takes the upgrade and then resets the link: the subscribe send fails, or, when it
// wins the race with the reset, the first read does. A failed subscribe is its WARN line alone (no
// connected line, no line announcing the next attempt), and the next attempt waits the pause.
TEST(RelayClient, AFailedSubscribeIsOneLineAndThePause) {
    log_capture logs;
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_reset});
    const auto pause = 300ms;
    relay_client_run client(server.url("/api/ws/l2"), "ABAT", {}, pause);

    const auto failed = [](const log_line& l) { return l.message.starts_with("L2 WS subscribe send failed: "); };
    // Failed subscribes with the next attempt's line after them.
    std::vector<log_line> lines;
    ASSERT_TRUE(eventually(
        [&] {
            lines = logs.lines();
            std::size_t followed = 0;
            for (std::size_t k = 0; k + 1 < lines.size(); ++k) followed += failed(lines[k]) ? 1 : 0;
            return followed >= 2;
        },
        30s));
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        if (!failed(lines[k])) continue;
        SCOPED_TRACE(lines[k].raw + lines[k + 1].raw);
        EXPECT_EQ(lines[k].level, "WARN");
        // The next attempt: another failed subscribe, or one that got through.
        EXPECT_TRUE(failed(lines[k + 1]) || lines[k + 1].message == connected_abat);
        const std::int64_t gap = line_time_us(lines[k + 1]) - line_time_us(lines[k]);
        EXPECT_GE((gap + 86'400'000'000) % 86'400'000'000,
                  std::chrono::duration_cast<std::chrono::microseconds>(pause).count());
    }
}

class RelayClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vemo_test::trust_test_ca(); }
};

TEST_F(RelayClientTls, SubscribesOverWss) {
    log_capture logs;
    vemo_test::ws_server server({.tls = true});
    relay_client_run client(server.url("/api/ws/l2"));
    auto peer = accept_subscribed(server);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(logs.wait_for(connected_abat));
    expect_pong(*peer);
}

TEST_F(RelayClientTls, ACertificateForAnotherHostIsAFailedAttempt) {
    log_capture logs;
    vemo_test::ws_server server({.tls = true, .certificate_names = {"relay.invalid"}});
    relay_client_run client(server.url("/api/ws/l2?api_key=k"));
    ASSERT_TRUE(logs.wait_for(disconnected));
    const auto warn = logs.wait_for_prefix("L2 WS connect failed (" + server.url("/api/ws/l2") + "): ");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, "WARN");
    EXPECT_NE(warn->message.find("certificate verify failed"), std::string::npos) << warn->message;
    EXPECT_EQ(logs.count(connected_abat), 0u);
}

}  // namespace
