#include "vantrel/ws_connection.hpp"

#include "vantrel/async/lock.hpp"
#include "vantrel/url.hpp"
#include "vantrel/utf8.hpp"
#include "vantrel/ws_codec.hpp"

#include "mask_source.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/evp.h>

// GCC 12 at -O1 and above inlines one coroutine into another and then warns that Asio's frame
// allocator frees what it did not allocate; both sides are Asio's own operator new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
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
        if (!all_digits(port) || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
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

// A failed step of connect(): the TCP stream's expiry, which holds the connect deadline, reads as
// a timeout.
std::string connect_failure_text(const boost::system::error_code& ec, std::chrono::milliseconds limit) {
    return ec == beast::error::timeout ? "timed out after " + duration_text(limit) : ec.message();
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

// --- Frames on the wire ---------------------------------------------------------------------------
//
// The framing is our own so that a read finds the frames already buffered without a trip through
// the scheduler: one socket read brings many small frames, and each is handed out straight from
// the buffer. Beast still carries the bytes (TCP with its deadline, TLS) and the HTTP upgrade.

namespace opcode = ws_codec::opcode;
namespace close_code = ws_codec::close_code;

// One client frame: FIN set, masked with a fresh key.
std::string masked_frame(std::uint8_t op, std::string_view payload) {
    const std::uint32_t word = detail::next_mask_word();
    ws_codec::mask_key key;
    std::memcpy(key.data(), &word, key.size());
    return ws_codec::masked_frame(op, payload, key);
}

std::string new_handshake_key() {
    unsigned char raw[16];
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = detail::next_mask_word();
        std::memcpy(raw + 4 * i, &word, 4);
    }
    char text[25];
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), raw, sizeof(raw));
    return std::string(text, static_cast<std::size_t>(n));
}

// Whether the field is present and lists `token` (case-insensitive).
bool lists_token(const http::response_header<>& h, http::field f, std::string_view token) {
    const auto it = h.find(f);
    return it != h.end() && http::token_list(it->value()).exists(token);
}

// Texts of our own start with this; Beast's texts name the handshake themselves.
std::string handshake_failure(std::string_view what) {
    return "WebSocket handshake: " + std::string(what);
}

// We ask for no extension and no subprotocol, so a server that names one frames its messages in a
// way we do not read (a compressing one sets the reserved bits): better refused at the upgrade than
// failed on every frame. What it named is shown as far as a log line needs it: the field may run
// to kilobytes.
std::string not_asked_for(http::field f, std::string_view value) {
    const char* what = f == http::field::sec_websocket_extensions ? "an extension" : "a subprotocol";
    std::string text =
        handshake_failure(std::string(http::to_string(f)) + " names " + what + " that was not asked for");
    constexpr std::size_t shown = 100;
    if (!value.empty()) {
        text += " (" + std::string(value.substr(0, shown)) + (value.size() > shown ? "...)" : ")");
    }
    return text;
}

constexpr http::field never_asked_for[] = {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol};

// The HTTP reader refuses a field value with a control byte before the fields can be looked up; it
// has taken in the fields before the bad one, so that one leads `rest`. In a field we never asked
// for, such a value is refused for being named at all, like any other.
std::optional<std::string> not_asked_for_in_refused_field(std::string_view rest) {
    const std::string_view line = rest.substr(0, rest.find("\r\n"));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (const http::field f : never_asked_for) {
        if (beast::iequals(line.substr(0, colon), http::to_string(f))) {
            return not_asked_for(f, value);
        }
    }
    return std::nullopt;
}

constexpr std::size_t read_chunk = 64 * 1024;

using plain_stream = beast::tcp_stream;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// Ends the byte stream after our close frame: TLS says so with its own close_notify; then the
// sending side is shut down.
async::task<void> shut_down_sending(plain_stream& s) {
    boost::system::error_code ignored;
    s.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

async::task<void> shut_down_sending(tls_stream& s) {
    auto [ec] = co_await s.async_shutdown(use_tuple);
    (void)ec;
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class Stream>
struct stream_impl final : ws_connection::impl {
    template <class... A>
    stream_impl(ws_options opt, std::unique_ptr<ssl::context> tls, A&&... args)
        : options(opt),
          tls_context(std::move(tls)),
          stream(std::forward<A>(args)...),
          idle_timer(stream.get_executor()),
          close_timer(stream.get_executor()),
          reader_done(stream.get_executor()) {}

    ws_options options;
    std::unique_ptr<ssl::context> tls_context;  // outlives the stream that refers to it
    Stream stream;
    net::steady_timer idle_timer;
    net::steady_timer close_timer;
    net::steady_timer reader_done;  // a signal to send_close: cancelled when the read it ended is over
    async::async_mutex write_lock;  // one frame on the wire at a time

    beast::flat_buffer in;        // bytes from the peer not handled yet
    std::size_t handed_out = 0;   // bytes at the front of `in` behind the last message read
    std::string message;          // a fragmented message, being put together
    std::uint8_t message_op = 0;  // its opcode while it is being put together; 0 otherwise
    bool message_ready = false;   // `message` was handed out whole by the last read
    std::string error_text;
    std::string close_reason;

    // Silence is time a socket read waits with nothing arriving; time the reader spends elsewhere
    // (its consumer busy with a message, a delivery waiting for room) is not the peer's silence.
    // Every socket read ends with bytes or an error, so the silence so far is the wait of the read
    // under way, if any.
    std::chrono::steady_clock::time_point waiting_since;
    bool waiting = false;
    bool pinged = false;  // a keep-alive ping went out since the last bytes arrived
    bool idle_expired = false;
    bool close_received = false;
    bool close_sent = false;
    bool read_abandoned = false;  // send_close took the stream from an outstanding read
    bool dropped = false;
    bool reading = false;
    bool writing = false;

    std::string_view bytes() const { return {static_cast<const char*>(in.data().data()), in.size()}; }

    ws_read_view fail(std::string text) {
        error_text = std::move(text);
        return {ws_read_view::outcome::error, ws_frame::kind::text, error_text};
    }

    // --- writing

    // Nothing goes out after our close frame. A pong or a keep-alive ping can be queued for the lock
    // behind the close (the read loop goes on parsing buffered pings while the close waits), so the
    // check is made once the lock is held, not when the frame is queued.
    async::task<boost::system::error_code> write_frame(std::uint8_t op, std::string_view payload) {
        const std::string frame = masked_frame(op, payload);  // payload may live in `in`: copied first
        async::mutex_guard held = co_await write_lock.lock();
        if (dropped) co_return net::error::not_connected;
        if (close_sent && op != opcode::close) co_return net::error::shut_down;
        auto [ec, n] = co_await net::async_write(stream, net::buffer(frame), use_tuple);
        co_return ec;
    }

    // The socket goes once `after` has passed, whatever is still waiting on it.
    void drop_after(std::chrono::milliseconds after) {
        close_timer.expires_after(after);
        close_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->drop();
        });
    }

    // Our close frame with `code`, then the end of the TCP connection, all within the close limit:
    // after a protocol error, and as the answer to the peer's close. Nothing more is read.
    async::task<void> end_connection(std::uint16_t code) {
        if (!close_sent && !dropped) {
            close_sent = true;
            drop_after(options.close_timeout);
            const boost::system::error_code ec = co_await write_frame(opcode::close, ws_codec::close_payload(code));
            if (!ec && !dropped) co_await shut_down_sending(stream);
        }
        close_timer.cancel();
        drop();
    }

    // --- the keep-alive timer: a ping after half the idle limit of silence, the connection lost at
    // the full limit. Armed once per half limit, not per read.

    void arm_idle(std::chrono::steady_clock::time_point at) {
        idle_timer.expires_at(at);
        idle_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) static_cast<stream_impl*>(self.get())->on_idle();
        });
    }

    void on_idle() {
        if (dropped || close_sent || close_received) return;
        const auto now = std::chrono::steady_clock::now();
        const auto half = options.idle_timeout / 2;
        const auto silence = waiting ? now - waiting_since : std::chrono::steady_clock::duration::zero();
        if (silence >= options.idle_timeout) {
            idle_expired = true;
            drop();
            return;
        }
        if (silence >= half && !pinged) {
            pinged = true;
            net::co_spawn(
                stream.get_executor(),
                [](std::shared_ptr<ws_connection::impl> keep) -> async::task<void> {
                    auto* self = static_cast<stream_impl*>(keep.get());
                    co_await self->write_frame(opcode::ping, {});
                }(shared_from_this()),
                net::detached);
        }
        arm_idle((waiting ? waiting_since : now) + (silence >= half ? options.idle_timeout : half));
    }

    void start_idle_watch() { arm_idle(std::chrono::steady_clock::now() + options.idle_timeout / 2); }

    // --- reading

    async::task<boost::system::error_code> fill(std::size_t wanted) {
        const std::size_t room = std::max(read_chunk, wanted > in.size() ? wanted - in.size() : 0);
        waiting_since = std::chrono::steady_clock::now();
        waiting = true;
        auto [ec, n] = co_await stream.async_read_some(in.prepare(room), use_tuple);
        waiting = false;
        in.commit(n);
        if (n != 0) pinged = false;
        co_return ec;
    }

    ws_read_view lost(const boost::system::error_code& ec) {
        if (read_abandoned) return fail("the connection is closing");
        if (idle_expired) return fail("nothing received for " + duration_text(options.idle_timeout));
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
            return {ws_read_view::outcome::end_of_stream, ws_frame::kind::text, {}};
        }
        return fail(ec.message());
    }

    async::task<ws_read_view> protocol_failure(ws_codec::fault why, std::uint16_t code) {
        std::string text(ws_codec::fault_text(why));
        co_await end_connection(code);
        co_return fail(std::move(text));
    }

    async::task<ws_read_view> read_view() override {
        if (reading) co_return fail("a read is already in progress");
        if (close_sent || close_received) co_return fail("the connection is closed");
        reading = true;
        struct end_of_read {
            stream_impl* self;
            ~end_of_read() {
                self->reading = false;
                if (self->read_abandoned) self->reader_done.cancel();
            }
        } on_exit{this};

        in.consume(std::exchange(handed_out, 0));
        if (message_ready) {
            message.clear();
            message_ready = false;
        }
        for (;;) {
            if (read_abandoned || dropped) co_return lost(net::error::operation_aborted);
            const ws_codec::head_result head = ws_codec::parse_head(bytes(), ws_codec::sender::server);
            const ws_codec::frame_head& h = head.head;
            const bool complete = head.state == ws_codec::head_result::status::complete;
            if (head.state == ws_codec::head_result::status::bad) {
                co_return co_await protocol_failure(head.why, close_code::protocol_error);
            }
            if (complete && !ws_codec::is_control(h.op) &&
                h.length > options.max_message_size - (message_op != 0 ? message.size() : 0)) {
                std::string text = "message larger than the " + size_text(options.max_message_size) + " limit";
                co_await end_connection(close_code::too_big);
                co_return fail(std::move(text));
            }
            if (!complete || in.size() - h.size < h.length) {
                const std::size_t wanted = complete ? h.size + h.length : ws_codec::max_head_size;
                const boost::system::error_code ec = co_await fill(wanted);
                if (ec) {
                    co_await async::detail::throw_if_cancelled();
                    co_return lost(ec);
                }
                continue;
            }

            const std::size_t frame_size = h.size + static_cast<std::size_t>(h.length);
            const std::string_view payload = bytes().substr(h.size, static_cast<std::size_t>(h.length));
            switch (h.op) {
            case opcode::ping: {
                const boost::system::error_code ec = co_await write_frame(opcode::pong, payload);
                (void)ec;  // a failed write shows at the next read
                in.consume(frame_size);
                continue;
            }
            case opcode::pong:
                in.consume(frame_size);
                continue;
            case opcode::close:
                co_return co_await peer_closed(payload, frame_size);
            case opcode::continuation:
                if (const auto why = ws_codec::sequence_fault(h.op, message_op != 0)) {
                    co_return co_await protocol_failure(*why, close_code::protocol_error);
                }
                message.append(payload);
                in.consume(frame_size);
                if (!h.fin) continue;
                break;
            default:  // text, binary
                if (const auto why = ws_codec::sequence_fault(h.op, message_op != 0)) {
                    co_return co_await protocol_failure(*why, close_code::protocol_error);
                }
                if (!h.fin) {
                    message_op = h.op;
                    message.assign(payload);
                    in.consume(frame_size);
                    continue;
                }
                // The common case: a whole message in one frame, handed out where it lies.
                if (h.op == opcode::text && !valid_utf8(payload)) {
                    co_return co_await protocol_failure(ws_codec::fault::bad_utf8, close_code::bad_payload);
                }
                handed_out = frame_size;
                co_return ws_read_view{ws_read_view::outcome::frame,
                                       h.op == opcode::text ? ws_frame::kind::text : ws_frame::kind::binary, payload};
            }
            // The last frame of a fragmented message.
            const std::uint8_t op = std::exchange(message_op, 0);
            if (op == opcode::text && !valid_utf8(message)) {
                co_return co_await protocol_failure(ws_codec::fault::bad_utf8, close_code::bad_payload);
            }
            message_ready = true;
            co_return ws_read_view{ws_read_view::outcome::frame,
                                   op == opcode::text ? ws_frame::kind::text : ws_frame::kind::binary, message};
        }
    }

    // The peer's close frame: answered with its code (1000 when it gave none), the connection
    // ended, and the frame reported. Nothing more is to be read, so the receiving side is shut down
    // first: a peer that keeps its socket open costs no time, and one that does not even take the
    // answer loses the connection at the close limit.
    async::task<ws_read_view> peer_closed(std::string_view payload, std::size_t frame_size) {
        const auto parsed = ws_codec::parse_close(payload);
        if (const auto* why = std::get_if<ws_codec::fault>(&parsed)) {
            co_return co_await protocol_failure(*why, close_code::protocol_error);
        }
        const ws_codec::close_info close = std::get<ws_codec::close_info>(parsed);
        const std::uint16_t code = close.code != 0 ? close.code : close_code::normal;
        close_reason.assign(close.reason);
        in.consume(frame_size);
        close_received = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_receive, ignored);
        co_await end_connection(code);
        co_return ws_read_view{ws_read_view::outcome::frame, ws_frame::kind::close, close_reason};
    }

    async::task<std::optional<std::string>> send_text(std::string text) override {
        if (writing) co_return std::string("a send is already in progress");
        if (close_sent) co_return std::string("the connection is closed");
        writing = true;
        const boost::system::error_code ec = co_await write_frame(opcode::text, text);
        writing = false;
        if (ec) {
            co_await async::detail::throw_if_cancelled();
            if (ec == net::error::shut_down) co_return std::string("the connection is closed");
            co_return ec.message();
        }
        co_return std::nullopt;
    }

    // Our close frame, then frames are read (and dropped) until the peer's answer, all within the
    // close limit. An outstanding read gives way at once: it ends with an error.
    async::task<std::optional<std::string>> send_close() override {
        if (writing) co_return std::string("a send is already in progress");
        if (close_sent || dropped) co_return std::string("the connection is closed");
        writing = true;
        struct end_of_send {
            bool& flag;
            ~end_of_send() { flag = false; }
        } on_exit{writing};
        close_sent = true;
        drop_after(options.close_timeout);
        boost::system::error_code ec = co_await write_frame(opcode::close, {});
        if (!ec && reading) {
            read_abandoned = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream).socket().cancel(ignored);
            reader_done.expires_at(std::chrono::steady_clock::time_point::max());
            while (reading) {
                auto [wait_ec] = co_await reader_done.async_wait(use_tuple);
                (void)wait_ec;
            }
        }
        // The peer's close may have crossed ours and been taken by the read that just ended.
        bool answered = close_received;
        in.consume(std::exchange(handed_out, 0));
        while (!ec && !answered && !dropped) {
            const ws_codec::head_result head = ws_codec::parse_head(bytes(), ws_codec::sender::server);
            const ws_codec::frame_head& h = head.head;
            const bool complete = head.state == ws_codec::head_result::status::complete;
            if (head.state == ws_codec::head_result::status::bad) break;
            // Nothing is buffered beyond the message limit here either.
            if (complete && !ws_codec::is_control(h.op) && h.length > options.max_message_size) break;
            if (!complete || in.size() - h.size < h.length) {
                ec = co_await fill(complete ? h.size + h.length : ws_codec::max_head_size);
                continue;
            }
            answered = h.op == opcode::close;
            in.consume(h.size + static_cast<std::size_t>(h.length));
        }
        const bool timed_out = dropped;
        if (answered) co_await shut_down_sending(stream);
        close_timer.cancel();
        drop();
        if (ec && !answered) co_await async::detail::throw_if_cancelled();
        if (answered) co_return std::nullopt;
        if (timed_out) co_return "no answer to the close within " + duration_text(options.close_timeout);
        co_return ec ? ec.message() : std::string("the peer broke the closing handshake");
    }

    void drop() noexcept override {
        dropped = true;
        idle_timer.cancel();
        beast::get_lowest_layer(stream).close();
    }

    // The opening handshake: the upgrade request with a fresh key, and the answer checked field by
    // field. Bytes that came after the answer stay in `in` for the first read. The error text, or
    // nothing.
    async::task<std::optional<std::string>> upgrade(const ws_url& u) {
        const std::string key = new_handshake_key();
        http::request<http::empty_body> request{http::verb::get, u.target, 11};
        request.set(http::field::host, u.host_header);
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_version, "13");
        auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
        if (write_ec) co_return handshake_failure(connect_failure_text(write_ec, options.connect_timeout));

        http::response_parser<http::empty_body> parser;
        auto [read_ec, read] = co_await http::async_read_header(stream, in, parser, use_tuple);
        if (read_ec == http::error::bad_value) {
            const std::string_view rest(static_cast<const char*>(in.data().data()), in.size());
            if (auto text = not_asked_for_in_refused_field(rest)) co_return text;
        }
        if (read_ec) co_return handshake_failure(connect_failure_text(read_ec, options.connect_timeout));
        const http::response_header<>& answer = parser.get().base();
        const auto refused = [](websocket::error why) { return make_error_code(why).message(); };
        if (answer.version() != 11) co_return refused(websocket::error::bad_http_version);
        // The status tells a refused API key (401) from a wrong path (404).
        if (answer.result() != http::status::switching_protocols) {
            co_return refused(websocket::error::upgrade_declined) + " (HTTP " + std::to_string(answer.result_int()) +
                ")";
        }
        if (answer.find(http::field::connection) == answer.end()) co_return refused(websocket::error::no_connection);
        if (!lists_token(answer, http::field::connection, "upgrade")) {
            co_return refused(websocket::error::no_connection_upgrade);
        }
        if (answer.find(http::field::upgrade) == answer.end()) co_return refused(websocket::error::no_upgrade);
        if (!lists_token(answer, http::field::upgrade, "websocket")) {
            co_return refused(websocket::error::no_upgrade_websocket);
        }
        const auto accept = answer.find(http::field::sec_websocket_accept);
        if (accept == answer.end()) co_return refused(websocket::error::no_sec_accept);
        // Two answers to one key: which one the server meant is anybody's guess.
        if (answer.count(http::field::sec_websocket_accept) > 1) {
            co_return handshake_failure("Sec-WebSocket-Accept appears more than once");
        }
        if (accept->value() != ws_codec::accept_key(key)) co_return refused(websocket::error::bad_sec_accept);
        for (const http::field f : never_asked_for) {
            const auto it = answer.find(f);
            if (it != answer.end()) co_return not_asked_for(f, it->value());
        }
        co_return std::nullopt;
    }

    // Once the connection is open.
    void opened() {
        beast::get_lowest_layer(stream).expires_never();
        start_idle_watch();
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

async::task<std::variant<ws_connection, std::string>> ws_connection::connect(std::string url, ws_options options) {
    auto parsed = parse_ws_url(url);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        co_return std::move(*error);
    }
    const ws_url u = std::get<ws_url>(std::move(parsed));
    auto ex = co_await net::this_coro::executor;

    // One deadline for the whole attempt. Each step that misses it fails with its own name.
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    const auto failed = [&](const char* step, const boost::system::error_code& ec) {
        return std::string(step) + ": " + connect_failure_text(ec, options.connect_timeout);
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
        resolve_ec = beast::error::timeout;
    }
    if (resolve_ec) {
        co_return "resolve " + u.host + ": " + connect_failure_text(resolve_ec, options.connect_timeout);
    }

    // From here the TCP stream's own expiry holds the deadline: the connection, the TLS handshake
    // and the upgrade all read and write through it. It is lifted once the connection is open.
    if (!u.tls) {
        auto s = std::make_shared<stream_impl<plain_stream>>(options, nullptr, ex);
        auto& tcp_layer = s->stream;
        tcp_layer.expires_at(deadline);
        // Every resolved address in turn.
        auto [connect_ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        if (connect_ec) {
            co_await async::detail::throw_if_cancelled();
            co_return failed("connect", connect_ec);
        }
        tcp_layer.socket().set_option(tcp::no_delay(true));
        if (std::optional<std::string> refusal = co_await s->upgrade(u)) {
            co_await async::detail::throw_if_cancelled();
            co_return std::move(*refusal);
        }
        s->opened();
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
    auto& tls = s->stream;
    // SNI carries names only, never an address literal.
    if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        co_return std::string("TLS set-up: cannot set the server name");
    }
    tls.set_verify_callback(ssl::host_name_verification(u.host));

    auto& tcp_layer = beast::get_lowest_layer(s->stream);
    tcp_layer.expires_at(deadline);
    auto [connect_ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_await async::detail::throw_if_cancelled();
        co_return failed("connect", connect_ec);
    }
    tcp_layer.socket().set_option(tcp::no_delay(true));
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
        co_await async::detail::throw_if_cancelled();
        co_return failed("TLS handshake", tls_ec);
    }
    if (std::optional<std::string> refusal = co_await s->upgrade(u)) {
        co_await async::detail::throw_if_cancelled();
        co_return std::move(*refusal);
    }
    s->opened();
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
