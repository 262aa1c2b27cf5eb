#pragma once

// JSON's number grammar, for readers that look at the text before (or instead of) the JSON reader:
// an optional '-', then '0' or a digit run that does not start with '0', then an optional fraction
// ('.' and digits), then an optional exponent ('e' or 'E', an optional sign, digits).

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantrel {

struct json_number_span {
    std::size_t length = 0;  // the characters the number takes at the start of the text
    bool integral = false;   // written without fraction and exponent
};

// The number at the start of `text`, which may go on after it ("12," gives 2 characters).
// Nothing when the text does not start with one, or when a fraction or an exponent is left without
// its digits ("1.", "1e+"): such a text is no number, whatever follows.
constexpr std::optional<json_number_span> scan_json_number(std::string_view text) {
    std::size_t i = 0;
    const auto digit_run = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digit_run()) {
        return std::nullopt;
    }
    json_number_span out;
    out.integral = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        out.integral = false;
        if (!digit_run()) return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        out.integral = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit_run()) return std::nullopt;
    }
    out.length = i;
    return out;
}

// The whole of `text` is one JSON number.
constexpr bool is_json_number(std::string_view text) {
    const std::optional<json_number_span> n = scan_json_number(text);
    return n && n->length == text.size();
}

}  // namespace vantrel
