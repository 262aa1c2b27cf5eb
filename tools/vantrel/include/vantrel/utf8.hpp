#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// beyond U+10FFFF). Plain ASCII is checked eight bytes at a time: every relay text frame goes
// through it.
bool valid_utf8(std::string_view text);

// One step of decoding: the sequence at the start of a text.
struct utf8_sequence {
    bool valid = false;
    char32_t code_point = 0;  // when valid
    // When valid, the sequence's length. Otherwise the length of its longest start that could
    // still have become a well-formed sequence (at least one byte): a writer that replaces that
    // many bytes with one U+FFFD follows Unicode's "maximal subpart" practice, and one that skips
    // a single byte instead writes one U+FFFD per byte.
    std::size_t length = 0;
};

// The sequence at the start of `text`, which must not be empty.
utf8_sequence decode_utf8(std::string_view text);

}  // namespace vantrel
