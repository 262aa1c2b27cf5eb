// The WebSocket connection on its own, against the loopback server: URLs, the handshake on the
// wire, frames both ways, concurrent read and close, limits, and TLS verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fixtures/ws_server.hpp"
#include "support.hpp"
#include "vantrel/async/runtime.hpp"
#include "vantrel/ws_codec.hpp"
#include "vantrel/ws_connection.hpp"

namespace {

using namespace net_test;
using vantrel::ws_connection;
using vantrel::ws_frame;

vantrel::result<ws_connection> connect(net::io_context& io, const std::string& url, vantrel::ws_options options = {}) {
    return va::run_until_complete(io, ws_connection::connect(url, options));
}

ws_read read_one(net::io_context& io, ws_connection& c) {
    return va::run_until_complete(io, read_copy(c));
}

// A read started on `io` and left outstanding: its result once it has one.
std::shared_ptr<std::optional<ws_read>> start_read(net::io_context& io, ws_connection& c) {
    auto pending = std::make_shared<std::optional<ws_read>>();
    net::co_spawn(
        io,
        [](ws_connection& conn, std::shared_ptr<std::optional<ws_read>> out) -> va::task<void> {
            *out = co_await read_copy(conn);
        }(c, pending),
        net::detached);
    return pending;
}

// Runs `t` on `io` for at most `limit`: its result, or nothing when it is still waiting then.
// `once_waiting` is called when `t` has gone as far as it can without waiting for anything.
template <class T>
std::optional<T> finish_within(net::io_context& io, va::task<T> t, std::chrono::milliseconds limit,
                               const std::function<void()>& once_waiting = {}) {
    auto result = std::make_shared<std::optional<T>>();
    net::co_spawn(
        io,
        [](va::task<T> inner, std::shared_ptr<std::optional<T>> out) -> va::task<void> {
            *out = co_await std::move(inner);
        }(std::move(t), result),
        net::detached);
    const auto until = std::chrono::steady_clock::now() + limit;
    io.restart();
    if (once_waiting) {
        io.poll();
        once_waiting();
    }
    while (!*result && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(20));
    return std::move(*result);
}

std::string error_of(const vantrel::result<ws_connection>& r) {
    return r ? std::string() : r.error();
}

// The bytes that have reached our end of a connection to 127.0.0.1:`server_port` and wait there
// unread, as the kernel's table of TCP sockets tells.
std::size_t unread_from(std::uint16_t server_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(server_port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues;
        fields >> slot >> local >> peer >> state >> queues;
        if (peer == remote && state == "01") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// A connection to a loopback server of its own, and the server's side of it: where most tests
// here start. up() tells whether both ends are there; a failure to get them is reported already.
class linked {
public:
    explicit linked(vemo_test::ws_server_options server_options = {}, vantrel::ws_options options = {})
        : server(std::move(server_options)) {
        auto r = connect(io, server.url(), options);
        if (!r.ok()) {
            ADD_FAILURE() << "connect: " << error_of(r);
            return;
        }
        conn_.emplace(std::move(r).value());
        peer_ = server.accept();
        if (!peer_) ADD_FAILURE() << "the server saw no connection";
    }

    bool up() const { return conn_ && peer_; }

    struct parts_t {
        net::io_context& io;
        ws_connection& conn;
        std::shared_ptr<vemo_test::ws_peer>& peer;
    };
    // For `auto [io, c, peer] = l.parts();` once up() holds.
    parts_t parts() { return {io, *conn_, peer_}; }

    vemo_test::ws_server server;
    net::io_context io;

private:
    std::optional<ws_connection> conn_;
    std::shared_ptr<vemo_test::ws_peer> peer_;
};

TEST(WsConnection, RefusesUrlsItCannotConnectTo) {
    struct case_t {
        std::string url;
        std::string error_part;
    };
    const closed_port nobody;
    const std::string port = std::to_string(nobody.port());
    const case_t cases[] = {
        {"http://127.0.0.1:" + port + "/", "scheme"},
        {"127.0.0.1:" + port, "scheme"},
        {"ws:///api/ws/l2", "host"},
        {"ws://127.0.0.1:99999/", "port"},
        {"ws://127.0.0.1:12ab/", "port"},
        {"ws://[::1/", "IPv6"},
        {"ws://user@127.0.0.1:" + port + "/", "user"},
        {"ws://127.0.0.1:" + port + "/", "refused"},
    };
    net::io_context io;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = connect(io, c.url);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(error_of(r).find(c.error_part), std::string::npos) << error_of(r);
    }
}

TEST(WsConnection, SendsTheStandardHandshakeForTheUrl) {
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
        ASSERT_TRUE(r.ok()) << error_of(r);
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

TEST(WsConnection, ReportsARefusedHandshake) {
    vemo_test::ws_server server({.handshake = vemo_test::handshake_mode::reject});
    net::io_context io;
    const auto r = connect(io, server.url("/api/ws/l2"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(error_of(r).find("handshake"), std::string::npos) << error_of(r);
}

TEST(WsConnection, CarriesFramesBothWaysAndAnswersPings) {
    linked l;
    ASSERT_TRUE(l.up());
    auto [io, c, peer] = l.parts();

    EXPECT_TRUE(va::run_until_complete(io, c.send_text("hello")));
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

TEST(WsConnection, ReportsTheEndOfTheStream) {
    linked l;
    ASSERT_TRUE(l.up());
    auto [io, c, peer] = l.parts();
    peer->drop();
    const ws_read end = read_one(io, c);
    EXPECT_FALSE(end.frame);
    EXPECT_TRUE(end.end_of_stream) << end.error;
}

// The LULD feed sends its close frame while a read is outstanding.
TEST(WsConnection, ClosesWhileAReadIsOutstanding) {
    linked l;
    ASSERT_TRUE(l.up());
    auto [io, c, peer] = l.parts();

    const auto pending = start_read(io, c);
    const auto second = va::run_until_complete(io, read_copy(c));
    EXPECT_FALSE(second.frame);
    EXPECT_FALSE(second.error.empty());  // one read at a time

    EXPECT_TRUE(va::run_until_complete(io, c.send_close()));
    ASSERT_TRUE(peer->wait_closed());
    const auto close = peer->close_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 0);  // no status code
    io.restart();
    for (int i = 0; i < 200 && !*pending; ++i) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(*pending);
    EXPECT_FALSE((*pending)->frame);
}

// The closing handshake is over once both close frames have passed, whichever went first; a
// peer that answers with a frame beyond any limit gets an error, not an allocation that fails.
TEST(WsConnection, SendCloseTellsHowTheClosingHandshakeEnded) {
    {
        SCOPED_TRACE("the peer's close crosses ours while a read is outstanding");
        linked l;
        ASSERT_TRUE(l.up());
        auto [io, c, peer] = l.parts();
        const auto pending = start_read(io, c);
        io.restart();
        io.poll();                      // the read waits on the socket
        peer->send_close(1000, "bye");  // the peer then waits for our answer
        ASSERT_TRUE(eventually([&] { return unread_from(l.server.port()) > 0; }));  // in our socket, not yet read
        EXPECT_TRUE(va::run_until_complete(io, c.send_close()));
        for (int i = 0; i < 100 && !*pending; ++i) io.run_one_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(*pending);
    }
    {
        SCOPED_TRACE("an answer that claims 2^62 bytes");
        linked l({.handshake = vemo_test::handshake_mode::accept_then_deaf});
        ASSERT_TRUE(l.up());
        auto [io, c, peer] = l.parts();
        peer->send_raw(std::string("\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10));
        ASSERT_TRUE(peer->flush());
        const vantrel::result<void> closed = va::run_until_complete(io, c.send_close());
        ASSERT_FALSE(closed);
        EXPECT_FALSE(closed.error().empty());
    }
}

TEST(WsConnection, AMessageAboveTheLimitIsAReadError) {
    linked l({}, {.max_message_size = 1000});
    ASSERT_TRUE(l.up());
    auto [io, c, peer] = l.parts();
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
TEST(WsConnection, ACloseWithoutTheEndOfTheConnectionDoesNotStall) {
    linked l({.handshake = vemo_test::handshake_mode::accept_then_deaf},
             {.close_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(l.up());
    auto [io, c, peer] = l.parts();
    peer->send_raw(std::string("\x88\x00", 2));  // a close frame, and the socket stays open
    const ws_read after = read_one(io, c);
    ASSERT_TRUE(after.frame) << after.error;
    EXPECT_EQ(after.frame->type, ws_frame::kind::close);
    ASSERT_TRUE(peer->wait_closed());  // dropped after the close timeout
}

TEST(WsConnection, ASilentLinkIsPingedThenLostAndAQuietLiveOneIsKept) {
    const vantrel::ws_options quick{.idle_timeout = std::chrono::milliseconds(400)};
    {
        SCOPED_TRACE("a peer that never answers");
        linked l({.handshake = vemo_test::handshake_mode::accept_then_deaf}, quick);
        ASSERT_TRUE(l.up());
        auto [io, c, peer] = l.parts();
        const std::optional<ws_read> lost = finish_within(io, read_copy(c), std::chrono::milliseconds(5000));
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
        linked l({}, quick);
        ASSERT_TRUE(l.up());
        auto [io, c, peer] = l.parts();
        const auto pending = start_read(io, c);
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
TEST(WsConnection, HandshakeKeysAndMasksNeverRepeat) {
    {
        vemo_test::ws_server server;
        net::io_context io;
        std::set<std::string> keys;
        constexpr int handshakes = 1000;
        for (int i = 0; i < handshakes; ++i) {
            auto r = connect(io, server.url());
            ASSERT_TRUE(r.ok()) << error_of(r);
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
        linked l({.handshake = vemo_test::handshake_mode::accept_then_deaf});
        ASSERT_TRUE(l.up());
        auto [io, c, peer] = l.parts();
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

// An unmasked server frame.
std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    return vantrel::ws_codec::frame(opcode, payload, fin);
}

// However the peer's bytes are cut into TCP segments, the same messages come out, in order, and
// pings among them are answered.
TEST(WsConnection, ReadsFramesHoweverTheBytesArrive) {
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        expected.push_back(R"({"type":"depth","n":)" + std::to_string(i) + "}");
        stream += server_frame(0x1, expected.back());
    }
    // A message in three fragments with a ping between them, then sizes that need the longer
    // length fields.
    stream += server_frame(0x1, "frag", false) + server_frame(0x9, "mid") + server_frame(0x0, "ment", false) +
              server_frame(0x0, "ed \xC3\xA9", true);
    expected.push_back("fragmented \xC3\xA9");
    expected.push_back(std::string(300, 'm'));
    stream += server_frame(0x1, expected.back());
    expected.push_back(std::string(70000, 'l'));
    stream += server_frame(0x1, expected.back());

    struct case_t {
        const char* name;
        std::size_t piece;  // bytes per write; 0: all at once
    };
    for (const case_t c : {case_t{"all in one write", 0}, case_t{"a byte at a time", 1}, case_t{"odd pieces", 7}}) {
        SCOPED_TRACE(c.name);
        linked l;
        ASSERT_TRUE(l.up());
        auto [io, conn, peer] = l.parts();
        const std::size_t piece = c.piece == 0 ? stream.size() : c.piece;
        // Slow pieces only for the start and the fragments; the rest in one go.
        const std::size_t slow_end = c.piece == 0 ? 0 : std::min(stream.size(), std::size_t{4000});
        for (std::size_t at = 0; at < slow_end; at += piece) {
            peer->send_raw(stream.substr(at, std::min(piece, slow_end - at)));
            peer->flush();
        }
        peer->send_raw(stream.substr(slow_end));
        std::vector<std::string> got;
        va::run_until_complete(io,
                               [](ws_connection& cn, std::vector<std::string>& out, std::size_t n) -> va::task<void> {
                                   while (out.size() < n) {
                                       const ws_read r = co_await read_copy(cn);
                                       if (!r.frame) co_return;
                                       out.push_back(r.frame->data);
                                   }
                               }(conn, got, expected.size()));
        EXPECT_EQ(got, expected);
        const auto pong = peer->next();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->type, vemo_test::received_frame::kind::pong);
        EXPECT_EQ(pong->data, "mid");
    }
}

// Whatever bytes a peer sends, reading ends (a frame stream, an error or the end) and never reads
// out of bounds: valid frames with one random byte changed, cut at random points.
TEST(WsConnection, SurvivesDamagedFrames) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string bytes;
        for (int i = 0; i < 20; ++i) {
            const std::uint8_t ops[] = {0x1, 0x2, 0x9, 0xA, 0x0};
            const std::size_t size = rng() % 3 == 0 ? 126 + rng() % 70000 : rng() % 126;
            bytes +=
                server_frame(ops[rng() % 5], std::string(size, static_cast<char>('a' + rng() % 26)), rng() % 4 != 0);
        }
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
        bytes.resize(rng() % (bytes.size() + 1));
        linked l({}, {.max_message_size = 100000});
        ASSERT_TRUE(l.up());
        auto [io, conn, peer] = l.parts();
        peer->send_raw(bytes);
        peer->flush();
        peer->drop();
        const bool ended = va::run_until_complete(io, [](ws_connection& c) -> va::task<bool> {
            for (int reads = 0; reads < 100; ++reads) {
                const ws_read r = co_await read_copy(c);
                if (!r.frame || r.frame->type == ws_frame::kind::close) co_return true;
            }
            co_return false;
        }(conn));
        EXPECT_TRUE(ended);
    }
}

// A peer that breaks the protocol and is gone by then: the pongs owed to its pings fail, and so
// would our close frame. The read ends with the protocol error at once, not at the close limit.
TEST(WsConnection, AProtocolErrorAfterThePeerHasGoneEndsTheReadAtOnce) {
    linked l({}, {.close_timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(l.up());
    auto [io, conn, peer] = l.parts();
    std::string bytes;
    for (int i = 0; i < 10; ++i) bytes += server_frame(0x9, "beat");
    bytes += std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p');  // a ping of 128 bytes
    peer->send_raw(bytes);
    peer->flush();
    peer->drop();
    const std::optional<ws_read> read = finish_within(io, read_copy(conn), std::chrono::seconds(20));
    ASSERT_TRUE(read) << "the read waited for the close limit";
    EXPECT_FALSE(read->frame);
    EXPECT_EQ(read->error, "The WebSocket control frame size was invalid");
}

// A peer on a bare socket that answers the upgrade request with `answer(key)`, written at once,
// and then hands the socket to `then`: by default it holds the connection until the client ends it.
class upgrade_peer {
public:
    using after_answer = std::function<void(net::ip::tcp::socket&)>;

    explicit upgrade_peer(std::function<std::string(const std::string& key)> answer, after_answer then = hold)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}), thread_([this, answer, then] {
              net::ip::tcp::socket s(io_);
              boost::system::error_code ec;
              acceptor_.accept(s, ec);
              std::string request;
              char buf[4096];
              while (!ec && request.find("\r\n\r\n") == std::string::npos) {
                  request.append(buf, s.read_some(net::buffer(buf), ec));
              }
              if (ec) return;
              const std::string field = "Sec-WebSocket-Key: ";
              const std::size_t at = request.find(field) + field.size();
              net::write(s, net::buffer(answer(request.substr(at, request.find('\r', at) - at))), ec);
              if (!ec) then(s);
          }) {}
    ~upgrade_peer() { thread_.join(); }

    static void hold(net::ip::tcp::socket& s) {
        char buf[4096];
        boost::system::error_code ec;
        while (!ec) s.read_some(net::buffer(buf), ec);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// The answer to the upgrade is checked field by field; a frame sent right behind a good answer, in
// the same segment, is the first thing read. We ask for no extension and no subprotocol, so an
// answer that names either fails, whatever it names: a compressing server would otherwise fail
// later on every frame, with an error that points at the framing.
TEST(WsConnection, ChecksTheAnswerToTheUpgrade) {
    struct case_t {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        const char* error;  // the whole error text; nullptr: the connection opens
    };
    const auto head = [](const std::string& status, const std::string& accept, const std::string& extra = {}) {
        return status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n" +
               extra + "\r\n";
    };
    const auto good_with = [&](const std::string& extra) {
        return [=](const std::string& k) {
            return head("HTTP/1.1 101 Switching Protocols", vemo_test::accept_key_for(k), extra);
        };
    };
    const auto declined = [](const std::string& status) {
        return [=](const std::string&) { return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n"; };
    };
    const char* const twice = "WebSocket handshake: Sec-WebSocket-Accept appears more than once";
    // A long field is shown as far as a log line needs it.
    const std::string long_name = "x-" + std::string(300, 'a');
    const std::string long_shown =
        "WebSocket handshake: Sec-WebSocket-Protocol names a subprotocol that was "
        "not asked for (" +
        long_name.substr(0, 100) + "...)";
    // A control byte is refused by the HTTP reader itself; in a field we never asked for, the
    // answer is refused for naming it, like any other value.
    const std::string control_subprotocol = "a\x01b";
    const std::string control_shown =
        "WebSocket handshake: Sec-WebSocket-Protocol names a subprotocol that was not asked for (a\x01b)";
    const std::string control_extension_shown =
        "WebSocket handshake: Sec-WebSocket-Extensions names an extension that was not asked for (\x7f)";
    // An answer whose header outgrows the HTTP reader's 8 KiB, in fields of a size that fit one by one.
    std::string padding;
    for (int i = 0; i < 14; ++i) padding += "X-Pad-" + std::to_string(i) + ": " + std::string(700, 'p') + "\r\n";
    const case_t cases[] = {
        {"good, with a frame behind it",
         [&](const std::string& k) {
             return head("HTTP/1.1 101 Switching Protocols", vemo_test::accept_key_for(k)) + server_frame(0x1, "first");
         },
         nullptr},
        {"tokens in other cases and lists",
         [&](const std::string& k) {
             return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n"
                    "sec-websocket-accept: " +
                    vemo_test::accept_key_for(k) + "\r\n\r\n" + server_frame(0x1, "first");
         },
         nullptr},
        {"wrong accept key",
         [&](const std::string&) { return head("HTTP/1.1 101 OK", vemo_test::accept_key_for("other")); },
         "The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
        {"no accept key",
         [&](const std::string&) {
             return std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
         },
         "The WebSocket handshake Sec-WebSocket-Accept field is missing"},
        {"the right accept key, then a wrong one",
         [&](const std::string& k) {
             return good_with("Sec-WebSocket-Accept: " + vemo_test::accept_key_for("other") + "\r\n")(k);
         },
         twice},
        {"a wrong accept key, then the right one",
         [&](const std::string& k) {
             return head("HTTP/1.1 101 OK", vemo_test::accept_key_for("other"),
                         "Sec-WebSocket-Accept: " + vemo_test::accept_key_for(k) + "\r\n");
         },
         twice},
        {"the right accept key twice",
         [&](const std::string& k) {
             return good_with("Sec-WebSocket-Accept: " + vemo_test::accept_key_for(k) + "\r\n")(k);
         },
         twice},
        {"an extension", good_with("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         "WebSocket handshake: Sec-WebSocket-Extensions names an extension that was not asked for "
         "(permessage-deflate)"},
        {"an empty extension field", good_with("Sec-WebSocket-Extensions:\r\n"),
         "WebSocket handshake: Sec-WebSocket-Extensions names an extension that was not asked for"},
        {"a subprotocol", good_with("Sec-WebSocket-Protocol: chat\r\n"),
         "WebSocket handshake: Sec-WebSocket-Protocol names a subprotocol that was not asked for (chat)"},
        {"a long subprotocol", good_with("Sec-WebSocket-Protocol: " + long_name + "\r\n"), long_shown.c_str()},
        {"a subprotocol with a control byte", good_with("sec-websocket-protocol: " + control_subprotocol + "\r\n"),
         control_shown.c_str()},
        {"an extension that is a control byte", good_with("Sec-WebSocket-Extensions:\x7f\r\n"),
         control_extension_shown.c_str()},
        {"a control byte in another field", good_with("X-Note: a\x01b\r\n"), "WebSocket handshake: bad value"},
        {"not 101",
         [&](const std::string& k) {
             return head("HTTP/1.1 200 OK", vemo_test::accept_key_for(k), "Content-Length: 0\r\n");
         },
         "The WebSocket handshake was declined by the remote peer (HTTP 200)"},
        {"a refused key", declined("401 Unauthorized"),
         "The WebSocket handshake was declined by the remote peer (HTTP 401)"},
        {"a wrong path", declined("404 Not Found"),
         "The WebSocket handshake was declined by the remote peer (HTTP 404)"},
        {"HTTP/1.0", [&](const std::string& k) { return head("HTTP/1.0 101 OK", vemo_test::accept_key_for(k)); },
         "The WebSocket handshake was not HTTP/1.1"},
        {"no upgrade to websocket",
         [&](const std::string& k) {
             return "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    vemo_test::accept_key_for(k) + "\r\n\r\n";
         },
         "The WebSocket handshake Upgrade field is missing the websocket token"},
        {"a header beyond the limit", good_with(padding), "WebSocket handshake: header limit exceeded"},
        {"not an HTTP answer", [](const std::string&) { return std::string("\x81\x05hello\r\n\r\n"); },
         "WebSocket handshake: bad version"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        upgrade_peer peer(c.answer);
        net::io_context io;
        auto r = connect(io, peer.url());
        if (c.error != nullptr) {
            EXPECT_EQ(error_of(r), c.error);  // "" when it opened
            continue;
        }
        ASSERT_TRUE(r.ok()) << error_of(r);
        ws_connection conn = std::move(r).value();
        const ws_read first = read_one(io, conn);
        ASSERT_TRUE(first.frame) << first.error;
        EXPECT_EQ(first.frame->data, "first");
    }
}

// Once our close frame is on its way nothing follows it, not even the pong of a ping that was
// read before it. The peer floods pings and reads nothing, so the read loop is held inside a pong
// write (the write lock taken) with more pings buffered behind it; the close queues behind that
// pong. Only then does the peer read what came, and answer the close.
TEST(WsConnection, NothingFollowsOurCloseFrame) {
    const std::string ping = server_frame(0x9, std::string(125, 'p'));
    // The pongs must outgrow the client's send buffer (up to 4 MiB here) and our receive buffer
    // together, with room to spare: 64k pings are 8 MiB, and their pongs a little more.
    constexpr std::size_t pings = 64 * 1024;
    std::atomic<bool> stalled = false;  // the client stopped taking pings
    std::atomic<bool> go = false;       // the client's close is queued: the peer may read
    std::size_t pings_sent = 0;         // whole ones
    std::vector<wire_frame> frames;     // what the client sent after the upgrade
    {
        upgrade_peer peer(
            [](const std::string& k) {
                return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       vemo_test::accept_key_for(k) + "\r\n\r\n";
            },
            [&](net::ip::tcp::socket& s) {
                std::string flood;
                flood.reserve(ping.size() * pings);
                for (std::size_t i = 0; i < pings; ++i) flood += ping;
                // Writes that never block, so that the peer can tell when the client stops taking
                // pings and giving pongs: neither moves for half a second.
                boost::system::error_code ec;
                s.non_blocking(true);
                std::size_t sent = 0;
                std::size_t waiting = 0;
                auto last_move = std::chrono::steady_clock::now();
                while (!stalled) {
                    const std::size_t n = sent < flood.size()
                                              ? s.write_some(net::buffer(flood.data() + sent, flood.size() - sent), ec)
                                              : 0;
                    if (ec && ec != net::error::would_block) return;
                    sent += n;
                    const std::size_t now_waiting = s.available(ec);
                    if (ec) return;
                    if (n != 0 || now_waiting != waiting) {
                        waiting = now_waiting;
                        last_move = std::chrono::steady_clock::now();
                    } else if (std::chrono::steady_clock::now() - last_move > std::chrono::milliseconds(500)) {
                        stalled = true;
                    } else {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                eventually([&] { return go.load(); });
                s.non_blocking(false);

                std::string received;
                std::size_t parsed = 0;
                bool close_seen = false;
                char buf[64 * 1024];
                const auto take = [&] {
                    received.append(buf, s.read_some(net::buffer(buf), ec));
                    std::size_t used = 0;
                    for (wire_frame& f : client_frames(std::string_view(received).substr(parsed), &used)) {
                        close_seen = close_seen || f.opcode == 0x8;
                        frames.push_back(std::move(f));
                    }
                    parsed += used;
                };
                while (!ec && !close_seen) take();
                if (ec) return;
                // The ping cut short by the last write, then the answer to the close.
                const std::size_t rest = (ping.size() - sent % ping.size()) % ping.size();
                pings_sent = (sent + rest) / ping.size();
                net::write(s, net::buffer(flood.substr(sent, rest) + std::string("\x88\x02\x03\xe8", 4)), ec);
                while (!ec) take();
            });
        net::io_context io;
        auto r = connect(io, peer.url());
        ASSERT_TRUE(r.ok()) << error_of(r);
        ws_connection c = std::move(r).value();
        const auto pending = start_read(io, c);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        io.restart();
        while (!stalled && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(stalled) << "the client never stopped taking pings";

        // The close frame queues behind the pong; only then does the peer read.
        const auto closed = finish_within(io, c.send_close(), std::chrono::seconds(10), [&] { go = true; });
        ASSERT_TRUE(closed);
        EXPECT_TRUE(*closed) << closed->error();
        for (int i = 0; i < 100 && !*pending; ++i) io.run_one_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(*pending);
        EXPECT_FALSE((*pending)->frame);
    }
    ASSERT_FALSE(frames.empty());
    const auto close = std::find_if(frames.begin(), frames.end(), [](const wire_frame& f) { return f.opcode == 0x8; });
    ASSERT_NE(close, frames.end());
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const wire_frame& f) { return f.opcode == 0x8; }), 1);
    EXPECT_EQ(std::distance(close, frames.end()), 1)
        << "the first frame after the close has opcode " << int{(close + 1)->opcode};
    // Without pings left unanswered when the client closed, there was nothing to hold back.
    EXPECT_LT(static_cast<std::size_t>(close - frames.begin()), pings_sent) << "the pings did not fill the buffers";
}

TEST(WsConnection, ConnectsOverIpv6Loopback) {
    std::unique_ptr<vemo_test::ws_server> server;
    try {
        server = std::make_unique<vemo_test::ws_server>(vemo_test::ws_server_options{.bind_address = "::1"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    net::io_context io;
    auto r = connect(io, server->url("/v6"));
    ASSERT_TRUE(r.ok()) << error_of(r);
    auto peer = server->accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/v6");
    EXPECT_NE(peer->request().find("Host: [::1]:"), std::string::npos);
}

class WsConnectionTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vemo_test::trust_test_ca(); }
};

TEST_F(WsConnectionTls, VerifiesTheCertificateAndTheHostName) {
    vemo_test::ws_server server({.tls = true});
    net::io_context io;
    // localhost may resolve to ::1 first, where nothing listens: the next address is tried.
    auto r = connect(io, "wss://localhost:" + std::to_string(server.port()) + "/api/ws/l2");
    ASSERT_TRUE(r.ok()) << error_of(r);
    ws_connection c = std::move(r).value();
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/api/ws/l2");
    EXPECT_TRUE(va::run_until_complete(io, c.send_text("over tls")));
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
TEST_F(WsConnectionTls, APeerThatNeverAnswersTheUpgradeFailsAtTheTimeLimit) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        vemo_test::ws_server server({.tls = tls, .handshake = vemo_test::handshake_mode::silent});
        net::io_context io;
        const auto r = finish_within(
            io, ws_connection::connect(server.url("/api/ws/l2"), {.connect_timeout = std::chrono::milliseconds(300)}),
            std::chrono::milliseconds(5000));
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(error_of(*r), "WebSocket handshake: timed out after 300 ms");
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        EXPECT_TRUE(peer->wait_closed());
    }
}

TEST_F(WsConnectionTls, RefusesACertificateForAnotherName) {
    vemo_test::ws_server server({.tls = true, .certificate_names = {"relay.invalid"}});
    net::io_context io;
    const auto r = connect(io, server.url("/api/ws/l2"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(error_of(r).find("certificate verify failed"), std::string::npos) << error_of(r);
}

}  // namespace
