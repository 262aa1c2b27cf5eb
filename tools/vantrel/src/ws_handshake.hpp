// The WebSocket opening handshake, from the client's side, on a freshly opened byte stream: the
// upgrade request with a new key, then the answer checked field by field.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "byte_stream.hpp"
#include "vantrel/async/task.hpp"
#include "vantrel/result.hpp"
#include "vantrel/url.hpp"

namespace vantrel::detail {

// The standard request for `url` (no extra header, subprotocol or extension) and its answer. A
// declined upgrade names its HTTP status; an answer that names an extension or a subprotocol, or
// has Sec-WebSocket-Accept twice, fails it. Bytes that came behind the answer stay in `in`: they
// are the first of the frames.
async::task<result<void>> upgrade(byte_stream& stream, const ws_url& url, boost::beast::flat_buffer& in);

}  // namespace vantrel::detail
