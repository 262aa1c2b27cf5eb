// The bytes under a WebSocket connection: TCP for ws://, TLS over TCP for wss://. The only part of
// the connection that knows which, so that the upgrade and the frames above it are written (and
// compiled) once.
//
// Runtime thread only. One read and one write may be outstanding at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "vantrel/async/task.hpp"
#include "vantrel/result.hpp"
#include "vantrel/url.hpp"

namespace vantrel::detail {

struct io_outcome {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

class byte_stream {
public:
    virtual ~byte_stream() = default;

    // As much as has arrived, at most the buffer's size; waits until something has.
    virtual async::task<io_outcome> read_some(boost::asio::mutable_buffer into) = 0;
    // All of it.
    virtual async::task<boost::system::error_code> write(boost::asio::const_buffer bytes) = 0;
    // The end of what we send: TLS says so with its close_notify first, then the TCP sending side
    // is shut down. Errors do not matter here: the connection is over either way.
    virtual async::task<void> shut_down_sending() = 0;

    // On the TCP socket itself, at once.
    virtual void shut_down_receiving() noexcept = 0;
    virtual void cancel() noexcept = 0;  // outstanding reads and writes end with operation_aborted
    virtual void close() noexcept = 0;

    virtual async::executor get_executor() = 0;

    // Until this is called, every read and write is held to the deadline of the opening (and
    // fails with a text that says "timed out after ..." through failure_text).
    virtual void lift_deadline() noexcept = 0;
    // The text of a failed read or write of the opening.
    virtual std::string failure_text(const boost::system::error_code& ec) const = 0;
};

// Resolves the host, connects to its addresses in turn and, for wss, makes the TLS handshake,
// verifying the server's certificate against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR apply) and its host name, and sending the host name by SNI. Everything before
// `deadline`, which also holds the reads and writes that follow until lift_deadline(); `limit` is
// how the error texts name it. The error names the step that failed ("connect: ...").
async::task<result<std::unique_ptr<byte_stream>>> open_byte_stream(const ws_url& url,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   std::chrono::milliseconds limit);

// "10 s", "250 ms": durations as the connection's error texts show them.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace vantrel::detail
