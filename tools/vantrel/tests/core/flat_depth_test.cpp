// The shortcut for plain depth messages must decode exactly as the JSON reader and
// parse_depth do, and leave everything else to them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "vantrel/protocol.hpp"

namespace {

using vantrel::decode_flat_depth;
using vantrel::DepthUpdate;

// What the general path makes of a frame's text.
std::optional<DepthUpdate> general(const std::string& text) {
    // With allow_exceptions set to false, bad text yields a discarded value instead of a throw.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    // Text that is not valid JSON, or is not a depth message, gives an empty result, the same
    // result the shortcut gives when it declines.
    if (j.is_discarded() || vantrel::relay_message_type(j) != vantrel::relay_message_kind::depth) {
        return std::nullopt;
    }
    return vantrel::parse_depth(j);
}

// Equal, and with the same sign of a zero price: == alone takes -0.0 for 0.0.
bool same(const std::optional<DepthUpdate>& a, const std::optional<DepthUpdate>& b) {
    // Once a == b holds, a is empty exactly when b is, so only a needs to be tested before reading
    // the prices.
    return a == b && (!a || std::signbit(a->price) == std::signbit(b->price));
}

void expect_agrees(const std::string& text) {
    // A declined frame is not checked here, because the shortcut may leave any frame to the
    // general path.
    const std::optional<DepthUpdate> fast = decode_flat_depth(text);
    if (fast) {
        EXPECT_PRED2(same, fast, general(text)) << text;
    }
}

TEST(FlatDepth, TakesTheMessagesRelaysSend) {
    // Key order, spacing, an exponent price, extra members, an uppercase side and a null exchange
    // are all still taken.
    const std::string texts[] = {
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":10,"size":200})",
        R"({"type":"depth","position":0,"operation":0,"side":"bid","price":10.01,"size":300,"exchange":"ARCA"})",
        R"( { "side" : "bid" , "exchange":"IEX", "size":1,"price":1e2,"operation":2,"position":-1,"type":"depth"} )",
        R"({"type":"depth","position":4294967296,"operation":4294967298,"side":"BID","price":-0,"size":-5,"exchange":null,"seq":7,"live":true})",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const auto fast = decode_flat_depth(t);
        ASSERT_TRUE(fast);
        EXPECT_PRED2(same, fast, general(t));
    }
    // Out-of-range numbers keep their low 32 bits: 2^32 gives position 0, and 2^32 + 2 gives
    // operation 2, which is Delete here. "BID" does not match "bid" and is read as Ask, and a null
    // exchange becomes empty.
    const auto last = decode_flat_depth(texts[3]);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->position, 0);
    EXPECT_EQ(last->operation, vantrel::DepthOperation::Delete);
    EXPECT_EQ(last->side, vantrel::BookSide::Ask);
    EXPECT_EQ(last->exchange, "");
    EXPECT_FALSE(std::signbit(last->price));  // "-0" is the integer 0, so the price is +0.0
}

TEST(FlatDepth, CutsALongExchangeAsTheGeneralPathDoes) {
    // The exchange is 100000 characters long, far past the cut.
    const std::string text =
        R"({"type":"depth","position":1,"operation":0,"side":"bid","price":1,"size":1,"exchange":")" +
        std::string(100000, 'X') + "\"}";
    const auto fast = decode_flat_depth(text);
    ASSERT_TRUE(fast);
    // The cut keeps relay_text_max_chars - 1 characters and appends an ellipsis.
    EXPECT_TRUE(fast->exchange == std::string(vantrel::relay_text_max_chars - 1, 'X') + "\u2026");
    EXPECT_PRED2(same, fast, general(text));
}

TEST(FlatDepth, LeavesEveryOtherShapeToTheGeneralPath) {
    // The shortcut must decline all of these: non-integer or quoted numbers, null or quoted
    // fields, values past int64, numbers the JSON reader rejects, non-JSON number forms, duplicate
    // keys, escapes, non-ASCII text, nested values, trailing input, a trailing comma, a wrong or
    // missing type, a missing field, a trailing NUL byte, and non-object or empty text.
    const std::string texts[] = {
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":10,"size":200.0})",
        R"({"type":"depth","position":"3","operation":1,"side":"ask","price":10,"size":200})",
        R"({"type":"depth","position":3,"operation":1,"side":null,"price":10,"size":200})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":"10","size":200})",
        R"({"type":"depth","position":9223372036854775808,"operation":1,"side":"ask","price":10,"size":1})",
        R"({"type":"depth","position":-9223372036854775809,"operation":1,"side":"ask","price":10,"size":1})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1e400,"size":1})",
        // The JSON reader refuses a number beyond a double anywhere in the text.
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,"note":1e400})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,"note":-1E+999})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,"exchange":1e400})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,"note":1)" +
            std::string(400, '0') + "}",
        R"({"type":"depth","position":03,"operation":1,"side":"ask","price":10,"size":1})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":.5,"size":1})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1.,"size":1})",
        R"({"type":"depth","position":+3,"operation":1,"side":"ask","price":1,"size":1})",
        R"({"type":"depth","position":3,"position":4,"operation":1,"side":"ask","price":1,"size":1})",
        R"({"type":"dep\u0074h","position":3,"operation":1,"side":"ask","price":1,"size":1})",
        R"({"type":"depth","position":3,"operation":1,"side":"a\"sk","price":1,"size":1})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,"x":{"a":1}})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1} {})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,})",
        R"({"type":"depth ","position":3,"operation":1,"side":"ask","price":1,"size":1})",
        R"({"type":"Depth","position":3,"operation":1,"side":"ask","price":1,"size":1})",
        R"({"position":3,"operation":1,"side":"ask","price":1,"size":1})",
        R"({"type":"depth","operation":1,"side":"ask","price":1,"size":1})",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1,"exchange":"Z\u00fcrich"})",
        "{\"type\":\"depth\",\"position\":3,\"operation\":1,\"side\":\"ask\",\"price\":1,\"size\":1,\"exchange\":"
        "\"Z\xC3\xBCrich\"}",
        R"({"type":"depth","position":3,"operation":1,"side":"ask","price":1,"size":1})" + std::string(1, '\0'),
        "[1,2]",
        "{}",
        "",
        R"({"type":"trade","time":"t","price":1,"size":1})",
    };
    // Only the refusal is checked; the general path may still accept some of these.
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(decode_flat_depth(t));
    }
}

// Random messages near the relay's shape: every one the shortcut takes must agree with the general
// path, and the plain ones must be taken.
TEST(FlatDepth, AgreesWithTheGeneralPathOnRandomMessages) {
    // Mixes valid and invalid numbers with literals, strings and containers, so random members
    // reach both the taken and the declined branches.
    const std::vector<std::string> values = {"0",
                                             "1",
                                             "2",
                                             "3",
                                             "-1",
                                             "-0",
                                             "7",
                                             "4294967296",
                                             "4294967298",
                                             "2147483648",
                                             "9223372036854775807",
                                             "-9223372036854775808",
                                             "9223372036854775808",
                                             "18446744073709551616",
                                             "1.5",
                                             "10.01",
                                             "1e3",
                                             "1E-2",
                                             "-2.5e+2",
                                             "0.1",
                                             "123456789012345678901234567890",
                                             "3.0",
                                             "true",
                                             "false",
                                             "null",
                                             R"("bid")",
                                             R"("ask")",
                                             R"("BID")",
                                             R"("")",
                                             R"("depth")",
                                             R"("NSDQ")",
                                             R"("3")",
                                             "[]",
                                             "{}",
                                             "[1]",
                                             R"({"a":"b"})",
                                             R"("a\"b")",
                                             R"("\u0041")",
                                             "01",
                                             "1.",
                                             ".1",
                                             "+1",
                                             "-",
                                             "1e",
                                             "--1",
                                             "0x10",
                                             "1e400",
                                             "-1e400",
                                             "1e-400",
                                             "-0.0",
                                             "-0e0",
                                             "0e5",
                                             "-0.000"};
    // Extra keys such as seq and ts sit beside the required ones, so added or renamed members can
    // duplicate a field.
    const std::vector<std::string> keys = {"type", "position", "operation", "side", "price",
                                           "size", "exchange", "seq",       "ts"};
    const std::vector<std::string> blanks = {"", " ", "\n", "\t ", "\r\n"};
    // A fixed seed makes every run generate the same texts.
    std::mt19937_64 rng(20260301);
    const auto pick = [&](const auto& v) -> const auto& {
        return v[rng() % v.size()];
    };

    int taken = 0;
    for (int i = 0; i < 60000; ++i) {
        // Start from a plain message; then disturb it a little, or not at all.
        std::vector<std::pair<std::string, std::string>> members = {
            {"type", R"("depth")"}, {"position", "3"}, {"operation", "1"},       {"side", R"("bid")"},
            {"price", "10.25"},     {"size", "200"},   {"exchange", R"("ARCA")"}};
        // Makes zero to three disturbances. With zero and no cut, the text is a plain message and
        // must be taken.
        const int changes = static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; ++c) {
            switch (rng() % 5) {
            case 0:
                members[rng() % members.size()].second = pick(values);
                break;
            case 1:
                // Erasing may drop a required field. If the object ends up empty, a type member is
                // put back so the indexing below stays valid.
                members.erase(members.begin() + static_cast<long>(rng() % members.size()));
                if (members.empty()) members.push_back({"type", R"("depth")"});
                break;
            case 2:
                members.push_back({pick(keys), pick(values)});
                break;
            case 3:
                // Reorders two members; both picks may hit the same one.
                std::swap(members[rng() % members.size()], members[rng() % members.size()]);
                break;
            default:
                // Renaming a key can create a duplicate or remove a required field.
                members[rng() % members.size()].first = pick(keys);
                break;
            }
        }
        // Random whitespace goes around every token, including before and after the braces.
        std::string text = pick(blanks) + "{";
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (m) text += "," + pick(blanks);
            text += "\"" + members[m].first + "\"" + pick(blanks) + ":" + pick(blanks) + members[m].second;
        }
        text += pick(blanks) + "}" + pick(blanks);
        // About one text in fifty loses a single character, which usually breaks the JSON or
        // alters a value.
        const bool cut = rng() % 50 == 0;
        if (cut) text.erase(rng() % text.size(), 1);

        const auto fast = decode_flat_depth(text);
        if (fast) {
            ++taken;
            // ASSERT stops the loop at the first disagreement, so a failure reports one text
            // instead of thousands.
            ASSERT_PRED2(same, fast, general(text)) << text;
        } else if (changes == 0 && !cut) {
            // A plain message has exactly the relay's shape, so declining it is a failure.
            ADD_FAILURE() << "a plain message went the general way: " << text;
        }
    }
    // About a quarter of the texts are undisturbed and must be taken, so the count should be well
    // over 10000.
    EXPECT_GT(taken, 10000);
    // These are edge doubles: near the top of the range, the smallest subnormal, the smallest
    // normal, a value needing 17 digits, 2^53 + 1, and -(2^63 - 1). Each is checked only if the
    // shortcut takes it.
    for (const std::string v : {"1e308", "4.9e-324", "2.2250738585072014e-308", "0.30000000000000004",
                                "9007199254740993", "-9223372036854775807"}) {
        expect_agrees(R"({"type":"depth","position":1,"operation":1,"side":"bid","price":)" + v + R"(,"size":1})");
    }
}

}  // namespace
