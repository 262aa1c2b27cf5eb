#include "json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace vantrel_gui::detail {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or, when it is ill-formed, the
// negated length of its maximal valid prefix (at least one byte), so that one replacement
// character stands for each broken sequence.
std::ptrdiff_t utf8_sequence(std::string_view s)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) return -static_cast<std::ptrdiff_t>(i);
        const unsigned char c = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return -static_cast<std::ptrdiff_t>(i);
    }
    return static_cast<std::ptrdiff_t>(length);
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        const std::ptrdiff_t n = utf8_sequence(text);
        if (n < 0) {
            out.append(replacement_character);
            text.remove_prefix(static_cast<std::size_t>(-n));
            continue;
        }
        if (n > 1) {
            out.append(text.substr(0, static_cast<std::size_t>(n)));
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const char c = text.front();
        text.remove_prefix(1);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out.append("\\u00");
                out.push_back(hex[(c >> 4) & 0x0F]);
                out.push_back(hex[c & 0x0F]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

void append_json_double(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;  // 32 bytes hold every shortest double
    const std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = digits.find('e');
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
    if (exponent.front() == '-') out.push_back('-');
    if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(exponent);
}

void append_json_int(std::string& out, std::int64_t value)
{
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;
    out.append(buffer.data(), end);
}

void append_json_uint(std::string& out, std::uint64_t value)
{
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;
    out.append(buffer.data(), end);
}

}  // namespace vantrel_gui::detail
