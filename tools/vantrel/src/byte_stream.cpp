#include "byte_stream.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vantrel::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// The TCP stream's expiry holds the deadline of the opening: a step that misses it fails with
// beast's timeout.
std::string opening_failure_text(const boost::system::error_code& ec, std::chrono::milliseconds limit) {
    return ec == beast::error::timeout ? "timed out after " + duration_text(limit) : ec.message();
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// One class for both: the TLS layer is a member that a plain connection leaves empty, so that the
// TCP steps are the same code for ws and wss.
class tcp_or_tls final : public byte_stream {
public:
    tcp_or_tls(const async::executor& ex, std::chrono::milliseconds limit) : plain_(ex), limit_(limit) {}

    // The TCP layer: our own, or the one under TLS.
    beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : plain_; }

    // From plain TCP to TLS over it, once TCP is connected.
    result<void> start_tls(const std::string& host) {
        context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        context_->set_verify_mode(ssl::verify_peer, ec);
        if (!ec) context_->set_default_verify_paths(ec);
        if (ec) return failure("TLS set-up: " + ec.message());
        tls_.emplace(std::move(plain_), *context_);
        // SNI carries names only, never an address literal.
        if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str())) {
            return failure("TLS set-up: cannot set the server name");
        }
        tls_->set_verify_callback(ssl::host_name_verification(host));
        return {};
    }

    async::task<boost::system::error_code> tls_handshake() {
        auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, use_tuple);
        co_return ec;
    }

    async::task<io_outcome> read_some(net::mutable_buffer into) override {
        io_outcome out;
        if (tls_) {
            auto [ec, n] = co_await tls_->async_read_some(into, use_tuple);
            out.ec = ec;
            out.bytes = n;
        } else {
            auto [ec, n] = co_await plain_.async_read_some(into, use_tuple);
            out.ec = ec;
            out.bytes = n;
        }
        co_return out;
    }

    // A write that failed leaves the stream unable to write, and a later one fails at once with the
    // same error. Asked again, the socket would not be: after a send that came short the reactor
    // waits for the socket to signal that it can write, which a broken connection has signalled
    // already, once, and the write would hang until something closed the socket.
    async::task<boost::system::error_code> write(net::const_buffer bytes) override {
        if (write_failure_) co_return write_failure_;
        boost::system::error_code failed;
        if (tls_) {
            auto [ec, n] = co_await net::async_write(*tls_, bytes, use_tuple);
            failed = ec;
        } else {
            auto [ec, n] = co_await net::async_write(plain_, bytes, use_tuple);
            failed = ec;
        }
        if (failed) write_failure_ = failed;
        co_return failed;
    }

    async::task<void> shut_down_sending() override {
        // TLS's close_notify is a write like any other.
        if (tls_ && !write_failure_) {
            auto [ec] = co_await tls_->async_shutdown(use_tuple);
            (void)ec;
        }
        boost::system::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void shut_down_receiving() noexcept override {
        boost::system::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }
    void cancel() noexcept override {
        boost::system::error_code ignored;
        tcp().socket().cancel(ignored);
    }
    void close() noexcept override { tcp().close(); }
    async::executor get_executor() override { return tcp().get_executor(); }
    void lift_deadline() noexcept override { tcp().expires_never(); }
    std::string failure_text(const boost::system::error_code& ec) const override {
        return opening_failure_text(ec, limit_);
    }

private:
    // The connection of a ws:// URL; for wss:// it is moved into the TLS layer before it connects,
    // and only tcp() reaches it there.
    beast::tcp_stream plain_;
    std::unique_ptr<ssl::context> context_;  // outlives the TLS layer that refers to it
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    std::chrono::milliseconds limit_;
    boost::system::error_code write_failure_;
};

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

async::task<result<std::unique_ptr<byte_stream>>> open_byte_stream(const ws_url& url,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   std::chrono::milliseconds limit) {
    const async::executor ex = co_await net::this_coro::executor;

    // The resolver has no deadline of its own: a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    net::steady_timer resolve_limit(ex, deadline);
    resolve_limit.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const boost::system::error_code& ec) {
        if (auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(url.host, url.port, use_tuple);
    resolve_limit.cancel();
    if (resolve_ec) co_await async::detail::throw_if_cancelled();
    if (resolve_ec == net::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
        resolve_ec = beast::error::timeout;
    }
    if (resolve_ec) co_return failure("resolve " + url.host + ": " + opening_failure_text(resolve_ec, limit));

    auto stream = std::make_unique<tcp_or_tls>(ex, limit);
    if (url.tls) {
        if (result<void> set_up = stream->start_tls(url.host); !set_up) co_return failure(std::move(set_up).error());
    }
    // From here the TCP stream's own expiry holds the deadline: the connection, the TLS handshake
    // and the upgrade all read and write through it.
    stream->tcp().expires_at(deadline);
    // Every resolved address in turn.
    auto [connect_ec, endpoint] = co_await stream->tcp().async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_await async::detail::throw_if_cancelled();
        co_return failure("connect: " + opening_failure_text(connect_ec, limit));
    }
    stream->tcp().socket().set_option(tcp::no_delay(true));
    if (url.tls) {
        if (const boost::system::error_code tls_ec = co_await stream->tls_handshake()) {
            co_await async::detail::throw_if_cancelled();
            co_return failure("TLS handshake: " + opening_failure_text(tls_ec, limit));
        }
    }
    std::unique_ptr<byte_stream> opened = std::move(stream);
    co_return opened;
}

}  // namespace vantrel::detail
