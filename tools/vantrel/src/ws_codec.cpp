/*
 * Encodes and checks WebSocket frames. parse_head decodes a frame header from buffered bytes and
 * ends in one of three ways: with too few bytes, as bad with a fault that fault_text words for a
 * log, or as complete with the header's size and mask key. sequence_fault judges each opcode
 * against whether a fragmented message is open, a state the caller keeps. The append and frame
 * functions write a header and payload, masking the payload in place when asked. Close payloads
 * are built and checked, and accept_key derives the handshake answer.
 */
#include "vantrel/ws_codec.hpp"

#include "vantrel/utf8.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vantrel::ws_codec {

std::string_view fault_text(fault f) {
    // Worded as the errors of the HTTP upgrade are, so that a log line reads the same whichever
    // step failed.
    switch (f) {
    case fault::reserved_bits:
        return "The WebSocket frame contained illegal reserved bits";
    case fault::bad_opcode:
        return "The WebSocket frame contained an illegal opcode";
    case fault::masked:
        return "The WebSocket frame was masked";
    case fault::unmasked:
        return "The WebSocket frame was unmasked";
    case fault::control_size:
        return "The WebSocket control frame size was invalid";
    case fault::control_fragment:
        return "The WebSocket control frame was fragmented";
    case fault::non_canonical:
        return "The WebSocket frame size was not canonical";
    case fault::lone_continuation:
        return "The WebSocket continuation frame was unexpected";
    case fault::interleaved_data:
        return "The WebSocket data frame was unexpected";
    case fault::close_size:
        return "The WebSocket close frame payload size was invalid";
    case fault::close_code:
        return "The WebSocket close frame reason code was invalid";
    case fault::bad_utf8:
        return "The WebSocket frame payload was not valid utf8";
    }
    // Reached only for a value outside the named faults.
    return "The WebSocket frame was invalid";
}

// Whenever the bytes run out before the header does, r is returned with its default state, and the
// caller waits for more bytes.
head_result parse_head(std::string_view bytes, sender from) {
    head_result r;
    const auto bad = [&r](fault why) {
        r.state = head_result::status::bad;
        r.why = why;
        return r;
    };
    if (bytes.size() < 2) return r;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    frame_head& h = r.head;
    h.fin = (byte(0) & 0x80) != 0;
    h.op = static_cast<std::uint8_t>(byte(0) & 0x0F);
    h.masked = (byte(1) & 0x80) != 0;
    // A frame with any of the three reserved bits set is refused.
    if ((byte(0) & 0x70) != 0) return bad(fault::reserved_bits);
    // `from` names the frame's sender: frames from a server must be unmasked, and frames from a
    // client must be masked.
    if (from == sender::server && h.masked) return bad(fault::masked);
    if (from == sender::client && !h.masked) return bad(fault::unmasked);
    switch (h.op) {
    case opcode::continuation:
    case opcode::text:
    case opcode::binary:
    case opcode::close:
    case opcode::ping:
    case opcode::pong:
        break;
    default:
        return bad(fault::bad_opcode);
    }
    // Values 0 to 125 are the length itself. A value of 126 means a 16-bit length follows, and 127
    // means a 64-bit length follows.
    const unsigned len7 = byte(1) & 0x7F;
    // Control frames must fit the 7-bit form and must not be split.
    if (is_control(h.op) && len7 > 125) return bad(fault::control_size);
    if (is_control(h.op) && !h.fin) return bad(fault::control_fragment);

    std::size_t at = 2;
    if (len7 < 126) {
        h.length = len7;
    } else if (len7 == 126) {
        if (bytes.size() < 4) return r;
        h.length = (std::uint64_t{byte(2)} << 8) | byte(3);
        at = 4;
        // The shortest form is required. For example, 126 followed by 00 05 encodes 5, which fits
        // in seven bits, so it is refused.
        if (h.length < 126) return bad(fault::non_canonical);
    } else {
        if (bytes.size() < 10) return r;
        for (std::size_t i = 2; i < 10; ++i) h.length = (h.length << 8) | byte(i);
        at = 10;
        // The top bit must be clear, which also keeps every length within a 64-bit size.
        if (h.length < 65536 || (h.length >> 63) != 0) return bad(fault::non_canonical);
    }
    // h.size counts 2 bytes, plus 2 or 8 for an extended length, plus 4 for a mask key, so it is
    // at most 14.
    if (h.masked) {
        if (bytes.size() < at + 4) return r;
        for (std::size_t i = 0; i < 4; ++i) h.key[i] = byte(at + i);
        at += 4;
    }
    h.size = at;
    r.state = head_result::status::complete;
    return r;
}

std::optional<fault> sequence_fault(std::uint8_t op, bool message_open) {
    // A continuation needs an open message, and a new text or binary frame must not start inside
    // one.
    if (op == opcode::continuation && !message_open) return fault::lone_continuation;
    if ((op == opcode::text || op == opcode::binary) && message_open) return fault::interleaved_data;
    return std::nullopt;
}

void unmask(char* data, std::size_t n, const mask_key& key) {
    // Key bytes cycle through i & 3. Since XOR undoes itself, the same call both masks and
    // unmasks.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ static_cast<char>(key[i & 3]));
}

namespace {

// Always picks the shortest length form, which parse_head requires. For example, 300 writes 126,
// then 01 2C.
void append_head(std::string& out, std::uint8_t op, std::uint64_t n, bool fin, bool masked) {
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | op));
    if (n < 126) {
        out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
}

}  // namespace

void append_frame(std::string& out, std::uint8_t op, std::string_view payload, bool fin) {
    append_head(out, op, payload.size(), fin, false);
    out.append(payload);
}

void append_masked_frame(std::string& out, std::uint8_t op, std::string_view payload, const mask_key& key, bool fin) {
    append_head(out, op, payload.size(), fin, true);
    // The key sits between the length and the payload, and the payload is masked after it has been
    // copied in.
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    const std::size_t at = out.size();
    out.append(payload);
    unmask(out.data() + at, payload.size(), key);
}

std::string frame(std::uint8_t op, std::string_view payload, bool fin) {
    std::string out;
    // 10 bytes is the largest unmasked header.
    out.reserve(payload.size() + 10);
    append_frame(out, op, payload, fin);
    return out;
}

std::string masked_frame(std::uint8_t op, std::string_view payload, const mask_key& key, bool fin) {
    std::string out;
    out.reserve(payload.size() + max_head_size);
    append_masked_frame(out, op, payload, key, fin);
    return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    // The code goes first, most significant byte first. For example, 1000 becomes 03 E8.
    std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    out.append(reason);
    return out;
}

std::variant<close_info, fault> parse_close(std::string_view payload) {
    // An empty close payload is allowed and carries no code, while a single byte cannot hold one.
    if (payload.empty()) return close_info{};
    if (payload.size() == 1) return fault::close_size;
    const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
    if (!valid_close_code(code)) return fault::close_code;
    const std::string_view reason = payload.substr(2);
    // The reason text after the code must be valid UTF-8.
    if (!valid_utf8(reason)) return fault::bad_utf8;
    return close_info{code, reason};
}

// Accepts 3000 to 4999 and 1000 to 1014, except 1004, 1005 and 1006. For example, 1001 passes
// while 1005 and 2000 fail.
bool valid_close_code(unsigned code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

std::string accept_key(std::string_view key) {
    // The client's key is joined with a fixed suffix, hashed with SHA-1 and Base64-encoded.
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // A 20-byte digest encodes to 28 Base64 characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence 29 bytes. n returns 28.
    char text[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), digest, SHA_DIGEST_LENGTH);
    return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace vantrel::ws_codec
