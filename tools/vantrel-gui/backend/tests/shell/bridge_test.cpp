/*
 * Tests the bridge between the backend and the page. append_js_string quotes text as a JavaScript
 * literal, and delivery_script wraps queued events into one call to window.__vemo_deliver.
 * valid_payload and valid_event_name decide what may be placed into that script, and
 * parse_page_call reads command messages sent by the page. A JSON parser reads the produced text
 * back to check it.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vantrel_gui::shell {
namespace {

// Starting from an empty buffer, the result is exactly the quoted literal, with its quotes
// included.
std::string literal(std::string_view text) {
    std::string out;
    append_js_string(out, text);
    return out;
}

// The literal only uses escapes that JSON shares with JavaScript, so a JSON reader gives back the
// text the page will see.
TEST(JsStringLiteral, ReadsBackAsTheTextWithBrokenBytesReplaced) {
    struct row {
        std::string input;
        std::string seen;
    };
    // Each byte of a broken sequence becomes its own replacement character. A two-byte overlong
    // form gives two, and a three-byte surrogate gives three. A NUL byte is kept.
    const row rows[] = {
        {"plain text", "plain text"},
        {R"({"a":"b\"c","d":"\\"})", R"({"a":"b\"c","d":"\\"})"},
        {"line\nbreak\ttab\x01\x1f\x7f", "line\nbreak\ttab\x01\x1f\x7f"},
        {"</script><!--", "</script><!--"},
        {"\xe2\x80\xa8 and \xe2\x80\xa9", "\xe2\x80\xa8 and \xe2\x80\xa9"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x88"},
        {"lone \x80 continuation", "lone \xef\xbf\xbd continuation"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut \xe2\x80", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"beyond \xf4\x90\x80\x80", "beyond \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& r : rows) {
        const auto out = literal(r.input);
        SCOPED_TRACE(out);
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), r.seen);
    }
}

TEST(JsStringLiteral, LeavesNoRawLineTerminatorOrQuote) {
    const auto out = literal(
        "a\"b\nc\rd\xe2\x80\xa8"
        "e\\");
    // Drops the surrounding quotes, so only the literal's body is searched.
    const auto inner = out.substr(1, out.size() - 2);
    EXPECT_EQ(inner.find('\n'), std::string::npos);
    EXPECT_EQ(inner.find('\r'), std::string::npos);
    EXPECT_EQ(inner.find("\xe2\x80\xa8"), std::string::npos);
    // The byte after each backslash is skipped, so an escaped quote passes, but any bare quote
    // inside the literal fails.
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\') {
            ++i;
            continue;
        }
        EXPECT_NE(inner[i], '"') << "unescaped quote at " << i;
    }
}

// Payloads enter the script as raw JSON values, not as strings, and the events keep their order,
// including repeated names.
TEST(DeliveryScript, CarriesNamesAndPayloadsInOrder) {
    const std::vector<queued_event> events{
        {"trade-update", R"({"price":1.5,"exchange":"\"X\"","note":"\u2028</script>"})"},
        {"depth-update", "{}"},
        {"trade-update", "null"},
    };
    const auto script = delivery_script(events);
    const std::string prefix = "window.__vemo_deliver(";
    // rfind with start position 0 matches only at the beginning, so this checks the prefix.
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    ASSERT_TRUE(script.ends_with(");"));
    // The argument is a JSON array: names as strings, payloads as the values themselves.
    const auto array = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    EXPECT_EQ(array, (nlohmann::json{"trade-update",
                                     {{"price", 1.5}, {"exchange", "\"X\""}, {"note", "\xe2\x80\xa8</script>"}},
                                     "depth-update",
                                     nlohmann::json::object(),
                                     "trade-update",
                                     nullptr}));
}

// Payloads go into the page as script, so only JSON may pass: nothing that could end the
// expression early or break the script's encoding.
TEST(Payload, OnlyValidJsonPasses) {
    for (const auto* ok : {"{}", R"({"a":[1,2.5,-3e-7,null,true],"b":"\u2028"})", "null", "\"text\"", " 7 "}) {
        EXPECT_TRUE(valid_payload(ok)) << ok;
    }
    // Trailing data after a value, an injected call, invalid UTF-8 and non-JSON literals are all
    // refused, while surrounding whitespace is allowed.
    for (const auto* bad : {"", "{", "{} {}", R"({"a":1}); alert(1); ({"b":2})", "undefined", "{'a':1}",
                            "{\"a\":\"\xff\"}", "[1,]", "NaN"}) {
        EXPECT_FALSE(valid_payload(bad)) << bad;
    }
}

// Letters, digits, '-', '/', ':' and '_' pass. Space, dot, quote, newline and non-ASCII bytes are
// refused.
TEST(EventName, AcceptsOnlyTheShellsCharacters) {
    for (const auto* ok : {"depth-update", "luld-connection-status", "a/b:c_d", "X9"}) {
        EXPECT_TRUE(valid_event_name(ok)) << ok;
    }
    for (const auto* bad : {"", "trade update", "x.y", "\"", "a\nb", "caf\xc3\xa9"}) {
        EXPECT_FALSE(valid_event_name(bad)) << bad;
    }
}

// args values pass through unchanged, including the spaces in the symbol, and a missing args
// becomes an empty object.
TEST(PageCall, ReadsCommandAndArgumentObject) {
    auto call = parse_page_call(R"({"command":"connect","args":{"symbol":" aapl ","depth":15}})");
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->command, "connect");
    EXPECT_EQ(call->args, (nlohmann::json{{"symbol", " aapl "}, {"depth", 15}}));

    auto bare = parse_page_call(R"({"command":"get_state"})");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

// A missing or non-string command gives the generic message. args of the wrong type gives a
// message that names the command.
TEST(PageCall, RefusesOtherShapes) {
    struct row {
        const char* message;
        const char* error;
    };
    const row rows[] = {
        {"not json", "malformed command call"},
        {"[1,2]", "malformed command call"},
        {R"({"args":{}})", "malformed command call"},
        {R"({"command":7,"args":{}})", "malformed command call"},
        {R"({"command":"set_depth","args":[10]})", "invalid arguments for command set_depth: expected an object"},
        {R"({"command":"set_depth","args":10})", "invalid arguments for command set_depth: expected an object"},
    };
    for (const auto& r : rows) {
        auto call = parse_page_call(r.message);
        ASSERT_FALSE(call.ok()) << r.message;
        EXPECT_EQ(call.error(), r.error);
    }
}

}  // namespace
}  // namespace vantrel_gui::shell
