/*
 * Tests the decoders that turn relay JSON values into depth updates, trades, volume figures and
 * company info. It also covers the message-type lookup, the snapshot cursor, the character limit
 * on decoded texts and the outgoing frame builders. A missing required member or one of the wrong
 * kind gives an empty optional rather than an exception. Some members are coerced instead: an
 * unknown side becomes ask, an unknown operation becomes update, and positions wrap to 32 bits.
 * snapshot_updates drains a snapshot_cursor to list a snapshot's entries in delivery order.
 */
#include "vantrel/protocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

using json = nlohmann::json;

// Every entry of a snapshot message, in delivery order.
std::vector<DepthUpdate> snapshot_updates(const json& message) {
    std::vector<DepthUpdate> updates;
    // next yields one update per call and an empty optional once both arrays are exhausted, which
    // ends the loop.
    snapshot_cursor cursor(message);
    while (auto update = cursor.next()) updates.push_back(std::move(*update));
    return updates;
}

struct depth_case {
    const char* name;
    const char* text;
    std::optional<DepthUpdate> expected;
};

// Builds an expected DepthUpdate in field order. The exchange defaults to empty, which is what the
// decoders give when that member is absent or not a string.
DepthUpdate depth(std::int32_t position, DepthOperation operation, BookSide side, double price, std::int64_t size,
                  std::string exchange = {}) {
    return DepthUpdate{position, operation, side, price, size, std::move(exchange)};
}

// Integer members take their low 32 bits where a 32-bit result is needed. For example, operation
// 2^32+2 keeps 2 and is a delete, and position 2^31 becomes the int32 minimum. Any operation
// outside 0 to 2 after that cut is an update. A value that does not fit in int64, such as 2^63,
// refuses the record.
TEST(ParseDepth, AcceptsAndRefusesExactlyByKindOfValue) {
    using enum DepthOperation;
    using enum BookSide;
    // position, operation and size must be integers written without fraction or exponent, so 200.0
    // and 2e2 fail, while price may be any number. side must be a string, but only the exact "bid"
    // is a bid. A non-string exchange is read as empty. size keeps the full int64 range, negatives
    // included.
    const depth_case cases[] = {
        {"plain ask update", R"({"position":3,"operation":1,"side":"ask","price":10,"size":200})",
         depth(3, Update, Ask, 10.0, 200)},
        {"bid insert with exchange and fraction price",
         R"({"position":0,"operation":0,"side":"bid","price":10.25,"size":5,"exchange":"NSDQ"})",
         depth(0, Insert, Bid, 10.25, 5, "NSDQ")},
        {"float size", R"({"position":3,"operation":1,"side":"ask","price":10,"size":200.0})", std::nullopt},
        {"exponent size", R"({"position":3,"operation":1,"side":"ask","price":10,"size":2e2})", std::nullopt},
        {"position as digits", R"({"position":"3","operation":1,"side":"ask","price":10,"size":200})", std::nullopt},
        {"price as text", R"({"position":3,"operation":1,"side":"ask","price":"10","size":200})", std::nullopt},
        {"side null", R"({"position":3,"operation":1,"side":null,"price":10,"size":200})", std::nullopt},
        {"operation missing", R"({"position":3,"side":"ask","price":10,"size":200})", std::nullopt},
        {"operation true", R"({"position":3,"operation":true,"side":"ask","price":10,"size":200})", std::nullopt},
        {"size missing", R"({"position":3,"operation":1,"side":"ask","price":10})", std::nullopt},
        {"upper-case BID is an ask", R"({"position":1,"operation":0,"side":"BID","price":1,"size":1})",
         depth(1, Insert, Ask, 1.0, 1)},
        {"empty side is an ask", R"({"position":1,"operation":0,"side":"","price":1,"size":1})",
         depth(1, Insert, Ask, 1.0, 1)},
        {"operation 5 is an update", R"({"position":1,"operation":5,"side":"bid","price":1,"size":1})",
         depth(1, Update, Bid, 1.0, 1)},
        {"operation -1 is an update", R"({"position":1,"operation":-1,"side":"bid","price":1,"size":1})",
         depth(1, Update, Bid, 1.0, 1)},
        {"operation 2^32+2 is a delete", R"({"position":1,"operation":4294967298,"side":"bid","price":1,"size":1})",
         depth(1, Delete, Bid, 1.0, 1)},
        {"operation 2^32 is an insert", R"({"position":1,"operation":4294967296,"side":"bid","price":1,"size":1})",
         depth(1, Insert, Bid, 1.0, 1)},
        {"position 2^32 wraps to 0", R"({"position":4294967296,"operation":0,"side":"bid","price":1,"size":1})",
         depth(0, Insert, Bid, 1.0, 1)},
        {"position 2^31 wraps to -2^31", R"({"position":2147483648,"operation":0,"side":"bid","price":1,"size":1})",
         depth(std::numeric_limits<std::int32_t>::min(), Insert, Bid, 1.0, 1)},
        {"position 2^32+5 wraps to 5", R"({"position":4294967301,"operation":0,"side":"bid","price":1,"size":1})",
         depth(5, Insert, Bid, 1.0, 1)},
        {"position -1", R"({"position":-1,"operation":0,"side":"bid","price":1,"size":1})",
         depth(-1, Insert, Bid, 1.0, 1)},
        {"position 2^63 is not an integer",
         R"({"position":9223372036854775808,"operation":0,"side":"bid","price":1,"size":1})", std::nullopt},
        {"size at the int64 limits",
         R"({"position":1,"operation":0,"side":"bid","price":1,"size":-9223372036854775808})",
         depth(1, Insert, Bid, 1.0, std::numeric_limits<std::int64_t>::min())},
        {"size 2^63-1", R"({"position":1,"operation":0,"side":"bid","price":1,"size":9223372036854775807})",
         depth(1, Insert, Bid, 1.0, std::numeric_limits<std::int64_t>::max())},
        {"negative size passes", R"({"position":1,"operation":0,"side":"bid","price":1,"size":-5})",
         depth(1, Insert, Bid, 1.0, -5)},
        {"exchange 7 is empty", R"({"position":1,"operation":0,"side":"bid","price":1,"size":1,"exchange":7})",
         depth(1, Insert, Bid, 1.0, 1)},
        {"exchange null is empty", R"({"position":1,"operation":0,"side":"bid","price":1,"size":1,"exchange":null})",
         depth(1, Insert, Bid, 1.0, 1)},
        {"unknown members ignored",
         R"({"position":1,"operation":0,"side":"bid","price":1,"size":1,"extra":[1,{}],"type":"x"})",
         depth(1, Insert, Bid, 1.0, 1)},
        {"-0 is the integer 0", R"({"position":-0,"operation":0,"side":"bid","price":1,"size":1})",
         depth(0, Insert, Bid, 1.0, 1)},
        {"array", R"([1,2])", std::nullopt},
        {"string", R"("depth")", std::nullopt},
        {"null", R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_depth(json::parse(c.text)), c.expected);
    }
}

TEST(ParseTrade, RequiresTimePriceAndIntegerSize) {
    // time must be a string, price a number and size an integer. exchange may be missing or of
    // another kind, and then it is empty.
    const struct {
        const char* text;
        std::optional<Trade> expected;
    } cases[] = {
        {R"({"time":"09:30:00.123","price":12,"size":100,"exchange":"ARCA"})",
         Trade{"09:30:00.123", 12.0, 100, "ARCA"}},
        {R"({"time":"t","price":1.5,"size":1})", Trade{"t", 1.5, 1, ""}},
        {R"({"time":"t","price":1.5,"size":1,"exchange":false})", Trade{"t", 1.5, 1, ""}},
        {R"({"price":12,"size":100})", std::nullopt},
        {R"({"time":5,"price":12,"size":100})", std::nullopt},
        {R"({"time":"t","price":null,"size":100})", std::nullopt},
        {R"({"time":"t","price":12,"size":1.0})", std::nullopt},
        {R"({"time":"t","price":12})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_trade(json::parse(c.text)), c.expected);
    }
}

TEST(ParseRtVolume, TakesAnyNumbers) {
    // Both members are required, and any number kind is accepted, including the largest unsigned
    // 64-bit value converted to double. Digits inside a string are refused.
    const struct {
        const char* text;
        std::optional<RtVolume> expected;
    } cases[] = {
        {R"({"total_volume":1200,"vwap":10})", RtVolume{1200.0, 10.0}},
        {R"({"total_volume":1.5e6,"vwap":10.125})", RtVolume{1.5e6, 10.125}},
        {R"({"total_volume":18446744073709551615,"vwap":-3})", RtVolume{18446744073709551615.0, -3.0}},
        {R"({"total_volume":1200})", std::nullopt},
        {R"({"vwap":10})", std::nullopt},
        {R"({"total_volume":"1200","vwap":10})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rt_volume(json::parse(c.text)), c.expected);
    }
}

// All three members must be strings. One that is null, missing or a number refuses the whole
// record.
TEST(ParseContractInfo, RequiresAllThreeTexts) {
    EXPECT_EQ(parse_contract_info(
                  json::parse(R"({"long_name":"American Battery","industry":"Energy","category":"Batteries"})")),
              (CompanyInfo{"American Battery", "Energy", "Batteries"}));
    EXPECT_EQ(parse_contract_info(json::parse(R"({"long_name":"A","industry":"B","category":null})")), std::nullopt);
    EXPECT_EQ(parse_contract_info(json::parse(R"({"long_name":"A","category":"C"})")), std::nullopt);
    EXPECT_EQ(parse_contract_info(json::parse(R"({"long_name":1,"industry":"B","category":"C"})")), std::nullopt);
}

TEST(ParseRecords, NeverThrowOnAnyKindOfValue) {
    // Values built in code may hold what text cannot: NaN and infinities are not numbers here.
    const json values[] = {
        json(),
        json(true),
        json(3),
        json(-3),
        json(3u),
        json(2.5),
        json("x"),
        json::array({1, 2}),
        json::object(),
        json::binary({1, 2, 3}),
        json{{"position", 1},
             {"operation", 0},
             {"side", "bid"},
             {"price", std::numeric_limits<double>::quiet_NaN()},
             {"size", 1}},
        json{{"time", "t"}, {"price", std::numeric_limits<double>::infinity()}, {"size", 1}},
    };
    // Each value goes through every decoder inside one EXPECT_NO_THROW, so a throw from any of
    // them fails the case. Each must also give its empty result: an empty optional, the unknown
    // kind, or no snapshot entries.
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        EXPECT_NO_THROW({
            EXPECT_EQ(parse_depth(value), std::nullopt);
            EXPECT_EQ(parse_trade(value), std::nullopt);
            EXPECT_EQ(parse_rt_volume(value), std::nullopt);
            EXPECT_EQ(parse_contract_info(value), std::nullopt);
            EXPECT_EQ(relay_message_type(value), relay_message_kind::unknown);
            EXPECT_TRUE(snapshot_updates(value).empty());
        });
    }
}

TEST(JsonInteger, TellsIntegersFromOtherNumbers) {
    // Only values the reader stores as integers that fit in int64 are accepted. 2^63 and above are
    // refused, and so is any text with a fraction or exponent, even when its value is whole. "-0"
    // is stored as an integer and gives 0.
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"3", 3},
        {"-0", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"3.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_integer(json::parse(c.text)), c.expected);
    }
}

TEST(RelayMessageType, ComparesTheTypeExactly) {
    // The match is exact and case-sensitive: data messages use lower-case names, while Ping and
    // Status are capitalized. Other members are ignored. A type that is missing or not a string,
    // or a value that is not an object, gives unknown.
    const struct {
        const char* text;
        relay_message_kind expected;
    } cases[] = {
        {R"({"type":"depth"})", relay_message_kind::depth},
        {R"({"type":"trade"})", relay_message_kind::trade},
        {R"({"type":"rt_volume"})", relay_message_kind::rt_volume},
        {R"({"type":"contract_info"})", relay_message_kind::contract_info},
        {R"({"type":"snapshot"})", relay_message_kind::snapshot},
        {R"({"type":"Ping","extra":1})", relay_message_kind::ping},
        {R"({"type":"Status","message":"ok"})", relay_message_kind::status},
        {R"({"type":"ping"})", relay_message_kind::unknown},
        {R"({"type":"PING"})", relay_message_kind::unknown},
        {R"({"type":"status"})", relay_message_kind::unknown},
        {R"({"type":"depth "})", relay_message_kind::unknown},
        {R"({"type":"Depth"})", relay_message_kind::unknown},
        {R"({"type":1})", relay_message_kind::unknown},
        {R"({"kind":"depth"})", relay_message_kind::unknown},
        {R"([1,2])", relay_message_kind::unknown},
        {R"("depth")", relay_message_kind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(relay_message_type(json::parse(c.text)), c.expected);
    }
}

TEST(Snapshot, EntryTakesDefaultsAndItsOwnSide) {
    using enum BookSide;
    // Every entry is an insert, whatever operation member it has. A side string overrides the
    // array's side, with only "bid" meaning bid, and an entry without one takes the array's side.
    // Members of the wrong kind fall back to zero or empty instead of refusing the entry, and a
    // non-object gives a default entry. Position 2^32+5 wraps to 5, as in parse_depth.
    const struct {
        const char* element;
        BookSide array_side;
        DepthUpdate expected;
    } cases[] = {
        {R"({"position":4,"side":"bid","price":10.5,"size":300,"exchange":"EDGX"})", Bid,
         depth(4, DepthOperation::Insert, Bid, 10.5, 300, "EDGX")},
        {"42", Ask, depth(0, DepthOperation::Insert, Ask, 0.0, 0)},
        {"{}", Bid, depth(0, DepthOperation::Insert, Bid, 0.0, 0)},
        {R"({"side":"bid"})", Ask, depth(0, DepthOperation::Insert, Bid, 0.0, 0)},
        {R"({"side":"ask"})", Bid, depth(0, DepthOperation::Insert, Ask, 0.0, 0)},
        {R"({"side":"BID"})", Bid, depth(0, DepthOperation::Insert, Ask, 0.0, 0)},
        {R"({"side":7})", Ask, depth(0, DepthOperation::Insert, Ask, 0.0, 0)},
        {R"({"position":"3","price":"1","size":2.0,"exchange":1,"operation":2})", Bid,
         depth(0, DepthOperation::Insert, Bid, 0.0, 0)},
        {R"({"position":4294967301,"size":-7,"price":3})", Ask, depth(5, DepthOperation::Insert, Ask, 3.0, -7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(snapshot_entry(json::parse(c.element), c.array_side), c.expected);
    }
}

TEST(Snapshot, DeliversBidsThenAsksInArrayOrder) {
    const auto message = json::parse(R"({"type":"snapshot",
        "asks":[{"position":0,"price":10.6,"size":1},{"position":1,"price":10.7,"size":2}],
        "bids":[{"position":0,"price":10.5,"size":3},{"position":1,"price":10.4,"size":4},
                {"position":2,"price":10.3,"size":5}]})");
    // Bids are delivered before asks even though asks come first in the text, and each array keeps
    // its own order.
    const auto updates = snapshot_updates(message);
    ASSERT_EQ(updates.size(), 5u);
    const double prices[] = {10.5, 10.4, 10.3, 10.6, 10.7};
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].operation, DepthOperation::Insert);
        EXPECT_EQ(updates[i].side, i < 3 ? BookSide::Bid : BookSide::Ask);
        EXPECT_EQ(updates[i].price, prices[i]);
    }
}

TEST(Snapshot, SkipsKeysThatAreNotArrays) {
    // A bids or asks member that is not an array adds nothing. Every entry here comes from asks,
    // so every side is ask.
    const struct {
        const char* text;
        std::size_t count;
    } cases[] = {
        {R"({"type":"snapshot","bids":{"position":1},"asks":[{},{}]})", 2},
        {R"({"type":"snapshot","bids":[],"asks":[]})", 0},
        {R"({"type":"snapshot"})", 0},
        {R"({"type":"snapshot","bids":null,"asks":"[]"})", 0},
        {R"({"type":"snapshot","asks":[42]})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto updates = snapshot_updates(json::parse(c.text));
        EXPECT_EQ(updates.size(), c.count);
        for (const auto& update : updates) EXPECT_EQ(update.side, BookSide::Ask);
    }
}

TEST(Snapshot, CursorBuildsOneEntryAtATime) {
    const auto message = json::parse(R"({"bids":[{"position":1}],"asks":[{"position":2},{"position":3}]})");
    // None of these entries has a side member. After the last entry, next keeps returning an empty
    // optional instead of starting over.
    snapshot_cursor cursor(message);
    const std::int32_t positions[] = {1, 2, 3};
    for (const std::int32_t position : positions) {
        const auto entry = cursor.next();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->position, position);
    }
    EXPECT_EQ(cursor.next(), std::nullopt);
    EXPECT_EQ(cursor.next(), std::nullopt);
}

// Repeats `unit` (one character) `count` times.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Every text a relay message carries is cut to relay_text_max_chars characters at decode, the last
// of them an ellipsis, and never inside a character.
TEST(RelayTexts, LongTextsAreCutWithAnEllipsis) {
    // Counts are in characters, not bytes. A text of exactly max characters is kept whole, and a
    // longer one keeps max - 1 characters plus the ellipsis. For the mixed case, if max were 8: (8
    // - 1) / 4 gives one whole four-character unit, then a, é and € add three, and the ellipsis
    // makes eight.
    constexpr std::size_t max = relay_text_max_chars;
    const struct {
        const char* name;
        std::string text;
        std::string kept;
    } texts[] = {
        {"ascii at the limit", repeated("x", max), repeated("x", max)},
        {"ascii one over", repeated("x", max + 1), repeated("x", max - 1) + "\u2026"},
        {"a megabyte", repeated("x", 1 << 20), repeated("x", max - 1) + "\u2026"},
        {"two-byte characters at the limit", repeated("\u00e9", max), repeated("\u00e9", max)},
        {"two-byte characters over", repeated("\u00e9", max + 7), repeated("\u00e9", max - 1) + "\u2026"},
        {"four-byte characters over", repeated("\U0001F600", 3 * max), repeated("\U0001F600", max - 1) + "\u2026"},
        {"mixed widths", repeated("a\u00e9\u20ac\U0001F600", max),
         repeated("a\u00e9\u20ac\U0001F600", (max - 1) / 4) + "a\u00e9\u20ac\u2026"},
    };
    // Where each decoder puts one text of the message.
    const struct {
        const char* name;
        std::string (*decode)(const std::string& text);
    } places[] = {
        {"depth exchange",
         [](const std::string& t) {
             return parse_depth(json{{"position", 1},
                                     {"operation", 0},
                                     {"side", "bid"},
                                     {"price", 1.0},
                                     {"size", 1},
                                     {"exchange", t}})
                 ->exchange;
         }},
        {"trade time",
         [](const std::string& t) {
             return parse_trade(json{{"time", t}, {"price", 1.0}, {"size", 1}})->time;
         }},
        {"trade exchange",
         [](const std::string& t) {
             return parse_trade(json{{"time", "t"}, {"price", 1.0}, {"size", 1}, {"exchange", t}})->exchange;
         }},
        {"company name",
         [](const std::string& t) {
             return parse_contract_info(json{{"long_name", t}, {"industry", ""}, {"category", ""}})->long_name;
         }},
        {"company industry",
         [](const std::string& t) {
             return parse_contract_info(json{{"long_name", ""}, {"industry", t}, {"category", ""}})->industry;
         }},
        {"company category",
         [](const std::string& t) {
             return parse_contract_info(json{{"long_name", ""}, {"industry", ""}, {"category", t}})->category;
         }},
        {"snapshot exchange",
         [](const std::string& t) {
             return snapshot_entry(json{{"exchange", t}}, BookSide::Ask).exchange;
         }},
    };
    // Every decoder that keeps a text is checked against the same table. Each place builds a
    // record whose other members are valid, so the decode succeeds and the -> access is to a
    // present value.
    for (const auto& place : places) {
        for (const auto& c : texts) {
            SCOPED_TRACE(std::string(place.name) + ", " + c.name);
            const std::string kept = place.decode(c.text);
            // Sizes are compared first so a mismatch reports byte counts. EXPECT_TRUE then prints
            // only the expression on failure, not the long strings.
            EXPECT_EQ(kept.size(), c.kept.size());
            EXPECT_TRUE(kept == c.kept);
        }
    }
}

TEST(OutgoingMessages, HaveTheExactFrameTexts) {
    // Frames are compact JSON with action first and symbol second.
    EXPECT_EQ(subscribe_message("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(pong_message(), R"({"action":"pong"})");
    EXPECT_EQ(subscribe_message(""), R"({"action":"subscribe","symbol":""})");
    // The writer's escaping rules: quotation mark, reverse solidus and control characters only.
    EXPECT_EQ(subscribe_message("A\"B\\C\n\x01/\x7f\xc3\x9f"),
              "{\"action\":\"subscribe\",\"symbol\":\"A\\\"B\\\\C\\n\\u0001/\x7f\xc3\x9f\"}");
}

TEST(OutgoingMessages, InvalidUtf8InTheSymbolIsReplacedNotThrown) {
    std::string message;
    // An invalid byte in the symbol becomes the replacement character instead of making the
    // builder throw, and the result still parses as JSON.
    EXPECT_NO_THROW(message = subscribe_message("AB\xff"));
    EXPECT_EQ(message, "{\"action\":\"subscribe\",\"symbol\":\"AB\xef\xbf\xbd\"}");
    EXPECT_NO_THROW(json::parse(message));
}

}  // namespace
}  // namespace vantrel
