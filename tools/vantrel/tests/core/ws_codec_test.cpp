// The WebSocket frame codec on its own: headers against bytes written out by hand (the examples
// of RFC 6455 among them), so that the client and the loopback servers, which share the codec,
// cannot agree on a mistake.
#include "vantrel/ws_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace wc = vantrel::ws_codec;
using status = wc::head_result::status;

// Writes a frame byte by byte: each value in 0..255 becomes one char.
std::string bytes(std::initializer_list<unsigned> list) {
    std::string out;
    for (unsigned b : list) out.push_back(static_cast<char>(b));
    return out;
}

TEST(WsCodec, ReadsFrameHeaders) {
    // length and size are checked only for complete headers and why only for bad ones; fin, op and
    // masked are read back from the first byte and the sender.
    struct case_t {
        const char* name;
        std::string head;
        wc::sender from;
        status state;
        std::uint64_t length = 0;  // complete: the payload's length and the header's size
        std::size_t size = 0;
        std::optional<wc::fault> why = std::nullopt;  // bad
    };
    const auto server = wc::sender::server;
    const auto client = wc::sender::client;
    // In the second byte the top bit means masked, and the low seven bits give the length: up to
    // 125 directly, 126 for a 16-bit length after it, 127 for a 64-bit one. size counts these
    // bytes plus four for a masking key, so a masked 64-bit header is 2 + 8 + 4 = 14. Server
    // frames must be unmasked and client frames masked.
    const case_t cases[] = {
        {"7-bit length", bytes({0x81, 0x05}), server, status::complete, 5, 2},
        {"7-bit, the largest", bytes({0x82, 0x7d}), server, status::complete, 125, 2},
        {"16-bit length", bytes({0x82, 0x7e, 0x01, 0x00}), server, status::complete, 256, 4},
        {"16-bit, the smallest", bytes({0x82, 0x7e, 0x00, 0x7e}), server, status::complete, 126, 4},
        {"16-bit, the largest", bytes({0x82, 0x7e, 0xff, 0xff}), server, status::complete, 65535, 4},
        {"64-bit length", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}), server, status::complete, 65536, 10},
        {"64-bit, the largest", bytes({0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), server,
         status::complete, 0x7fffffffffffffffull, 10},
        {"masked 7-bit", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}), client, status::complete, 5, 6},
        {"masked 16-bit", bytes({0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4}), client, status::complete, 256, 8},
        {"masked 64-bit", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}), client, status::complete, 65536, 14},
        {"the first fragment", bytes({0x01, 0x03}), server, status::complete, 3, 2},
        {"a middle fragment", bytes({0x00, 0x03}), server, status::complete, 3, 2},
        {"a ping", bytes({0x89, 0x05}), server, status::complete, 5, 2},
        {"a close of 125 bytes", bytes({0x88, 0x7d}), server, status::complete, 125, 2},
        {"an empty pong", bytes({0x8a, 0x00}), server, status::complete, 0, 2},

        {"nothing yet", "", server, status::incomplete},
        {"one byte", bytes({0x81}), server, status::incomplete},
        {"16-bit length cut short", bytes({0x82, 0x7e, 0x01}), server, status::incomplete},
        {"64-bit length cut short", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0}), server, status::incomplete},
        {"masking key cut short", bytes({0x81, 0x85, 0x37, 0xfa, 0x21}), client, status::incomplete},

        {"a reserved bit", bytes({0xc1, 0x05}), server, status::bad, 0, 0, wc::fault::reserved_bits},
        {"reserved bit 3", bytes({0x91, 0x05}), server, status::bad, 0, 0, wc::fault::reserved_bits},
        {"opcode 3", bytes({0x83, 0x00}), server, status::bad, 0, 0, wc::fault::bad_opcode},
        {"opcode 11", bytes({0x8b, 0x00}), server, status::bad, 0, 0, wc::fault::bad_opcode},
        {"a masked server frame", bytes({0x81, 0x85}), server, status::bad, 0, 0, wc::fault::masked},
        {"an unmasked client frame", bytes({0x81, 0x05}), client, status::bad, 0, 0, wc::fault::unmasked},
        {"a ping of 126 bytes", bytes({0x89, 0x7e}), server, status::bad, 0, 0, wc::fault::control_size},
        {"a fragmented ping", bytes({0x09, 0x05}), server, status::bad, 0, 0, wc::fault::control_fragment},
        {"a fragmented close", bytes({0x08, 0x00}), server, status::bad, 0, 0, wc::fault::control_fragment},
        {"125 in 16 bits", bytes({0x82, 0x7e, 0x00, 0x7d}), server, status::bad, 0, 0, wc::fault::non_canonical},
        {"65535 in 64 bits", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), server, status::bad, 0, 0,
         wc::fault::non_canonical},
        {"the top bit of 64", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), server, status::bad, 0, 0,
         wc::fault::non_canonical},
    };
    // Faults traced from the table: a reserved bit set in the first byte; an opcode outside the
    // defined ones, such as 3 or 11; a mask present or absent against the sender's rule; a close
    // or ping over 125 bytes or without fin; a length written in a longer form than it needs, or
    // with the top bit of the 64-bit form set.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const wc::head_result r = wc::parse_head(c.head, c.from);
        // ASSERT stops a case with the wrong state before it reads fields that only a complete
        // header fills.
        ASSERT_EQ(r.state, c.state);
        if (c.state == status::bad) {
            EXPECT_EQ(r.why, *c.why);
        } else if (c.state == status::complete) {
            EXPECT_EQ(r.head.length, c.length);
            EXPECT_EQ(r.head.size, c.size);
            // fin is the top bit of the first byte and the opcode its low four bits.
            EXPECT_EQ(r.head.fin, (static_cast<unsigned char>(c.head[0]) & 0x80) != 0);
            EXPECT_EQ(r.head.op, static_cast<unsigned char>(c.head[0]) & 0x0f);
            EXPECT_EQ(r.head.masked, c.from == client);
        }
    }
}

TEST(WsCodec, ABadHeaderShowsBeforeTheRestArrives) {
    // Bytes after the first two would make no difference: the reader learns it at once.
    EXPECT_EQ(wc::parse_head(bytes({0xc2, 0x7f}), wc::sender::server).state, status::bad);
    // A client's ping announcing a 16-bit length is too big for a control frame, which the second
    // byte alone shows.
    EXPECT_EQ(wc::parse_head(bytes({0x89, 0xfe}), wc::sender::client).state, status::bad);
    // This one needs its extended length first: 5 written in 16 bits is non-canonical, decided
    // once four bytes are in.
    EXPECT_EQ(wc::parse_head(bytes({0x82, 0x7e, 0x00, 0x05}), wc::sender::server).state, status::bad);
}

TEST(WsCodec, BuildsTheFramesOfTheProtocolExamples) {
    // Masking XORs payload byte i with key byte i % 4, so 'H' (0x48) with 0x37 gives 0x7f.
    const wc::mask_key key{0x37, 0xfa, 0x21, 0x3d};
    EXPECT_EQ(wc::frame(wc::opcode::text, "Hello"), bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(wc::masked_frame(wc::opcode::text, "Hello", key),
              bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    // Passing false for fin leaves the top bit clear (0x01); the closing continuation frame sets
    // it (0x80).
    EXPECT_EQ(wc::frame(wc::opcode::text, "Hel", false) + wc::frame(wc::opcode::continuation, "lo"),
              bytes({0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}));
    EXPECT_EQ(wc::frame(wc::opcode::ping, "Hello"), bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(wc::masked_frame(wc::opcode::pong, "Hello", key),
              bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    // Only the header is compared: 256 needs the 16-bit form and 65536 the 64-bit form.
    EXPECT_EQ(wc::frame(wc::opcode::binary, std::string(256, 'x')).substr(0, 4), bytes({0x82, 0x7e, 0x01, 0x00}));
    EXPECT_EQ(wc::frame(wc::opcode::binary, std::string(65536, 'x')).substr(0, 10),
              bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}));
}

// What is built reads back as it was meant, at each edge between the three length forms.
TEST(WsCodec, BuiltFramesReadBack) {
    const wc::mask_key key{0xa1, 0x02, 0xf3, 0x44};
    // The sizes sit on both sides of each edge: 125 is the last 7-bit length, 126 the first
    // 16-bit, 65535 the last 16-bit and 65536 the first 64-bit.
    for (const std::size_t n : {0, 1, 125, 126, 65535, 65536, 70000}) {
        SCOPED_TRACE(n);
        std::string payload(n, '\0');
        // A varied pattern that wraps at 256, so a byte masked with the wrong key byte would
        // differ from the payload.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
        for (const bool masked : {false, true}) {
            // fin is passed as false, so the read-back also shows that both builders keep the
            // flag.
            std::string out = masked ? wc::masked_frame(wc::opcode::binary, payload, key, false)
                                     : wc::frame(wc::opcode::binary, payload, false);
            const wc::head_result r = wc::parse_head(out, masked ? wc::sender::client : wc::sender::server);
            ASSERT_EQ(r.state, status::complete);
            EXPECT_FALSE(r.head.fin);
            EXPECT_EQ(r.head.op, wc::opcode::binary);
            EXPECT_EQ(r.head.length, n);
            // The frame is exactly the header plus the payload, with nothing before or after.
            ASSERT_EQ(out.size(), r.head.size + n);
            if (masked) {
                EXPECT_EQ(r.head.key, key);
                // Unmasking works in place on the bytes after the header, using the key the reader
                // found.
                wc::unmask(out.data() + r.head.size, n, r.head.key);
            }
            EXPECT_EQ(out.substr(r.head.size), payload);
        }
    }
}

TEST(WsCodec, DataFramesFollowTheFragmentRules) {
    using wc::opcode::binary, wc::opcode::close, wc::opcode::continuation, wc::opcode::ping, wc::opcode::text;
    // The second argument says whether a fragmented message is still open. Control frames such as
    // ping and close may come in its middle. A continuation with nothing open, and a new text or
    // binary frame while one is open, are the two faults.
    EXPECT_EQ(wc::sequence_fault(text, false), std::nullopt);
    EXPECT_EQ(wc::sequence_fault(binary, false), std::nullopt);
    EXPECT_EQ(wc::sequence_fault(continuation, true), std::nullopt);
    EXPECT_EQ(wc::sequence_fault(ping, true), std::nullopt);  // between fragments
    EXPECT_EQ(wc::sequence_fault(close, true), std::nullopt);
    EXPECT_EQ(wc::sequence_fault(continuation, false), wc::fault::lone_continuation);
    EXPECT_EQ(wc::sequence_fault(text, true), wc::fault::interleaved_data);
    EXPECT_EQ(wc::sequence_fault(binary, true), wc::fault::interleaved_data);
}

TEST(WsCodec, ReadsClosePayloads) {
    struct case_t {
        const char* name;
        std::string payload;
        std::uint16_t code = 0;
        std::string reason;
        std::optional<wc::fault> why = std::nullopt;
    };
    // The code is read big-endian from the first two bytes (0x03 0xe8 is 1000). An empty payload
    // gives code 0 and no reason, and a single byte is too short. 1005 and 999 are refused, and
    // the reason must be complete UTF-8.
    const case_t cases[] = {
        {"nothing", "", 0, ""},
        {"a code", bytes({0x03, 0xe8}), 1000, ""},
        {"a code and a reason", bytes({0x03, 0xe8}) + "bye \xC3\xA9", 1000, "bye \xC3\xA9"},
        {"an application's code", bytes({0x0f, 0xa0}), 4000, ""},
        {"half a code", bytes({0x03}), 0, "", wc::fault::close_size},
        {"1005, which is never sent", bytes({0x03, 0xed}), 0, "", wc::fault::close_code},
        {"999", bytes({0x03, 0xe7}), 0, "", wc::fault::close_code},
        {"a reason that is not UTF-8", bytes({0x03, 0xe8, 0xc3}), 0, "", wc::fault::bad_utf8},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = wc::parse_close(c.payload);
        if (c.why) {
            ASSERT_TRUE(std::holds_alternative<wc::fault>(r));
            EXPECT_EQ(std::get<wc::fault>(r), *c.why);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<wc::close_info>(r));
        EXPECT_EQ(std::get<wc::close_info>(r).code, c.code);
        EXPECT_EQ(std::get<wc::close_info>(r).reason, c.reason);
    }
    // close_payload writes the code big-endian, followed by the reason's bytes as given.
    EXPECT_EQ(wc::close_payload(1009), bytes({0x03, 0xf1}));
    EXPECT_EQ(wc::close_payload(1000, "bye"), bytes({0x03, 0xe8, 'b', 'y', 'e'}));
}

TEST(WsCodec, KnowsWhichCloseCodesMayBeSent) {
    // From the two lists: 1004, 1005, 1006 and 1015 are refused among the 1000s, as are codes
    // below 1000, from 1016 to 2999, and from 5000 up.
    for (const unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1009u, 1011u, 1014u, 3000u, 4999u}) {
        EXPECT_TRUE(wc::valid_close_code(code)) << code;
    }
    for (const unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u}) {
        EXPECT_FALSE(wc::valid_close_code(code)) << code;
    }
}

TEST(WsCodec, AnswersTheHandshakeKeyAsTheProtocolExampleDoes) {
    // The answer is derived from the client's key by the protocol's handshake rule; this pair is
    // the protocol's own example.
    EXPECT_EQ(wc::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
