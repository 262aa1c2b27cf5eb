/*
 * Reads relay messages out of nlohmann JSON values into DepthUpdate, Trade, RtVolume and
 * CompanyInfo, and writes the two messages the client sends. json_member, json_integer,
 * json_number and json_string are the lookups. Each yields nothing for a wrong kind of value, so
 * every parser rejects a message by returning nullopt at the first required member that is missing
 * or of the wrong kind. Texts taken from the relay pass through relay_text, which caps their
 * length in characters. A snapshot is not parsed all at once: snapshot_cursor keeps pointers to
 * the message's bid and ask arrays and yields one entry per call, so the message must outlive the
 * cursor.
 */
#include "vantrel/protocol.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "relay_values.hpp"

namespace vantrel {

namespace {

using json = nlohmann::json;

using detail::low_32_bits;
using detail::operation_from;
using detail::side_from;

// Member lookups that yield the accepted kind of value or nothing; a missing key and a wrong
// kind are the same to every caller.
std::optional<std::int64_t> integer_member(const json& message, std::string_view key) {
    // json_member gives null for any non-object, so asking a non-object for a member yields
    // nothing rather than failing.
    const json* value = json_member(message, key);
    return value ? json_integer(*value) : std::nullopt;
}

std::optional<double> number_member(const json& message, std::string_view key) {
    const json* value = json_member(message, key);
    return value ? json_number(*value) : std::nullopt;
}

const std::string* string_member(const json& message, std::string_view key) {
    const json* value = json_member(message, key);
    return value ? json_string(*value) : nullptr;
}

// A missing or non-string member becomes the empty string, which callers cannot tell from an empty
// text.
std::string optional_text(const json& message, std::string_view key) {
    const std::string* text = string_member(message, key);
    return text ? relay_text(*text) : std::string{};
}

// A member that is present but not an array counts as missing.
const json* array_member(const json& message, std::string_view key) {
    const json* value = json_member(message, key);
    return value && value->is_array() ? value : nullptr;
}

}  // namespace

// Arrays, strings and other non-objects have no members and give null; the pointer returned points
// into `value` and is valid only while `value` is unchanged.
const json* json_member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto* object = value.get_ptr<const json::object_t*>();
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

std::optional<std::int64_t> json_integer(const json& value) {
    // get_ptr cannot tell the two integer kinds apart (it answers for both), so go by type().
    switch (value.type()) {
    case json::value_t::number_integer:
        return value.get<json::number_integer_t>();
    case json::value_t::number_unsigned: {
        // The reader stores every non-negative integer as unsigned.
        const auto unsigned_value = value.get<json::number_unsigned_t>();
        // 2^63, that is 9223372036854775808, is above the int64 maximum and is refused instead of
        // being wrapped to a negative number.
        if (unsigned_value <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(unsigned_value);
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> json_number(const json& value) {
    switch (value.type()) {
    // Integers beyond 2^53 are rounded when converted to double.
    case json::value_t::number_integer:
        return static_cast<double>(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned:
        return static_cast<double>(value.get<json::number_unsigned_t>());
    case json::value_t::number_float: {
        // Text never yields a non-finite number (the reader refuses 1e400), but a value
        // built in code can; keeping NaN and infinities out keeps every price comparable.
        const auto float_value = value.get<json::number_float_t>();
        if (std::isfinite(float_value)) return float_value;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// get_ptr gives null for any value that is not a string.
const std::string* json_string(const json& value) {
    return value.get_ptr<const json::string_t*>();
}

std::string relay_text(std::string_view text) {
    // A character is one lead byte and its continuation bytes, so no text of at most
    // relay_text_max_chars bytes can be too long.
    if (text.size() <= relay_text_max_chars) return std::string(text);
    // Any byte that is not of the form 10xxxxxx counts as the start of a character, including a
    // stray invalid byte.
    const auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t chars = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!lead(text[i])) continue;
        // The cut falls before the character that would be the limit-th, leaving room for the
        // ellipsis. With a limit of 3 and "abcde", the cut is set at i=2, the fourth character
        // ends the loop, and the result is "ab…", which is three characters.
        if (chars == relay_text_max_chars - 1) cut = i;
        if (++chars > relay_text_max_chars) {
            std::string out(text.substr(0, cut));
            out += "\u2026";
            return out;
        }
    }
    // A text longer than the limit in bytes but not in characters, made of multi-byte characters,
    // comes back whole.
    return std::string(text);
}

// The comparison is exact and case-sensitive, so "ping" gives unknown; a missing or non-string
// type also gives unknown.
relay_message_kind relay_message_type(const json& message) {
    const std::string* type = string_member(message, "type");
    if (!type) return relay_message_kind::unknown;
    if (*type == "depth") return relay_message_kind::depth;
    if (*type == "trade") return relay_message_kind::trade;
    if (*type == "rt_volume") return relay_message_kind::rt_volume;
    if (*type == "contract_info") return relay_message_kind::contract_info;
    if (*type == "snapshot") return relay_message_kind::snapshot;
    if (*type == "Ping") return relay_message_kind::ping;
    if (*type == "Status") return relay_message_kind::status;
    return relay_message_kind::unknown;
}

// position, operation, side, price and size are all required, while exchange is optional; position
// keeps only its low 32 bits.
std::optional<DepthUpdate> parse_depth(const json& message) {
    const auto position = integer_member(message, "position");
    if (!position) return std::nullopt;
    const auto operation = integer_member(message, "operation");
    if (!operation) return std::nullopt;
    const std::string* side = string_member(message, "side");
    if (!side) return std::nullopt;
    const auto price = number_member(message, "price");
    if (!price) return std::nullopt;
    const auto size = integer_member(message, "size");
    if (!size) return std::nullopt;

    return DepthUpdate{
        .position = low_32_bits(*position),
        .operation = operation_from(*operation),
        .side = side_from(*side),
        .price = *price,
        .size = *size,
        .exchange = optional_text(message, "exchange"),
    };
}

// The time is kept as the relay's text, capped by relay_text, and is not parsed.
std::optional<Trade> parse_trade(const json& message) {
    const std::string* time = string_member(message, "time");
    if (!time) return std::nullopt;
    const auto price = number_member(message, "price");
    if (!price) return std::nullopt;
    const auto size = integer_member(message, "size");
    if (!size) return std::nullopt;

    return Trade{
        .time = relay_text(*time),
        .price = *price,
        .size = *size,
        .exchange = optional_text(message, "exchange"),
    };
}

// Both members are required; integer values are accepted and converted to double.
std::optional<RtVolume> parse_rt_volume(const json& message) {
    const auto total_volume = number_member(message, "total_volume");
    if (!total_volume) return std::nullopt;
    const auto vwap = number_member(message, "vwap");
    if (!vwap) return std::nullopt;
    return RtVolume{.total_volume = *total_volume, .vwap = *vwap};
}

// All three texts are required, and each is capped by relay_text.
std::optional<CompanyInfo> parse_contract_info(const json& message) {
    const std::string* long_name = string_member(message, "long_name");
    if (!long_name) return std::nullopt;
    const std::string* industry = string_member(message, "industry");
    if (!industry) return std::nullopt;
    const std::string* category = string_member(message, "category");
    if (!category) return std::nullopt;
    return CompanyInfo{
        .long_name = relay_text(*long_name), .industry = relay_text(*industry), .category = relay_text(*category)};
}

// Never fails. A missing or wrong-kind member becomes 0, so an element that is not an object gives
// an all-zero Insert; the side comes from the element if it has one, otherwise from its array.
DepthUpdate snapshot_entry(const json& element, BookSide array_side) {
    const std::string* side = string_member(element, "side");
    return DepthUpdate{
        .position = low_32_bits(integer_member(element, "position").value_or(0)),
        .operation = DepthOperation::Insert,
        .side = side ? side_from(*side) : array_side,
        .price = number_member(element, "price").value_or(0.0),
        .size = integer_member(element, "size").value_or(0),
        .exchange = optional_text(element, "exchange"),
    };
}

snapshot_cursor::snapshot_cursor(const json& message)
    : arrays_{array_member(message, "bids"), array_member(message, "asks")} {}

std::optional<DepthUpdate> snapshot_cursor::next() {
    // Example: two bids and a missing asks yield bid 0, bid 1, then nothing; array_ then stays at
    // 2, so every later call also yields nothing.
    while (array_ < 2) {
        const json* array = arrays_[array_];
        // A missing or non-array bids or asks member is walked as an empty array.
        if (array && index_ < array->size()) {
            const BookSide side = array_ == 0 ? BookSide::Bid : BookSide::Ask;
            return snapshot_entry((*array)[index_++], side);
        }
        ++array_;
        index_ = 0;
    }
    return std::nullopt;
}

// ordered_json keeps "action" before "symbol". The replace handler substitutes invalid UTF-8 in
// the symbol instead of throwing, and indent -1 gives compact output with no line breaks.
std::string subscribe_message(std::string_view symbol) {
    nlohmann::ordered_json message;
    message["action"] = "subscribe";
    message["symbol"] = std::string(symbol);
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string pong_message() {
    return R"({"action":"pong"})";
}

}  // namespace vantrel
