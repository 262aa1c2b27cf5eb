// A WebSocket client connection (ws:// over TCP, wss:// over TLS) for the relay and the LULD feed.
//
// Runtime thread only, like the rest of the async code. One read and one send (send_text or
// send_close) may be outstanding at the same time; a second read, or a second send while one is
// outstanding, fails at once with an error text instead of touching the stream.
//
// Ping frames from the peer are answered with a pong of the same payload by the connection
// itself, while a read is outstanding; pong frames are swallowed. The connection sends pings of
// its own when a read waits on a silent link (ws_options::idle_timeout). A close frame from the
// peer is answered with a close frame (the WebSocket closing handshake) before read() reports it; read() then
// reports it without waiting for the peer to end the TCP connection.
//
// Cost: one socket read takes in as much as has arrived (up to 64 KiB at a time), and a read
// finds a message already buffered without waiting on anything, so a flood of small frames costs
// one trip through the scheduler per socket read, not per frame.
//
// Dropping the connection object closes the socket at once, without a close frame; an operation
// still outstanding then completes with an error.
//
// Cancellation: an operation of a task that is aborted throws operation_aborted instead of
// answering an error text (which the caller would take for the peer's doing), like the other
// waits of the runtime; the connection is then good only for dropping.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/async/task.hpp"
#include "vantrel/result.hpp"

namespace vantrel {

// What a read brings: a text, binary or close frame, or the end of the stream (the peer ended the
// TCP connection without a close frame).
struct ws_frame {
    enum class kind { text, binary, close, end_of_stream };
    kind type = kind::text;
    // The message, or the close frame's reason; empty at the end of the stream. It lies in the
    // connection's own buffer, which saves a copy per message where the reader decodes in place:
    // valid until the next read on this connection.
    std::string_view data;
};

struct ws_options {
    // A larger message ends the read with an error that names this limit, and the connection is
    // closed with 1009.
    std::size_t max_message_size = 16 * 1024 * 1024;
    // Resolving the host, the TCP connection, TLS and the WebSocket upgrade together; beyond it
    // connect() fails with a "timed out" error.
    std::chrono::milliseconds connect_timeout{10000};
    // An open connection on which a read waits this long with nothing arriving is lost: the read
    // fails with an error that says so. After half of it, a ping is sent, so a peer that is quiet
    // but alive answers and keeps the connection. Only waiting counts: time between reads (a
    // reader busy with a message, or blocked handing it on) is not the peer's silence, and the
    // bytes that came meanwhile are there for the next read.
    std::chrono::milliseconds idle_timeout{30000};
    // How long a closing handshake we started (send_close) may take, and how long the echo of a
    // peer's close frame may take to be written, before the connection is dropped.
    std::chrono::milliseconds close_timeout{5000};
};

class ws_connection {
public:
    // Opens the connection by the standard handshake (no extra header, subprotocol or extension);
    // an answer that names an extension or a subprotocol, or has Sec-WebSocket-Accept twice, fails
    // it, and a declined one names its HTTP status.
    // The URL is one that parse_ws_url() takes. Every address the host resolves to is tried in
    // turn. wss verifies the server's certificate against the system's trust store (SSL_CERT_FILE
    // and SSL_CERT_DIR apply) and its host name, and sends the host name by SNI. The whole attempt
    // is limited to options.connect_timeout. The error is a readable text.
    static async::task<result<ws_connection>> connect(std::string url, ws_options options = {});

    ws_connection(ws_connection&&) noexcept;
    ws_connection& operator=(ws_connection&&) noexcept;
    ~ws_connection();

    // Sends one text frame; completes once it is written.
    async::task<result<void>> send_text(std::string text);

    // Sends a close frame without code and waits for the closing handshake to finish (the peer's
    // close frame, at most options.close_timeout). A read outstanding meanwhile completes with an
    // error. Nothing is written after the close frame, not even the pong of a ping read before it.
    async::task<result<void>> send_close();

    // The next text, binary or close frame, or the end of the stream.
    async::task<result<ws_frame>> read();

    class impl;

private:
    explicit ws_connection(std::shared_ptr<impl> impl);
    std::shared_ptr<impl> impl_;
};

}  // namespace vantrel
