// The L2 relay protocol: the records decoded relay messages travel in, the decoders, and the two
// messages the client sends. Decoding never throws, whatever JSON value it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

// One change to one row of the order book.
struct DepthUpdate {
    std::int32_t position = 0;
    DepthOperation operation = DepthOperation::Insert;
    BookSide side = BookSide::Bid;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const DepthUpdate&) const = default;
};

// One trade print; `time` is passed on exactly as the relay wrote it.
struct Trade {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Trade&) const = default;
};

struct RtVolume {
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const RtVolume&) const = default;
};

struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfo&) const = default;
};

// --- Kinds of JSON value, shared with the other feeds and the commands -----------------------

// The member `key` of an object; nullptr when `value` is not an object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// A number written without fraction or exponent that fits in 64 signed bits. Floats (3.0, 1e3),
// unsigned values above INT64_MAX and strings of digits are not integers.
std::optional<std::int64_t> json_integer(const nlohmann::json& value);

// Any finite JSON number as a double (integers converted to the nearest double).
std::optional<double> json_number(const nlohmann::json& value);

// The text of a JSON string; nullptr for every other kind of value.
const std::string* json_string(const nlohmann::json& value);

// --- Relay texts ---------------------------------------------------------------------------------

// The most characters of a relay text the program keeps: more than the widest place that shows one
// can show, the company line at 7 pixels a character across a window 7,000 pixels wide (the tape's
// and the book's cells show far fewer). A relay may send texts of megabytes; cut at decode, they
// cannot swell a channel, an event or the page.
inline constexpr std::size_t relay_text_max_chars = 1024;

// `text` itself when it holds at most relay_text_max_chars characters; otherwise its first
// relay_text_max_chars - 1 characters and "…" (U+2026), so that the cut shows. Cuts only between
// characters. Every text decoded from the relay or the LULD feed goes through it.
std::string relay_text(std::string_view text);

// --- Relay messages ------------------------------------------------------------------------------

enum class relay_message_kind : std::uint8_t {
    depth,
    trade,
    rt_volume,
    contract_info,
    snapshot,
    ping,     // "Ping": answer with pong_message()
    status,   // "Status"
    unknown,  // any other type, "type" missing or not a string, or not an object
};

// Classifies a relay message by its exact "type" (case-sensitive, no trimming).
relay_message_kind relay_message_type(const nlohmann::json& message);

// Each returns nothing when a required key is absent or holds the wrong kind of value. None of
// them looks at "type".
std::optional<DepthUpdate> parse_depth(const nlohmann::json& message);
std::optional<Trade> parse_trade(const nlohmann::json& message);
std::optional<RtVolume> parse_rt_volume(const nlohmann::json& message);
std::optional<CompanyInfo> parse_contract_info(const nlohmann::json& message);

// One element of a snapshot's "bids" (array_side Bid) or "asks" (array_side Ask) array as an
// Insert. Never fails: every missing or mistyped key takes its default, and an element's own
// "side" text wins over the array it stands in.
DepthUpdate snapshot_entry(const nlohmann::json& element, BookSide array_side);

// Walks a snapshot message's entries in delivery order (every "bids" element, then every "asks"
// element), building each only when asked for, so a sender can deliver each entry as soon as it
// exists and stop at the first failed delivery. A key that is absent or not an array is skipped.
// Keeps a reference to the message, which must outlive the cursor.
class snapshot_cursor {
public:
    explicit snapshot_cursor(const nlohmann::json& message);
    explicit snapshot_cursor(nlohmann::json&&) = delete;

    // The next entry, or nothing once both arrays are exhausted.
    std::optional<DepthUpdate> next();

private:
    const nlohmann::json* arrays_[2] = {nullptr, nullptr};  // "bids", "asks"
    std::size_t array_ = 0;
    std::size_t index_ = 0;
};

// The depth message in one frame's text, decoded straight from the text when it has the flat shape
// relays send: one object of members whose values are strings without escapes, numbers, true,
// false or null, no key twice, ASCII only. Nothing when the text is of any other shape or type, or
// would be refused: the general JSON decoder then decides. What it yields is what parsing the text
// as JSON and calling parse_depth yields. Spares the hot path a JSON value per message.
std::optional<DepthUpdate> decode_flat_depth(std::string_view text);

// {"action":"subscribe","symbol":<symbol>}; invalid UTF-8 in the symbol becomes U+FFFD.
std::string subscribe_message(std::string_view symbol);

// {"action":"pong"}
std::string pong_message();

}  // namespace vantrel
