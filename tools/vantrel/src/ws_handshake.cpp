#include "ws_handshake.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/evp.h>

#include "mask_source.hpp"
#include "vantrel/ws_codec.hpp"

namespace vantrel::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

std::string new_handshake_key() {
    unsigned char raw[16];
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = next_mask_word();
        std::memcpy(raw + 4 * i, &word, 4);
    }
    char text[25];
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), raw, sizeof(raw));
    return std::string(text, static_cast<std::size_t>(n));
}

// The fields of the opening handshake itself, nothing else: no User-Agent, subprotocol or
// extension. The URL has no blank or control character (parse_ws_url), so the target goes as it is.
std::string request_for(const ws_url& url, const std::string& key) {
    return "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host_header +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Whether the field is present and lists `token` (case-insensitive).
bool lists_token(const http::response_header<>& h, http::field f, std::string_view token) {
    const auto it = h.find(f);
    return it != h.end() && http::token_list(it->value()).exists(token);
}

// Texts of our own start with this; Beast's texts name the handshake themselves.
failure handshake_failure(std::string_view what) {
    return failure("WebSocket handshake: " + std::string(what));
}

failure refused(websocket::error why) {
    return failure(make_error_code(why).message());
}

// We ask for no extension and no subprotocol, so a server that names one frames its messages in a
// way we do not read (a compressing one sets the reserved bits): better refused at the upgrade than
// failed on every frame. What it named is shown as far as a log line needs it: the field may run
// to kilobytes.
failure not_asked_for(http::field f, std::string_view value) {
    const char* what = f == http::field::sec_websocket_extensions ? "an extension" : "a subprotocol";
    std::string text =
        "WebSocket handshake: " + std::string(http::to_string(f)) + " names " + what + " that was not asked for";
    constexpr std::size_t shown = 100;
    if (!value.empty()) {
        text += " (" + std::string(value.substr(0, shown)) + (value.size() > shown ? "...)" : ")");
    }
    return failure(std::move(text));
}

constexpr http::field never_asked_for[] = {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol};

// The HTTP reader refuses a field value with a control byte before the fields can be looked up; it
// has taken in the fields before the bad one, so that one leads `rest`. In a field we never asked
// for, such a value is refused for being named at all, like any other.
std::optional<failure> not_asked_for_in_refused_field(std::string_view rest) {
    const std::string_view line = rest.substr(0, rest.find("\r\n"));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (const http::field f : never_asked_for) {
        if (beast::iequals(line.substr(0, colon), http::to_string(f))) return not_asked_for(f, value);
    }
    return std::nullopt;
}

// The answer's header: bytes are read until it is whole, and what follows it stays in `in`.
async::task<boost::system::error_code> read_answer(byte_stream& stream, beast::flat_buffer& in,
                                                   http::response_parser<http::empty_body>& parser) {
    for (;;) {
        boost::system::error_code ec;
        in.consume(parser.put(in.data(), ec));
        // The parser stops at the end of the header; need_more until then.
        if (ec != http::error::need_more) co_return ec;
        // Read as Beast's own reader would: how much goes into one read decides which answers near
        // the header limit are taken, since the parser measures that limit per call.
        const io_outcome got = co_await stream.read_some(in.prepare(beast::read_size(in, 65536)));
        in.commit(got.bytes);
        if (got.ec == net::error::eof) {
            // The peer ended the connection: within an answer, or before it began.
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec ? ec : http::error::partial_message;
        }
        if (got.ec) co_return got.ec;
    }
}

}  // namespace

async::task<result<void>> upgrade(byte_stream& stream, const ws_url& url, beast::flat_buffer& in) {
    const std::string key = new_handshake_key();
    const std::string request = request_for(url, key);
    if (const boost::system::error_code ec = co_await stream.write(net::buffer(request))) {
        co_return handshake_failure(stream.failure_text(ec));
    }

    http::response_parser<http::empty_body> parser;
    const boost::system::error_code read_ec = co_await read_answer(stream, in, parser);
    if (read_ec == http::error::bad_value) {
        const std::string_view rest(static_cast<const char*>(in.data().data()), in.size());
        if (std::optional<failure> text = not_asked_for_in_refused_field(rest)) co_return std::move(*text);
    }
    if (read_ec) co_return handshake_failure(stream.failure_text(read_ec));

    const http::response_header<>& answer = parser.get().base();
    if (answer.version() != 11) co_return refused(websocket::error::bad_http_version);
    // The status tells a refused API key (401) from a wrong path (404).
    if (answer.result() != http::status::switching_protocols) {
        co_return failure(make_error_code(websocket::error::upgrade_declined).message() + " (HTTP " +
                          std::to_string(answer.result_int()) + ")");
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
    co_return result<void>{};
}

}  // namespace vantrel::detail
