// The connection once it is open: frames in and out over the byte stream, the answers to pings,
// the keep-alive, and the closing handshake. Below it: the URL (url.cpp), the bytes, plain or TLS
// (byte_stream.cpp), the opening handshake (ws_handshake.cpp) and the frame format (ws_codec.cpp).
//
// The framing is our own so that a read finds the frames already buffered without a trip through
// the scheduler: one socket read brings many small frames, and each is handed out straight from
// the buffer.
#include "vantrel/ws_connection.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "byte_stream.hpp"
#include "mask_source.hpp"
#include "vantrel/async/lock.hpp"
#include "vantrel/url.hpp"
#include "vantrel/utf8.hpp"
#include "vantrel/ws_codec.hpp"
#include "ws_handshake.hpp"

namespace vantrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace opcode = ws_codec::opcode;
namespace close_code = ws_codec::close_code;
using detail::duration_text;
using error_code = boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t read_chunk = 64 * 1024;

// One client frame: FIN set, masked with a fresh key.
std::string masked_frame(std::uint8_t op, std::string_view payload) {
    const std::uint32_t word = detail::next_mask_word();
    ws_codec::mask_key key;
    std::memcpy(key.data(), &word, key.size());
    return ws_codec::masked_frame(op, payload, key);
}

// "16 MiB", "1000 bytes".
std::string size_text(std::size_t n) {
    constexpr std::size_t mib = 1024 * 1024;
    return n % mib == 0 && n != 0 ? std::to_string(n / mib) + " MiB" : std::to_string(n) + " bytes";
}

}  // namespace

class ws_connection::impl : public std::enable_shared_from_this<ws_connection::impl> {
public:
    impl(ws_options options, std::unique_ptr<detail::byte_stream> stream, beast::flat_buffer first_bytes)
        : options_(options),
          stream_(std::move(stream)),
          idle_timer_(stream_->get_executor()),
          close_timer_(stream_->get_executor()),
          reader_done_(stream_->get_executor()),
          in_(std::move(first_bytes)) {}

    // Where the connection is in its life. It only moves down the list.
    enum class stage {
        open,     // frames both ways
        closing,  // our close frame is going or has gone: nothing else is written
        dropped,  // the socket is closed
    };

    // Why reading is over, once it is; the first reason found stands.
    enum class read_end {
        none,
        peer_closed,     // the peer's close frame came (and was answered)
        silence,         // nothing came within the idle limit
        taken_by_close,  // send_close() took the stream from an outstanding read
    };

    void start_idle_watch() { arm_idle(std::chrono::steady_clock::now() + options_.idle_timeout / 2); }

    async::task<result<ws_frame>> read() {
        if (reading_) co_return failure("a read is already in progress");
        if (stage_ != stage::open || end_ != read_end::none) co_return failure("the connection is closed");
        reading_ = true;
        struct end_of_read {
            impl* self;
            ~end_of_read() {
                self->reading_ = false;
                self->reader_done_.cancel();
            }
        } on_exit{this};

        in_.consume(std::exchange(handed_out_, 0));
        if (message_ready_) {
            message_.clear();
            message_ready_ = false;
        }
        for (;;) {
            if (stage_ == stage::dropped || end_ == read_end::taken_by_close) {
                co_return lost(net::error::operation_aborted);
            }
            const std::uint64_t room = options_.max_message_size - (message_op_ != 0 ? message_.size() : 0);
            const frame_at_front next = front(room);
            switch (next.what) {
            case frame_at_front::outcome::whole:
                break;
            case frame_at_front::outcome::incomplete: {
                const error_code ec = co_await fill(next.wanted);
                if (ec) {
                    co_await async::detail::throw_if_cancelled();
                    co_return lost(ec);
                }
                continue;
            }
            case frame_at_front::outcome::bad:
                co_return co_await protocol_failure(next.why, close_code::protocol_error);
            case frame_at_front::outcome::too_big: {
                failure text("message larger than the " + size_text(options_.max_message_size) + " limit");
                co_await end_connection(close_code::too_big);
                co_return text;
            }
            }

            const ws_codec::frame_head& h = next.head;
            const std::size_t frame_size = h.size + static_cast<std::size_t>(h.length);
            const std::string_view payload = bytes().substr(h.size, static_cast<std::size_t>(h.length));
            switch (h.op) {
            case opcode::ping: {
                const error_code ec = co_await write_frame(opcode::pong, payload);
                (void)ec;  // a failed write shows at the next read
                in_.consume(frame_size);
                continue;
            }
            case opcode::pong:
                in_.consume(frame_size);
                continue;
            case opcode::close:
                co_return co_await peer_closed(payload, frame_size);
            case opcode::continuation:
                if (const auto why = ws_codec::sequence_fault(h.op, message_op_ != 0)) {
                    co_return co_await protocol_failure(*why, close_code::protocol_error);
                }
                message_.append(payload);
                in_.consume(frame_size);
                if (!h.fin) continue;
                break;
            default:  // text, binary
                if (const auto why = ws_codec::sequence_fault(h.op, message_op_ != 0)) {
                    co_return co_await protocol_failure(*why, close_code::protocol_error);
                }
                if (!h.fin) {
                    message_op_ = h.op;
                    message_.assign(payload);
                    in_.consume(frame_size);
                    continue;
                }
                // The common case: a whole message in one frame, handed out where it lies.
                if (h.op == opcode::text && !valid_utf8(payload)) {
                    co_return co_await protocol_failure(ws_codec::fault::bad_utf8, close_code::bad_payload);
                }
                handed_out_ = frame_size;
                co_return data_frame(h.op, payload);
            }
            // The last frame of a fragmented message.
            const std::uint8_t op = std::exchange(message_op_, 0);
            if (op == opcode::text && !valid_utf8(message_)) {
                co_return co_await protocol_failure(ws_codec::fault::bad_utf8, close_code::bad_payload);
            }
            message_ready_ = true;
            co_return data_frame(op, message_);
        }
    }

    async::task<result<void>> send_text(std::string text) {
        if (writing_) co_return failure("a send is already in progress");
        if (stage_ != stage::open) co_return failure("the connection is closed");
        writing_ = true;
        const error_code ec = co_await write_frame(opcode::text, text);
        writing_ = false;
        if (ec) {
            co_await async::detail::throw_if_cancelled();
            if (ec == net::error::shut_down) co_return failure("the connection is closed");
            co_return failure(ec.message());
        }
        co_return result<void>{};
    }

    // Our close frame, then frames are read (and dropped) until the peer's answer, all within the
    // close limit. An outstanding read gives way at once: it ends with an error.
    async::task<result<void>> send_close() {
        if (writing_) co_return failure("a send is already in progress");
        if (stage_ != stage::open) co_return failure("the connection is closed");
        writing_ = true;
        struct end_of_send {
            bool& flag;
            ~end_of_send() { flag = false; }
        } on_exit{writing_};
        stage_ = stage::closing;
        drop_after(options_.close_timeout);
        error_code ec = co_await write_frame(opcode::close, {});
        if (!ec && reading_) {
            if (end_ == read_end::none) end_ = read_end::taken_by_close;
            stream_->cancel();
            reader_done_.expires_at(std::chrono::steady_clock::time_point::max());
            while (reading_) {
                auto [wait_ec] = co_await reader_done_.async_wait(use_tuple);
                (void)wait_ec;
            }
        }
        // The peer's close may have crossed ours and been taken by the read that just ended.
        bool answered = end_ == read_end::peer_closed;
        in_.consume(std::exchange(handed_out_, 0));
        while (!ec && !answered && stage_ != stage::dropped) {
            // Nothing is buffered beyond the message limit here either.
            const frame_at_front next = front(options_.max_message_size);
            if (next.what == frame_at_front::outcome::incomplete) {
                ec = co_await fill(next.wanted);
                continue;
            }
            if (next.what != frame_at_front::outcome::whole) break;
            answered = next.head.op == opcode::close;
            in_.consume(next.head.size + static_cast<std::size_t>(next.head.length));
        }
        const bool timed_out = stage_ == stage::dropped && !answered;
        if (answered) co_await stream_->shut_down_sending();
        close_timer_.cancel();
        drop();
        if (ec && !answered) co_await async::detail::throw_if_cancelled();
        if (answered) co_return result<void>{};
        if (timed_out) co_return failure("no answer to the close within " + duration_text(options_.close_timeout));
        co_return failure(ec ? ec.message() : std::string("the peer broke the closing handshake"));
    }

    void drop() noexcept {
        stage_ = stage::dropped;
        idle_timer_.cancel();
        stream_->close();
    }

private:
    // --- frames at the front of the buffer

    struct frame_at_front {
        enum class outcome {
            whole,       // head: the frame's header; the frame is all in the buffer
            incomplete,  // wanted: what the buffer must hold before more can be told
            bad,         // why: its header breaks the protocol
            too_big,     // a data frame longer than the room it was given
        };
        outcome what = outcome::incomplete;
        ws_codec::frame_head head;
        ws_codec::fault why{};
        std::size_t wanted = 0;
    };

    // What the front of the buffer holds, for read() and send_close() alike: a whole frame, or how
    // much more must come first, or why no frame will. A data frame longer than `room` is refused
    // before its bytes are waited for, so that nothing is buffered beyond the message limit.
    frame_at_front front(std::uint64_t room) const {
        frame_at_front out;
        const ws_codec::head_result head = ws_codec::parse_head(bytes(), ws_codec::sender::server);
        if (head.state == ws_codec::head_result::status::bad) {
            out.what = frame_at_front::outcome::bad;
            out.why = head.why;
            return out;
        }
        if (head.state == ws_codec::head_result::status::incomplete) {
            out.wanted = ws_codec::max_head_size;
            return out;
        }
        out.head = head.head;
        if (!ws_codec::is_control(head.head.op) && head.head.length > room) {
            out.what = frame_at_front::outcome::too_big;
        } else if (in_.size() - head.head.size >= head.head.length) {
            out.what = frame_at_front::outcome::whole;
        } else {
            out.wanted = head.head.size + static_cast<std::size_t>(head.head.length);
        }
        return out;
    }

    std::string_view bytes() const { return {static_cast<const char*>(in_.data().data()), in_.size()}; }

    // Silence is time a socket read waits with nothing arriving; time the reader spends elsewhere
    // (its consumer busy with a message, a delivery waiting for room) is not the peer's silence.
    // Every socket read ends with bytes or an error, so the silence so far is the wait of the read
    // under way, if any.
    async::task<error_code> fill(std::size_t wanted) {
        const std::size_t room = std::max(read_chunk, wanted > in_.size() ? wanted - in_.size() : 0);
        waiting_since_ = std::chrono::steady_clock::now();
        const detail::io_outcome got = co_await stream_->read_some(in_.prepare(room));
        waiting_since_.reset();
        in_.commit(got.bytes);
        if (got.bytes != 0) pinged_ = false;
        co_return got.ec;
    }

    static ws_frame data_frame(std::uint8_t op, std::string_view payload) {
        ws_frame frame;
        frame.type = op == opcode::text ? ws_frame::kind::text : ws_frame::kind::binary;
        frame.data = payload;
        return frame;
    }

    result<ws_frame> lost(const error_code& ec) {
        if (end_ == read_end::taken_by_close) return failure("the connection is closing");
        if (end_ == read_end::silence) return failure("nothing received for " + duration_text(options_.idle_timeout));
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
            ws_frame end;
            end.type = ws_frame::kind::end_of_stream;
            return end;
        }
        return failure(ec.message());
    }

    async::task<result<ws_frame>> protocol_failure(ws_codec::fault why, std::uint16_t code) {
        failure text{std::string(ws_codec::fault_text(why))};
        co_await end_connection(code);
        co_return text;
    }

    // The peer's close frame: answered with its code (1000 when it gave none), the connection
    // ended, and the frame reported. Nothing more is to be read, so the receiving side is shut down
    // first: a peer that keeps its socket open costs no time, and one that does not even take the
    // answer loses the connection at the close limit.
    async::task<result<ws_frame>> peer_closed(std::string_view payload, std::size_t frame_size) {
        const auto parsed = ws_codec::parse_close(payload);
        if (const auto* why = std::get_if<ws_codec::fault>(&parsed)) {
            co_return co_await protocol_failure(*why, close_code::protocol_error);
        }
        const ws_codec::close_info close = std::get<ws_codec::close_info>(parsed);
        const std::uint16_t code = close.code != 0 ? close.code : close_code::normal;
        close_reason_.assign(close.reason);
        in_.consume(frame_size);
        if (end_ == read_end::none) end_ = read_end::peer_closed;
        stream_->shut_down_receiving();
        co_await end_connection(code);
        ws_frame frame;
        frame.type = ws_frame::kind::close;
        frame.data = close_reason_;
        co_return frame;
    }

    // --- writing

    // Nothing goes out after our close frame. A pong or a keep-alive ping can be queued for the lock
    // behind the close (the read loop goes on parsing buffered pings while the close waits), so the
    // check is made once the lock is held, not when the frame is queued.
    async::task<error_code> write_frame(std::uint8_t op, std::string_view payload) {
        const std::string frame = masked_frame(op, payload);  // payload may live in `in_`: copied first
        async::mutex_guard held = co_await write_lock_.lock();
        if (stage_ == stage::dropped) co_return net::error::not_connected;
        if (stage_ == stage::closing && op != opcode::close) co_return net::error::shut_down;
        const error_code ec = co_await stream_->write(net::buffer(frame));
        co_return ec;
    }

    // The socket goes once `after` has passed, whatever is still waiting on it.
    void drop_after(std::chrono::milliseconds after) {
        close_timer_.expires_after(after);
        close_timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->drop();
        });
    }

    // Our close frame with `code`, then the end of the TCP connection, all within the close limit:
    // after a protocol error, and as the answer to the peer's close. Nothing more is read.
    async::task<void> end_connection(std::uint16_t code) {
        if (stage_ == stage::open) {
            stage_ = stage::closing;
            drop_after(options_.close_timeout);
            const error_code ec = co_await write_frame(opcode::close, ws_codec::close_payload(code));
            if (!ec && stage_ != stage::dropped) co_await stream_->shut_down_sending();
        }
        close_timer_.cancel();
        drop();
    }

    // --- the keep-alive timer: a ping after half the idle limit of silence, the connection lost at
    // the full limit. Armed once per half limit, not per read.

    void arm_idle(std::chrono::steady_clock::time_point at) {
        idle_timer_.expires_at(at);
        idle_timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->on_idle();
        });
    }

    void on_idle() {
        if (stage_ != stage::open || end_ != read_end::none) return;
        const auto now = std::chrono::steady_clock::now();
        const auto half = options_.idle_timeout / 2;
        const auto silence = waiting_since_ ? now - *waiting_since_ : std::chrono::steady_clock::duration::zero();
        if (silence >= options_.idle_timeout) {
            end_ = read_end::silence;
            drop();
            return;
        }
        if (silence >= half && !pinged_) {
            pinged_ = true;
            net::co_spawn(
                stream_->get_executor(),
                [](std::shared_ptr<impl> self) -> async::task<void> {
                    co_await self->write_frame(opcode::ping, {});
                }(shared_from_this()),
                net::detached);
        }
        arm_idle(waiting_since_.value_or(now) + (silence >= half ? options_.idle_timeout : half));
    }

    ws_options options_;
    std::unique_ptr<detail::byte_stream> stream_;
    net::steady_timer idle_timer_;
    net::steady_timer close_timer_;
    net::steady_timer reader_done_;  // a signal to send_close: cancelled whenever a read ends
    async::async_mutex write_lock_;  // one frame on the wire at a time

    beast::flat_buffer in_;        // bytes from the peer not handled yet
    std::size_t handed_out_ = 0;   // bytes at the front of `in_` behind the last message read
    std::string message_;          // a fragmented message, being put together
    std::uint8_t message_op_ = 0;  // its opcode while it is being put together; 0 otherwise
    bool message_ready_ = false;   // `message_` was handed out whole by the last read
    std::string close_reason_;

    stage stage_ = stage::open;
    read_end end_ = read_end::none;
    // The one read and the one send that may be outstanding.
    bool reading_ = false;
    bool writing_ = false;
    // The keep-alive: since when the socket read under way has waited, and whether a ping went out
    // since the last bytes arrived.
    std::optional<std::chrono::steady_clock::time_point> waiting_since_;
    bool pinged_ = false;
};

ws_connection::ws_connection(std::shared_ptr<impl> impl) : impl_(std::move(impl)) {}
ws_connection::ws_connection(ws_connection&&) noexcept = default;

ws_connection& ws_connection::operator=(ws_connection&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->drop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ws_connection::~ws_connection() {
    if (impl_) impl_->drop();
}

async::task<result<ws_connection>> ws_connection::connect(std::string url, ws_options options) {
    result<ws_url> parsed = parse_ws_url(url);
    if (!parsed) co_return failure(std::move(parsed).error());
    const ws_url& u = *parsed;

    // One deadline for the whole attempt. Each step that misses it fails with its own name.
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    result<std::unique_ptr<detail::byte_stream>> stream =
        co_await detail::open_byte_stream(u, deadline, options.connect_timeout);
    if (!stream) co_return failure(std::move(stream).error());
    beast::flat_buffer first_bytes;
    const result<void> upgraded = co_await detail::upgrade(**stream, u, first_bytes);
    if (!upgraded) {
        co_await async::detail::throw_if_cancelled();
        co_return failure(upgraded.error());
    }
    (*stream)->lift_deadline();
    auto opened = std::make_shared<impl>(options, std::move(*stream), std::move(first_bytes));
    opened->start_idle_watch();
    ws_connection connection(std::move(opened));
    co_return connection;
}

// The operations keep the connection alive on their own while they run.

async::task<result<void>> ws_connection::send_text(std::string text) {
    std::shared_ptr<impl> self = impl_;
    if (!self) co_return failure("not connected");
    result<void> sent = co_await self->send_text(std::move(text));
    co_return sent;
}

async::task<result<void>> ws_connection::send_close() {
    std::shared_ptr<impl> self = impl_;
    if (!self) co_return failure("not connected");
    result<void> closed = co_await self->send_close();
    co_return closed;
}

async::task<result<ws_frame>> ws_connection::read() {
    std::shared_ptr<impl> self = impl_;
    if (!self) co_return failure("not connected");
    result<ws_frame> frame = co_await self->read();
    co_return frame;
}

}  // namespace vantrel
