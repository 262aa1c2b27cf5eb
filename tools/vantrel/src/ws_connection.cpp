#include "vantrel/ws_connection.hpp"

#include "vantrel/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

struct ws_url {
    bool tls = false;
    std::string host;         // without brackets: what is resolved, verified and sent by SNI
    std::string port;         // digits
    std::string host_header;  // the Host field: brackets for IPv6, the port when not the default
    std::string target;       // path and query, verbatim
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::variant<ws_url, std::string> parse_ws_url(std::string_view url) {
    if (auto refusal = url_refusal(url)) return std::move(*refusal);
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string("invalid URL: no scheme");
    }
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ws_url out;
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return "unsupported URL scheme: " + scheme;
    }

    std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    if (authority.find('@') != std::string_view::npos) {
        return std::string("invalid URL: user information is not supported");
    }
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    bool ipv6 = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::string("invalid URL: unclosed IPv6 address");
        }
        host = authority.substr(1, close - 1);
        ipv6 = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::string("invalid URL: bad authority");
            }
            has_port = true;
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return std::string("invalid URL: no host");
    }
    const std::string_view default_port = out.tls ? "443" : "80";
    if (has_port && !port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (!all_digits(port) || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            return "invalid URL: bad port " + std::string(port);
        }
    } else {
        port = default_port;
    }

    out.host = std::string(host);
    out.port = std::to_string(std::stoul(std::string(port)));
    out.host_header = ipv6 ? "[" + out.host + "]" : out.host;
    if (out.port != default_port) {
        out.host_header += ":" + out.port;
    }
    // A fragment never goes on the wire.
    tail = tail.substr(0, tail.find('#'));
    out.target = (tail.empty() || tail.front() != '/') ? "/" + std::string(tail) : std::string(tail);
    return out;
}

// "10 s", "250 ms": durations as the error texts show them.
std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// "16 MiB", "1000 bytes".
std::string size_text(std::size_t n) {
    constexpr std::size_t mib = 1024 * 1024;
    return n % mib == 0 && n != 0 ? std::to_string(n / mib) + " MiB" : std::to_string(n) + " bytes";
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// The stream type is chosen at connect time; the operations are the same for both.
struct ws_connection::impl : std::enable_shared_from_this<ws_connection::impl> {
    virtual ~impl() = default;
    virtual async::task<ws_read_view> read_view() = 0;
    virtual async::task<std::optional<std::string>> send_text(std::string text) = 0;
    virtual async::task<std::optional<std::string>> send_close() = 0;
    virtual void drop() noexcept = 0;
};

namespace {

using plain_stream = websocket::stream<beast::tcp_stream>;
using tls_stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
struct stream_impl final : ws_connection::impl {
    template <class... A>
    stream_impl(ws_options opt, std::unique_ptr<ssl::context> tls, A&&... args)
        : options(opt), tls_context(std::move(tls)), ws(std::forward<A>(args)...), close_timer(ws.get_executor()) {
        ws.read_message_max(options.max_message_size);
    }

    ws_options options;
    std::unique_ptr<ssl::context> tls_context;  // outlives the stream that refers to it
    Stream ws;
    net::steady_timer close_timer;
    beast::flat_buffer buffer;
    std::string error_text;
    bool close_received = false;
    bool reading = false;
    bool writing = false;

    ws_read_view fail(std::string text) {
        error_text = std::move(text);
        return {ws_read_view::outcome::error, ws_frame::kind::text, error_text};
    }

    async::task<ws_read_view> read_view() override {
        if (reading) {
            co_return fail("a read is already in progress");
        }
        reading = true;
        buffer.consume(buffer.size());
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        reading = false;
        if (ec) {
            close_timer.cancel();
            co_await async::detail::throw_if_cancelled();
        }
        // A close frame that arrived counts as such, also when the peer then failed to end the
        // connection and the socket had to be dropped.
        if (ec == websocket::error::closed || (ec && close_received)) {
            error_text = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            co_return ws_read_view{ws_read_view::outcome::frame, ws_frame::kind::close, error_text};
        }
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
            co_return ws_read_view{ws_read_view::outcome::end_of_stream, ws_frame::kind::text, {}};
        }
        if (ec == beast::error::timeout) {
            co_return fail("nothing received for " + duration_text(options.idle_timeout));
        }
        if (ec == websocket::error::message_too_big) {
            co_return fail("message larger than the " + size_text(options.max_message_size) + " limit");
        }
        if (ec) {
            co_return fail(ec.message());
        }
        const auto data = buffer.cdata();
        co_return ws_read_view{ws_read_view::outcome::frame,
                               ws.got_text() ? ws_frame::kind::text : ws_frame::kind::binary,
                               std::string_view(static_cast<const char*>(data.data()), data.size())};
    }

    async::task<std::optional<std::string>> send_text(std::string text) override {
        if (writing) {
            co_return std::string("a send is already in progress");
        }
        writing = true;
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(net::buffer(text), use_tuple);
        writing = false;
        if (ec) {
            co_await async::detail::throw_if_cancelled();
            co_return ec.message();
        }
        co_return std::nullopt;
    }

    async::task<std::optional<std::string>> send_close() override {
        if (writing) {
            co_return std::string("a send is already in progress");
        }
        writing = true;
        auto [ec] = co_await ws.async_close(websocket::close_reason{}, use_tuple);
        writing = false;
        if (ec) {
            co_await async::detail::throw_if_cancelled();
            co_return ec.message();
        }
        co_return std::nullopt;
    }

    void drop() noexcept override {
        beast::get_lowest_layer(ws).close();
    }

    // After the opening handshake. The library's own timer watches the open connection: a ping
    // after half the idle limit without a frame, the connection lost at the full limit (the read
    // fails with beast::error::timeout). The same timer limits our own closing handshake.
    void set_open_timeouts() {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = options.close_timeout;  // our own close
        t.idle_timeout = options.idle_timeout;
        t.keep_alive_pings = true;
        ws.set_option(t);
        // The peer's close: the library echoes it and then waits for the peer to end the TCP
        // connection, with no limit of its own. Nothing more is to be read after a close frame,
        // so the receiving side is shut down here, before the echo: the wait then ends as soon as
        // the echo is written, and a peer that keeps its socket open costs no time. The timer
        // drops the socket if even the echo cannot be written.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                close_received = true;
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_receive, ignored);
                close_timer.expires_after(options.close_timeout);
                close_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
                    if (auto self = weak.lock(); self && !ec) {
                        self->drop();
                    }
                });
            }
        });
    }
};

}  // namespace

ws_connection::ws_connection(std::shared_ptr<impl> impl) : impl_(std::move(impl)) {}
ws_connection::ws_connection(ws_connection&&) noexcept = default;

ws_connection& ws_connection::operator=(ws_connection&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->drop();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ws_connection::~ws_connection() {
    if (impl_) {
        impl_->drop();
    }
}

async::task<std::variant<ws_connection, std::string>> ws_connection::connect(std::string url,
                                                                             ws_options options) {
    auto parsed = parse_ws_url(url);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        co_return std::move(*error);
    }
    const ws_url u = std::get<ws_url>(std::move(parsed));
    auto ex = co_await net::this_coro::executor;

    // One deadline for the whole attempt. Each step that misses it fails with its own name.
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    const std::string timed_out = "timed out after " + duration_text(options.connect_timeout);
    const auto failed = [&](const char* step, const boost::system::error_code& ec) {
        return std::string(step) + ": " + (ec == beast::error::timeout ? timed_out : ec.message());
    };

    // The resolver has no deadline of its own: a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    net::steady_timer resolve_limit(ex, deadline);
    resolve_limit.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const boost::system::error_code& ec) {
        if (auto r = weak.lock(); r && !ec) {
            r->cancel();
        }
    });
    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(u.host, u.port, use_tuple);
    resolve_limit.cancel();
    if (resolve_ec) {
        co_await async::detail::throw_if_cancelled();
    }
    if (resolve_ec == net::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
        co_return "resolve " + u.host + ": " + timed_out;
    }
    if (resolve_ec) {
        co_return "resolve " + u.host + ": " + resolve_ec.message();
    }

    // From here the TCP stream's own expiry holds the deadline: the connection, the TLS handshake
    // and the upgrade all read and write through it. It is lifted once the connection is open.
    if (!u.tls) {
        auto s = std::make_shared<stream_impl<plain_stream>>(options, nullptr, ex);
        auto& tcp_layer = beast::get_lowest_layer(s->ws);
        tcp_layer.expires_at(deadline);
        // Every resolved address in turn.
        auto [connect_ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        if (connect_ec) {
            co_await async::detail::throw_if_cancelled();
            co_return failed("connect", connect_ec);
        }
        tcp_layer.socket().set_option(tcp::no_delay(true));
        // Perform the WebSocket handshake
        auto [hs_ec] = co_await s->ws.async_handshake(u.host_header, u.target, use_tuple);
        if (hs_ec) {
            co_await async::detail::throw_if_cancelled();
            co_return failed("WebSocket handshake", hs_ec);
        }
        tcp_layer.expires_never();
        s->set_open_timeouts();
        co_return ws_connection(std::move(s));
    }

    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ctx_ec;
    context->set_verify_mode(ssl::verify_peer, ctx_ec);
    if (!ctx_ec) {
        context->set_default_verify_paths(ctx_ec);
    }
    if (ctx_ec) {
        co_return "TLS set-up: " + ctx_ec.message();
    }
    ssl::context& ctx_ref = *context;
    auto s = std::make_shared<stream_impl<tls_stream>>(options, std::move(context), ex, ctx_ref);
    auto& tls = s->ws.next_layer();
    // SNI carries names only, never an address literal.
    if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        co_return std::string("TLS set-up: cannot set the server name");
    }
    tls.set_verify_callback(ssl::host_name_verification(u.host));

    auto& tcp_layer = beast::get_lowest_layer(s->ws);
    tcp_layer.expires_at(deadline);
    auto [connect_ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_await async::detail::throw_if_cancelled();
        co_return failed("connect", connect_ec);
    }
    tcp_layer.socket().set_option(tcp::no_delay(true));
    // Perform the TLS handshake
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
        co_await async::detail::throw_if_cancelled();
        co_return failed("TLS handshake", tls_ec);
    }
    // Perform the WebSocket handshake
    auto [hs_ec] = co_await s->ws.async_handshake(u.host_header, u.target, use_tuple);
    if (hs_ec) {
        co_await async::detail::throw_if_cancelled();
        co_return failed("WebSocket handshake", hs_ec);
    }
    tcp_layer.expires_never();
    s->set_open_timeouts();
    co_return ws_connection(std::move(s));
}

async::task<std::optional<std::string>> ws_connection::send_text(std::string text) {
    std::shared_ptr<impl> self = impl_;  // the operation keeps the stream alive on its own
    if (!self) {
        co_return std::string("not connected");
    }
    std::optional<std::string> error = co_await self->send_text(std::move(text));
    co_return error;
}

async::task<std::optional<std::string>> ws_connection::send_close() {
    std::shared_ptr<impl> self = impl_;
    if (!self) {
        co_return std::string("not connected");
    }
    std::optional<std::string> error = co_await self->send_close();
    co_return error;
}

async::task<ws_read_view> ws_connection::read_view() {
    std::shared_ptr<impl> self = impl_;
    if (!self) {
        co_return ws_read_view{ws_read_view::outcome::error, ws_frame::kind::text, "not connected"};
    }
    const ws_read_view v = co_await self->read_view();
    co_return v;
}

async::task<ws_read> ws_connection::read() {
    std::shared_ptr<impl> self = impl_;
    if (!self) {
        co_return ws_read{std::nullopt, false, "not connected"};
    }
    const ws_read_view v = co_await self->read_view();
    switch (v.result) {
    case ws_read_view::outcome::frame:
        co_return ws_read{ws_frame{v.type, std::string(v.data)}, false, {}};
    case ws_read_view::outcome::end_of_stream:
        co_return ws_read{std::nullopt, true, {}};
    case ws_read_view::outcome::error:
        break;
    }
    co_return ws_read{std::nullopt, false, std::string(v.data)};
}

}  // namespace vantrel
