// The server's side of the opening handshake that the loopback test server and the simulated relay
// answer with: other clients than ours (Node's `ws`, browsers) must get through it too.
#include "fixtures/http_upgrade.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Wraps the given header lines in a head: a fixed request line with the query left in the target,
// and the empty line that ends the head.
std::string request(const std::string& fields) {
    return "GET /api/ws/l2?api_key=k HTTP/1.1\r\n" + fields + "\r\n";
}

const std::string good_fields =
    "Host: 127.0.0.1:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Each case goes through the full server path: find where the head ends, parse it, then build the
// answer and see whether it was accepted.
TEST(HttpUpgrade, AnswersASoundRequestAndRefusesTheRest) {
    struct case_t {
        const char* name;
        std::string head;
        std::string status_line;  // of the answer
    };
    const case_t cases[] = {
        {"ours", request(good_fields), "HTTP/1.1 101 Switching Protocols"},
        // Node's ws: other cases, a token list, and an extension offer that the answer leaves out.
        {"another client's",
         request("sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "connection: keep-alive, UPGRADE\r\nupgrade: WebSocket\r\n"
                 "sec-websocket-extensions: permessage-deflate; client_max_window_bits\r\nhost: localhost\r\n"),
         "HTTP/1.1 101 Switching Protocols"},
        {"no key", request("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"a key of 15 bytes",
         request("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\nSec-WebSocket-Version: 13\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"no host",
         request("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"version 8",
         request("Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
         "HTTP/1.1 426 Upgrade Required"},
        {"no upgrade", request("Host: h\r\nConnection: keep-alive\r\n"), "HTTP/1.1 400 Bad Request"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes after the head stand for whatever follows it on the socket, such as a first
        // frame. The end must fall right after the empty line, at the head's own size, and not at
        // the end of the buffer.
        const std::optional<std::size_t> end = vemo_test::head_end(c.head + "after");
        ASSERT_EQ(end, c.head.size());
        const std::optional<vemo_test::http_request> r = vemo_test::parse_request(c.head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->target, "/api/ws/l2?api_key=k");
        bool accepted = false;
        // The answer's status line and the accepted flag are checked separately, because a caller
        // goes by the flag.
        const std::string answer = vemo_test::upgrade_answer(*r, accepted);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
        // The flag must be true exactly when the status is 101. For example, the "version 8" case
        // answers 426 and must leave the flag false.
        EXPECT_EQ(accepted, c.status_line.find(" 101 ") != std::string::npos);
        if (accepted) {
            // The protocol's own example key and answer; nothing is agreed beyond the upgrade.
            EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
            EXPECT_EQ(answer.find("Extensions"), std::string::npos);
            // The answer has to end with the empty line so that the client can read the upgrade's
            // first frame straight after it.
            EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
        }
    }
}

// Without the closing empty line, the head is still incomplete. A leading frame byte, a field with
// no colon, and a POST are each refused; the POST parses but is not counted as an upgrade, even
// with both upgrade fields.
TEST(HttpUpgrade, ReadsOnlyRequests) {
    EXPECT_FALSE(vemo_test::head_end("GET / HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_FALSE(vemo_test::parse_request("\x81\x05hello\r\n\r\n"));
    EXPECT_FALSE(vemo_test::parse_request("GET / HTTP/1.1\r\nno colon here\r\n\r\n"));
    const auto post = vemo_test::parse_request("POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_FALSE(vemo_test::is_upgrade(*post));
}

}  // namespace
