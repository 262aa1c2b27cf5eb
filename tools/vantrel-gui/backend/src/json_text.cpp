/*
 * Appends pieces of JSON text to a caller's string: quoted strings with escapes, where broken
 * UTF-8 becomes U+FFFD, doubles in shortest round-trip form that always read as floats, and signed
 * and unsigned integers. Each function only appends, so a caller builds an object by calling them
 * in order between its own braces and commas.
 */
#include "json_text.hpp"

#include <vantrel/utf8.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace vantrel_gui::detail {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Each round takes one decoded sequence. A valid multibyte one is copied byte for byte, and
    // only a single byte reaches the escape switch, so escaping never splits a character.
    while (!text.empty()) {
        // One replacement character stands for each broken sequence.
        const vantrel::utf8_sequence sequence = vantrel::decode_utf8(text);
        if (!sequence.valid) {
            out.append(replacement_character);
            text.remove_prefix(sequence.length);
            continue;
        }
        if (sequence.length > 1) {
            out.append(text.substr(0, sequence.length));
            text.remove_prefix(sequence.length);
            continue;
        }
        const char c = text.front();
        text.remove_prefix(1);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out.append("\\u00");
                out.push_back(hex[(c >> 4) & 0x0F]);
                out.push_back(hex[c & 0x0F]);
            } else {
                // Any other single byte of 0x20 or above is written unchanged.
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    std::array<char, 32> buffer{};
    // With no format argument, to_chars picks the shortest text that reads back as the same
    // double.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;  // 32 bytes hold every shortest double
    const std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = digits.find('e');
    // Plain notation: 0.5 stays "0.5", while 100 comes out as "100" and gets ".0" appended.
    if (e == std::string_view::npos) {
        out.append(digits);
        // A whole number comes out as bare digits ("0", "-0", "100"), which the page would read
        // back fine but which would no longer look like a float on the wire.
        if (digits.find('.') == std::string_view::npos) out.append(".0");
        return;
    }
    // The exponent comes padded ("1e-07", "1e+16"); its shortest form has neither the '+' nor
    // the leading zeros ("1e-7", "1e16").
    out.append(digits.substr(0, e + 1));
    std::string_view exponent = digits.substr(e + 1);
    // Example: "1e-07" keeps "1e", writes '-', drops the sign and then the leading zero, giving
    // "1e-7". "1e+16" becomes "1e16". The size check keeps at least one digit.
    if (exponent.front() == '-') out.push_back('-');
    if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(exponent);
}

void append_json_int(std::string& out, std::int64_t value) {
    // 24 bytes cover the 20 characters of the most negative int64, sign included.
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;
    out.append(buffer.data(), end);
}

void append_json_uint(std::string& out, std::uint64_t value) {
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;
    out.append(buffer.data(), end);
}

}  // namespace vantrel_gui::detail
