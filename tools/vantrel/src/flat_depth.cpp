// The flat depth message: most relay frames are depth operations of one plain shape, decoded here
// straight from the text, without building a JSON value.
#include "vantrel/protocol.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/json_number.hpp"

#include "relay_values.hpp"

namespace vantrel {

namespace {

struct flat_value {
    enum class kind { string, number, other } type = kind::other;
    std::string_view text;  // the string's content, or the number as written
    bool integral = false;  // a number without fraction or exponent
};

class flat_scanner {
public:
    explicit flat_scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Walks the object, handing each member to `on_member(key, value)`; false as soon as the text
    // leaves the flat shape.
    template <class F>
    bool members(F&& on_member) {
        skip_blanks();
        if (!take('{')) return false;
        skip_blanks();
        if (take('}')) return at_end();
        for (;;) {
            std::string_view key;
            flat_value value;
            if (!string(key)) return false;
            skip_blanks();
            if (!take(':')) return false;
            skip_blanks();
            if (!scalar(value)) return false;
            if (!on_member(key, value)) return false;
            skip_blanks();
            if (take('}')) return at_end();
            if (!take(',')) return false;
            skip_blanks();
        }
    }

private:
    bool at_end() {
        skip_blanks();
        return p_ == end_;
    }
    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* start = p_;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;  // escapes and beyond ASCII: general path
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool number(flat_value& out) {
        const std::optional<json_number_span> n =
            scan_json_number(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (!n) return false;
        out.type = flat_value::kind::number;
        out.text = std::string_view(p_, n->length);
        out.integral = n->integral;
        p_ += n->length;
        return true;
    }

    bool scalar(flat_value& out) {
        if (p_ == end_) return false;
        if (*p_ == '"') {
            out.type = flat_value::kind::string;
            return string(out.text);
        }
        if (*p_ == '-' || digit(*p_)) return number(out);
        out.type = flat_value::kind::other;
        return literal("true") || literal("false") || literal("null");
    }

    const char* p_;
    const char* end_;
};

std::optional<std::int64_t> flat_integer(const flat_value& v) {
    if (v.type != flat_value::kind::number || !v.integral) return std::nullopt;
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc{} || end != v.text.data() + v.text.size()) return std::nullopt;  // beyond 64 bits
    return out;
}

std::optional<double> flat_number(const flat_value& v) {
    if (v.type != flat_value::kind::number) return std::nullopt;
    double out = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc{} || end != v.text.data() + v.text.size() || !std::isfinite(out)) return std::nullopt;
    // The JSON reader takes "-0" as the integer 0, which becomes +0.0; only "-0.0" keeps the sign.
    if (v.integral && out == 0) out = 0.0;
    return out;
}

// The JSON reader refuses the whole text when any number in it is beyond a double (1e400), even
// in a member nobody reads; such a number, or one whose range is in doubt, goes the general way.
// Without an exponent, 300 characters stay far below the largest double.
bool fits_a_double(const flat_value& v) {
    if (v.type != flat_value::kind::number) return true;
    if (v.text.size() <= 300 && v.text.find_first_of("eE") == std::string_view::npos) return true;
    double out = 0;
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    return ec == std::errc{} && std::isfinite(out);
}

}  // namespace

std::optional<DepthUpdate> decode_flat_depth(std::string_view text) {
    enum key_index { type, position, operation, side, price, size, exchange, key_count };
    constexpr std::string_view names[key_count] = {"type",  "position", "operation", "side",
                                                   "price", "size",     "exchange"};
    flat_value found[key_count];
    bool seen[key_count] = {};
    std::string_view others[8];
    std::size_t other_count = 0;

    flat_scanner scanner(text);
    const bool flat = scanner.members([&](std::string_view key, const flat_value& value) {
        if (!fits_a_double(value)) return false;
        for (int i = 0; i < key_count; ++i) {
            if (key == names[i]) {
                if (seen[i]) return false;  // the last one would win: general path
                seen[i] = true;
                found[i] = value;
                return true;
            }
        }
        // Other members are ignored, but a repeated key or many of them go the general way.
        for (std::size_t i = 0; i < other_count; ++i) {
            if (others[i] == key) return false;
        }
        if (other_count == std::size(others)) return false;
        others[other_count++] = key;
        return true;
    });
    if (!flat || !seen[type] || found[type].type != flat_value::kind::string || found[type].text != "depth") {
        return std::nullopt;
    }
    const std::optional<std::int64_t> pos = flat_integer(found[position]);
    const std::optional<std::int64_t> op = flat_integer(found[operation]);
    const std::optional<double> px = flat_number(found[price]);
    const std::optional<std::int64_t> qty = flat_integer(found[size]);
    if (!seen[position] || !pos || !seen[operation] || !op || !seen[side] ||
        found[side].type != flat_value::kind::string || !seen[price] || !px || !seen[size] || !qty) {
        return std::nullopt;
    }
    DepthUpdate update;
    update.position = detail::low_32_bits(*pos);
    update.operation = detail::operation_from(*op);
    update.side = detail::side_from(found[side].text);
    update.price = *px;
    update.size = *qty;
    if (seen[exchange] && found[exchange].type == flat_value::kind::string) {
        update.exchange = relay_text(found[exchange].text);
    }
    return update;
}

}  // namespace vantrel
