/*
 * Validates and decodes UTF-8 text. decode_utf8 reads one sequence from the front of a non-empty
 * text and reports its validity, code point and byte length. valid_utf8 walks a whole text,
 * skipping ASCII eight bytes at a time and handing every other byte to decode_utf8.
 */
#include "vantrel/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vantrel {

// Precondition: text is not empty, since byte(0) is read unchecked.
utf8_sequence decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {true, lead, 1};

    // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and code points
    // beyond U+10FFFF (F4); every later byte is a plain continuation byte.
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes used as leads, the overlong leads C0 and C1, and F5 and above all
        // fail at once with length 1.
        return {false, 0, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A sequence cut short by the end of the text fails here too. For example, E2 82 AC builds
        // 0x02, then 0x82, then 0x20AC.
        if (i >= text.size() || byte(i) < low || byte(i) > high) return {false, 0, i};
        code_point = (code_point << 6) | (byte(i) & 0x3F);
        // Only the second byte has a narrowed range, so the bounds return to 80 to BF after it.
        low = 0x80;
        high = 0xBF;
    }
    return {true, code_point, length};
}

bool valid_utf8(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        if (end - p >= 8) {
            std::uint64_t word;
            // memcpy reads eight bytes without any alignment requirement on p.
            std::memcpy(&word, p, 8);
            // A clear top bit in all eight bytes means all of them are ASCII.
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const utf8_sequence sequence = decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (!sequence.valid) return false;
        p += sequence.length;
    }
    return true;
}

}  // namespace vantrel
