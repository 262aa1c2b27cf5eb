// WebSocket framing with no I/O: frame headers read and written, masking, close payloads and the
// opening handshake's accept key. Both ends use it: the client connection (masked frames out,
// plain frames in) and the loopback servers of the tests and the simulated relay (the reverse).
//
// A reader keeps the bytes that have arrived in a buffer of its own and asks parse_head() about
// its front: once the header is complete and the whole payload is there, the frame is
// head.size + head.length bytes long, and its payload starts at head.size (still masked when
// head.masked; unmask() turns it back).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::ws_codec {

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

// Ping, pong and close: short, never fragmented, allowed between the fragments of a message.
constexpr bool is_control(std::uint8_t op) {
    return op >= opcode::close;
}

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t bad_payload = 1007;  // a text message that is not UTF-8
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

// The four bytes a client's frame is masked with, in wire order.
using mask_key = std::array<unsigned char, 4>;

// A client masks every frame and a server never does: the reader says which it expects.
enum class sender { client, server };

// What is wrong with a frame or a close payload. Each has a readable text (fault_text).
enum class fault {
    reserved_bits,      // a reserved bit is set (we agree on no extension)
    bad_opcode,         // an opcode the protocol does not define
    masked,             // a server's frame is masked
    unmasked,           // a client's frame is not
    control_size,       // a control frame longer than 125 bytes
    control_fragment,   // a control frame without FIN
    non_canonical,      // a length written in more bytes than it needs
    lone_continuation,  // a continuation frame with no message begun
    interleaved_data,   // a text or binary frame while a fragmented message is unfinished
    close_size,         // a close payload of one byte: half a code
    close_code,         // a close code nobody may send
    bad_utf8,           // text that is not UTF-8 (a text message or a close reason)
};

std::string_view fault_text(fault f);

struct frame_head {
    bool fin = false;
    std::uint8_t op = 0;
    bool masked = false;
    mask_key key{};            // when masked
    std::uint64_t length = 0;  // of the payload
    std::size_t size = 0;      // of the header itself, the masking key included
};

struct head_result {
    enum class status { complete, incomplete, bad };
    status state = status::incomplete;
    frame_head head;  // when complete
    fault why{};      // when bad
};

// The header of the frame at the front of `bytes`, which may hold less than the whole frame (or
// even less than the header: then incomplete). A bad header is told as soon as its first bytes
// show it, however little has arrived.
head_result parse_head(std::string_view bytes, sender from);

// Whether a data frame may come now: `message_open` while a fragmented message is unfinished.
// Control frames may always come.
std::optional<fault> sequence_fault(std::uint8_t op, bool message_open);

// A complete header is at most this long: as much as a reader must have to know.
inline constexpr std::size_t max_head_size = 14;

// XORs `n` bytes at `data` with the key, as the payload's bytes from the start. Masking and
// unmasking are the same operation.
void unmask(char* data, std::size_t n, const mask_key& key);

// Appends one frame to `out`: a server's (not masked), or a client's, masked with `key`.
void append_frame(std::string& out, std::uint8_t op, std::string_view payload, bool fin = true);
void append_masked_frame(std::string& out, std::uint8_t op, std::string_view payload, const mask_key& key,
                         bool fin = true);

// The same as one new string.
std::string frame(std::uint8_t op, std::string_view payload, bool fin = true);
std::string masked_frame(std::uint8_t op, std::string_view payload, const mask_key& key, bool fin = true);

// A close frame's payload: the code and the reason. A close frame may also carry nothing at all,
// which is the empty payload.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

struct close_info {
    std::uint16_t code = 0;   // 0: the frame carried none
    std::string_view reason;  // within the payload
};

// A received close payload read back: its code and reason, or what is wrong with it.
std::variant<close_info, fault> parse_close(std::string_view payload);

// Whether an endpoint may send `code` in a close frame (1005 and 1006 are only ever reported
// locally, 1004 is reserved; 3000 to 4999 belong to libraries and applications).
bool valid_close_code(unsigned code);

// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key: base64(SHA-1(key + the protocol's GUID)).
std::string accept_key(std::string_view key);

}  // namespace vantrel::ws_codec
