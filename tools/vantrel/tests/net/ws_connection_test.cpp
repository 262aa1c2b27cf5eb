// The WebSocket connection on its own, against the loopback server: URLs, the handshake on the
// wire, frames both ways, concurrent read and close, limits, and TLS verification.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/ws_server.hpp"
#include "support.hpp"
#include "vantrel/async/runtime.hpp"
#include "vantrel/ws_connection.hpp"

namespace {

using namespace net_test;
using vantrel::ws_connection;
using vantrel::ws_frame;
using vantrel::ws_read;

std::variant<ws_connection, std::string> connect(net::io_context& io, const std::string& url,
                                                 vantrel::ws_options options = {}) {
    return va::run_until_complete(io, ws_connection::connect(url, options));
}

ws_read read_one(net::io_context& io, ws_connection& c) { return va::run_until_complete(io, c.read()); }

// Runs `t` on `io` for at most `limit`: its result, or nothing when it is still waiting then.
template <class T>
std::optional<T> finish_within(net::io_context& io, va::task<T> t, std::chrono::milliseconds limit) {
    auto result = std::make_shared<std::optional<T>>();
    net::co_spawn(io, [](va::task<T> inner, std::shared_ptr<std::optional<T>> out) -> va::task<void> {
        *out = co_await std::move(inner);
    }(std::move(t), result), net::detached);
    const auto until = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!*result && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(20));
    return std::move(*result);
}

std::string error_of(const std::variant<ws_connection, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string();
}

TEST(ws_connection, refuses_urls_it_cannot_connect_to) {
    struct case_t {
        std::string url;
        std::string error_part;
    };
    const std::string free_port = std::to_string(closed_port());
    const case_t cases[] = {
        {"http://127.0.0.1:" + free_port + "/", "scheme"},
        {"127.0.0.1:" + free_port, "scheme"},
        {"ws:///api/ws/l2", "host"},
        {"ws://127.0.0.1:99999/", "port"},
        {"ws://127.0.0.1:12ab/", "port"},
        {"ws://[::1/", "IPv6"},
        {"ws://user@127.0.0.1:" + free_port + "/", "user"},
        {"ws://127.0.0.1:" + free_port + "/", "refused"},
    };
    net::io_context io;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = connect(io, c.url);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_NE(error_of(r).find(c.error_part), std::string::npos) << error_of(r);
    }
}

TEST(ws_connection, sends_the_standard_handshake_for_the_url) {
    struct case_t {
        std::string suffix;  // after ws://127.0.0.1:<port>
        std::string target;
    };
    const case_t cases[] = {
        {"/api/ws/l2?api_key=k%20y&x=1", "/api/ws/l2?api_key=k%20y&x=1"},
        {"", "/"},
        {"?api_key=k", "/?api_key=k"},
        {"/path#fragment", "/path"},
    };
    vemo_test::ws_server server;
    net::io_context io;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.suffix);
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + c.suffix;
        auto r = connect(io, url);
        ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->target(), c.target);

        // Only the fields of the opening handshake itself: no User-Agent, subprotocol or extension.
        std::istringstream head(peer->request());
        std::string line;
        std::getline(head, line);
        EXPECT_EQ(line.rfind("GET " + c.target + " HTTP/1.1", 0), 0u) << line;
        std::set<std::string> names;
        while (std::getline(head, line) && line != "\r" && !line.empty()) {
            std::string name = line.substr(0, line.find(':'));
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            names.insert(name);
        }
        EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                                "sec-websocket-version"}));
        EXPECT_NE(peer->request().find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    }
}

TEST(ws_connection, reports_a_refused_handshake) {
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::reject});
    net::io_context io;
    const auto r = connect(io, server.url("/api/ws/l2"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_NE(error_of(r).find("handshake"), std::string::npos) << error_of(r);
}

TEST(ws_connection, carries_frames_both_ways_and_answers_pings) {
    vemo_test::ws_server server;
    net::io_context io;
    auto r = connect(io, server.url());
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    ws_connection c = std::get<ws_connection>(std::move(r));
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    EXPECT_EQ(va::run_until_complete(io, c.send_text("hello")), std::nullopt);
    EXPECT_EQ(peer->next_text(), "hello");

    peer->send_ping("beat");
    peer->send_binary(std::string("\x00\x01", 2));
    peer->send_text("after");
    const ws_read binary = read_one(io, c);
    ASSERT_TRUE(binary.frame);
    EXPECT_EQ(binary.frame->type, ws_frame::kind::binary);
    EXPECT_EQ(binary.frame->data, std::string("\x00\x01", 2));
    const ws_read text = read_one(io, c);
    ASSERT_TRUE(text.frame);
    EXPECT_EQ(text.frame->type, ws_frame::kind::text);
    EXPECT_EQ(text.frame->data, "after");
    const auto pong = peer->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, vemo_test::received_frame::kind::pong);
    EXPECT_EQ(pong->data, "beat");

    peer->send_close(1000, "bye");
    const ws_read close = read_one(io, c);
    ASSERT_TRUE(close.frame);
    EXPECT_EQ(close.frame->type, ws_frame::kind::close);
    EXPECT_EQ(close.frame->data, "bye");
}

TEST(ws_connection, reports_the_end_of_the_stream) {
    vemo_test::ws_server server;
    net::io_context io;
    auto r = connect(io, server.url());
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    ws_connection c = std::get<ws_connection>(std::move(r));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->drop();
    const ws_read end = read_one(io, c);
    EXPECT_FALSE(end.frame);
    EXPECT_TRUE(end.end_of_stream) << end.error;
}

// The LULD feed sends its close frame while a read is outstanding.
TEST(ws_connection, closes_while_a_read_is_outstanding) {
    vemo_test::ws_server server;
    net::io_context io;
    auto r = connect(io, server.url());
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    ws_connection c = std::get<ws_connection>(std::move(r));
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    std::optional<ws_read> pending;
    net::co_spawn(io, [&]() -> va::task<void> { pending = co_await c.read(); }, net::detached);
    const auto second = va::run_until_complete(io, c.read());
    EXPECT_FALSE(second.frame);
    EXPECT_FALSE(second.error.empty());  // one read at a time

    EXPECT_EQ(va::run_until_complete(io, c.send_close()), std::nullopt);
    ASSERT_TRUE(peer->wait_closed());
    const auto close = peer->close_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 0);  // no status code
    io.restart();
    for (int i = 0; i < 200 && !pending; ++i) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->frame);
}

TEST(ws_connection, a_message_above_the_limit_is_a_read_error) {
    vemo_test::ws_server server;
    net::io_context io;
    auto r = connect(io, server.url(), {.max_message_size = 1000});
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    ws_connection c = std::get<ws_connection>(std::move(r));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->send_text(std::string(1000, 'a'));
    peer->send_text(std::string(1001, 'b'));
    const ws_read fits = read_one(io, c);
    ASSERT_TRUE(fits.frame);
    EXPECT_EQ(fits.frame->data.size(), 1000u);
    const ws_read too_big = read_one(io, c);
    EXPECT_FALSE(too_big.frame);
    EXPECT_EQ(too_big.error, "message larger than the 1000 bytes limit");
    ASSERT_TRUE(peer->wait_closed());
    const auto close = peer->close_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 1009);
}

// A peer that sends its close frame and then keeps the socket open cannot hold the read for ever.
TEST(ws_connection, a_close_without_the_end_of_the_connection_does_not_stall) {
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_deaf});
    net::io_context io;
    auto r = connect(io, server.url(), {.close_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    ws_connection c = std::get<ws_connection>(std::move(r));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->send_raw(std::string("\x88\x00", 2));  // a close frame, and the socket stays open
    const ws_read after = read_one(io, c);
    ASSERT_TRUE(after.frame) << after.error;
    EXPECT_EQ(after.frame->type, ws_frame::kind::close);
    ASSERT_TRUE(peer->wait_closed());  // dropped after the close timeout
}

TEST(ws_connection, a_silent_link_is_pinged_then_lost_and_a_quiet_live_one_is_kept) {
    const vantrel::ws_options quick{.idle_timeout = std::chrono::milliseconds(400)};
    {
        SCOPED_TRACE("a peer that never answers");
        vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_deaf});
        net::io_context io;
        auto r = connect(io, server.url(), quick);
        ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
        ws_connection c = std::get<ws_connection>(std::move(r));
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        const std::optional<ws_read> lost = finish_within(io, c.read(), std::chrono::milliseconds(5000));
        ASSERT_TRUE(lost);
        EXPECT_FALSE(lost->frame);
        EXPECT_EQ(lost->error, "nothing received for 400 ms");
        ASSERT_TRUE(peer->wait_closed());
        const auto frames = client_frames(peer->raw_received());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().opcode, 0x9);  // the ping that went unanswered
    }
    {
        SCOPED_TRACE("a peer that answers pings but sends nothing");
        vemo_test::ws_server server;
        net::io_context io;
        auto r = connect(io, server.url(), quick);
        ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
        ws_connection c = std::get<ws_connection>(std::move(r));
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        auto pending = std::make_shared<std::optional<ws_read>>();
        net::co_spawn(io, [](ws_connection& conn, std::shared_ptr<std::optional<ws_read>> out) -> va::task<void> {
            *out = co_await conn.read();
        }(c, pending), net::detached);
        const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        io.restart();
        while (std::chrono::steady_clock::now() < quiet_until) io.run_one_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(*pending);  // still waiting, several idle limits later
        peer->send_text("at last");
        for (int i = 0; i < 250 && !*pending; ++i) io.run_one_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(*pending);
        ASSERT_TRUE((*pending)->frame) << (*pending)->error;
        EXPECT_EQ((*pending)->frame->data, "at last");
    }
}

// Masking keys and handshake keys must never come round again.
TEST(ws_connection, handshake_keys_and_masks_never_repeat) {
    {
        vemo_test::ws_server server;
        net::io_context io;
        std::set<std::string> keys;
        constexpr int handshakes = 1000;
        for (int i = 0; i < handshakes; ++i) {
            auto r = connect(io, server.url());
            ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
            auto peer = server.accept();
            ASSERT_TRUE(peer);
            const std::string request = peer->request();
            const std::size_t at = request.find("Sec-WebSocket-Key: ");
            ASSERT_NE(at, std::string::npos) << request;
            keys.insert(request.substr(at, request.find('\r', at) - at));
        }
        EXPECT_EQ(keys.size(), static_cast<std::size_t>(handshakes));
    }
    {
        vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::accept_then_deaf});
        net::io_context io;
        auto r = connect(io, server.url());
        ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
        ws_connection c = std::get<ws_connection>(std::move(r));
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        constexpr std::size_t sent = 10000;
        va::run_until_complete(io, [](ws_connection& conn) -> va::task<void> {
            for (std::size_t i = 0; i < sent; ++i) co_await conn.send_text("m");
        }(c));
        std::vector<wire_frame> frames;
        ASSERT_TRUE(eventually([&] {
            frames = client_frames(peer->raw_received());
            return frames.size() >= sent;
        }));
        std::set<std::uint32_t> masks;
        for (const wire_frame& f : frames) {
            EXPECT_EQ(f.payload, "m");
            masks.insert(f.mask);
        }
        EXPECT_EQ(masks.size(), sent);
    }
}

TEST(ws_connection, connects_over_ipv6_loopback) {
    std::unique_ptr<vemo_test::ws_server> server;
    try {
        server = std::make_unique<vemo_test::ws_server>(vemo_test::ws_server_options{.bind_address = "::1"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    net::io_context io;
    auto r = connect(io, server->url("/v6"));
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    auto peer = server->accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/v6");
    EXPECT_NE(peer->request().find("Host: [::1]:"), std::string::npos);
}

class ws_connection_tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vemo_test::trust_test_ca(); }
};

TEST_F(ws_connection_tls, verifies_the_certificate_and_the_host_name) {
    vemo_test::ws_server server({.tls = true});
    net::io_context io;
    // localhost may resolve to ::1 first, where nothing listens: the next address is tried.
    auto r = connect(io, "wss://localhost:" + std::to_string(server.port()) + "/api/ws/l2");
    ASSERT_TRUE(std::holds_alternative<ws_connection>(r)) << error_of(r);
    ws_connection c = std::get<ws_connection>(std::move(r));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/api/ws/l2");
    EXPECT_EQ(va::run_until_complete(io, c.send_text("over tls")), std::nullopt);
    EXPECT_EQ(peer->next_text(), "over tls");
    peer->send_ping("tls beat");
    peer->send_text("reply");
    const ws_read reply = read_one(io, c);
    ASSERT_TRUE(reply.frame);
    EXPECT_EQ(reply.frame->data, "reply");
    const auto pong = peer->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, "tls beat");
}

// Connecting, TLS and the upgrade share one time limit: a peer that never answers the upgrade
// ends the attempt with a timeout, and the socket is closed.
TEST_F(ws_connection_tls, a_peer_that_never_answers_the_upgrade_fails_at_the_time_limit) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        vemo_test::ws_server server({.tls = tls, .handshake = vemo_test::handshake_mode::silent});
        net::io_context io;
        const auto r = finish_within(io, ws_connection::connect(server.url("/api/ws/l2"),
                                                                {.connect_timeout = std::chrono::milliseconds(300)}),
                                     std::chrono::milliseconds(5000));
        ASSERT_TRUE(r);
        ASSERT_TRUE(std::holds_alternative<std::string>(*r));
        EXPECT_EQ(error_of(*r), "WebSocket handshake: timed out after 300 ms");
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        EXPECT_TRUE(peer->wait_closed());
    }
}

TEST_F(ws_connection_tls, refuses_a_certificate_for_another_name) {
    vemo_test::ws_server server({.tls = true, .certificate_names = {"relay.invalid"}});
    net::io_context io;
    const auto r = connect(io, server.url("/api/ws/l2"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_NE(error_of(r).find("certificate verify failed"), std::string::npos) << error_of(r);
}

}  // namespace
