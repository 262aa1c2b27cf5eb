/*
 * Checks that each event payload turns into one exact JSON text and that the emit helpers hand
 * that text to the window shell. The table tests compare `to_json_text` output byte for byte with
 * a literal and then confirm the text parses as JSON. Floats get the shortest text that reads back
 * to the same double, non-finite values become null, and strings are escaped with ill-formed UTF-8
 * replaced. The last test drives a recording shell, which keeps every emission, can be told to
 * fail them, and holds the windows that `main_window` searches.
 */
#include "vantrel_gui/events.hpp"

#include "recording_shell.hpp"
#include "result_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantrel_gui {
namespace {

TEST(PayloadJson, RecordsAreWrittenByteForByte) {
    // Each level is price, total size, then (exchange, size) pairs; the empty exchange name must
    // come out as "" rather than be dropped.
    vantrel::AggregatedLevel bid{12.34, 300, {{"NSDQ", 200}, {"", 100}}};
    vantrel::AggregatedLevel ask{12.5, 7, {{"ARCA", 7}}};

    DepthUpdatePayload full;
    full.bids = {bid};
    // A level with zero size and no exchanges still appears, with an empty `exchanges` array.
    full.asks = {ask, vantrel::AggregatedLevel{13.0, 0, {}}};
    // A value that needs 17 significant digits, so any rounding in the writer would show.
    full.spread = 0.16000000000000014;
    full.best_bid = 12.34;
    full.best_ask = 12.5;
    // The largest 64-bit count must print as its exact integer, not as a double or a negative
    // number.
    full.update_count = std::numeric_limits<std::uint64_t>::max();
    full.pressure = 1.0;
    full.pressure_z = -0.5;
    full.cumulative_delta = -250.0;
    full.upticks = 3;
    full.downticks = 0;
    full.total_volume = 1234567.0;
    full.vwap = 12.3456;

    struct case_t {
        std::string name;
        std::string json;
        std::string expected;
    };
    // In "empty book" the unset optionals (spread, best prices, pressure_z) are written as null,
    // while plain fields are 0 or 0.0; "state at start" gives seven values, so relay_connected
    // keeps its default of false.
    const std::vector<case_t> cases = {
        {"status, nothing started", to_json_text(ConnectionStatusPayload{false, std::nullopt, 10}),
         R"({"connected":false,"symbol":null,"ibkr_rows":10})"},
        {"status, session", to_json_text(ConnectionStatusPayload{true, "ABAT", -3}),
         R"({"connected":true,"symbol":"ABAT","ibkr_rows":-3})"},
        {"luld status", to_json_text(LuldConnectionStatusPayload{true}), R"({"connected":true})"},
        {"company", to_json_text(CompanyInfoPayload{"Acme \"Co\"", "Tech\\Soft", "A/B\n"}),
         R"({"long_name":"Acme \"Co\"","industry":"Tech\\Soft","category":"A/B\n"})"},
        {"trade without exchange", to_json_text(TradeUpdatePayload{"09:30:00.123", 12.5, 100, ""}),
         R"({"time":"09:30:00.123","price":12.5,"size":100,"exchange":""})"},
        {"trade, negative size",
         to_json_text(TradeUpdatePayload{"t", 0.0, std::numeric_limits<std::int64_t>::min(), "X"}),
         R"({"time":"t","price":0.0,"size":-9223372036854775808,"exchange":"X"})"},
        {"luld band", to_json_text(LuldUpdatePayload{"ABAT", 10.0, 9.5, std::nullopt}),
         R"({"symbol":"ABAT","limit_up":10.0,"limit_down":9.5,"indicator":null})"},
        {"luld band, indicator", to_json_text(LuldUpdatePayload{"", 0.0, 0.0, std::string("")}),
         R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":""})"},
        {"empty book", to_json_text(DepthUpdatePayload{}),
         R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
         R"("pressure":0.0,"pressure_z":null,"cumulative_delta":0.0,"upticks":0,"downticks":0,)"
         R"("total_volume":0.0,"vwap":0.0})"},
        {"full book", to_json_text(full),
         R"({"bids":[{"price":12.34,"total_size":300,"exchanges":[["NSDQ",200],["",100]]}],)"
         R"("asks":[{"price":12.5,"total_size":7,"exchanges":[["ARCA",7]]},)"
         R"({"price":13.0,"total_size":0,"exchanges":[]}],)"
         R"("spread":0.16000000000000014,"best_bid":12.34,"best_ask":12.5,)"
         R"("update_count":18446744073709551615,"pressure":1.0,"pressure_z":-0.5,)"
         R"("cumulative_delta":-250.0,"upticks":3,"downticks":0,"total_volume":1234567.0,"vwap":12.3456})"},
        {"state at start", to_json_text(StatePayload{std::nullopt, false, 0, 10, std::nullopt, true, false}),
         R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":10,"company_info":null,)"
         R"("stats_visible":true,"always_on_top":false,"relay_connected":false})"},
        {"state with company",
         to_json_text(StatePayload{"ABAT", true, 15, 10, CompanyInfoPayload{"A", "B", "C"}, false, true, true}),
         R"({"symbol":"ABAT","connected":true,"depth":15,"ibkr_rows":10,)"
         R"("company_info":{"long_name":"A","industry":"B","category":"C"},)"
         R"("stats_visible":false,"always_on_top":true,"relay_connected":true})"},
        {"relay link", to_json_text(RelayConnectionStatusPayload{true}), R"({"connected":true})"},
        {"settings", to_json_text(SettingsPayload{"ws://h:1/x?y=1", "", "wss://l"}),
         R"({"remote":"ws://h:1/x?y=1","api_key":"","luld_ws_url":"wss://l"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.json, c.expected) << c.name;
        // `accept` reports validity without throwing, so an expected literal that was itself
        // malformed JSON would also be caught here.
        EXPECT_TRUE(nlohmann::json::accept(c.json)) << c.name;
    }
}

TEST(PayloadJson, FloatsTakeTheShortestFormAndStayFloats) {
    struct case_t {
        double value;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Whole numbers keep ".0" so a reader sees a float. The form switches between 0.001, which
    // stays fixed, and 0.0001, which becomes 1e-4. 1e16 takes an exponent while 2^64 stays fixed,
    // and infinities and NaN turn into null.
    const case_t cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {15.0, "15.0"},
        {-250.0, "-250.0"},
        {0.1, "0.1"},
        {12.3456, "12.3456"},
        {0.1 + 0.2, "0.30000000000000004"},
        // An exponent carries neither a '+' nor leading zeros.
        {1e300, "1e300"},
        {1e-7, "1e-7"},
        {-1e-7, "-1e-7"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e-10, "1.5e-10"},
        {-2.5e100, "-2.5e100"},
        {0.0001, "1e-4"},
        {0.001, "0.001"},
        {18446744073709551616.0, "18446744073709551616.0"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {inf, "null"},
        {-inf, "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        const std::string json = to_json_text(TradeUpdatePayload{"", c.value, 0, ""});
        // The price sits inside a fixed trade frame, so the whole text is compared and nothing
        // around the number can change unseen.
        const std::string expected = R"({"time":"","price":)" + c.expected + R"(,"size":0,"exchange":""})";
        EXPECT_EQ(json, expected);
        // Non-finite values come back as null, which has no double to compare, so only finite ones
        // are read back.
        if (std::isfinite(c.value)) {
            // Valid JSON, read back as a float with the same value.
            const auto price = nlohmann::json::parse(json).at("price");
            EXPECT_TRUE(price.is_number_float()) << c.expected;
            EXPECT_EQ(price.get<double>(), c.value) << c.expected;
            // -0.0 equals 0.0 under ==, so only the sign bit shows whether a minus sign was lost.
            EXPECT_EQ(std::signbit(price.get<double>()), std::signbit(c.value)) << c.expected;
        }
    }
}

TEST(PayloadJson, TextsAreEscapedAndIllFormedUtf8Replaced) {
    struct case_t {
        std::string text;
        std::string expected;  // the JSON string, quotes included
    };
    const case_t cases[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\""},
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"a\xe2\x82", "\"a\xef\xbf\xbd\""},                                            // cut short at the end
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        // The text goes into long_name with the other fields empty, so the surrounding frame in
        // the expected string is fixed.
        const std::string json = to_json_text(CompanyInfoPayload{c.text, "", ""});
        EXPECT_EQ(json, R"({"long_name":)" + c.expected + R"(,"industry":"","category":""})");
        EXPECT_TRUE(nlohmann::json::accept(json)) << json;
    }
}

TEST(EmitHelpers, EmitThroughTheShellAndFindTheMainWindow) {
    testing::shell_harness harness;
    auto app = harness.app();

    EXPECT_TRUE(testing::succeeded(emit_connection_status(app, ConnectionStatusPayload{true, "ABAT", 10})));
    EXPECT_TRUE(testing::succeeded(emit_luld_connection_status(app, false)));
    // From here on every emit fails with this message, and the helper hands that message back as
    // its error.
    harness.shell().fail_emissions("window is gone");
    EXPECT_TRUE(testing::failed_with(emit_luld_connection_status(app, true), "window is gone"));

    const auto emitted = harness.shell().emissions();
    // Three records: the emission that failed is still recorded by the shell.
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0].event, "connection-status");
    EXPECT_EQ(emitted[0].payload, R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(emitted[1].event, "luld-connection-status");
    EXPECT_EQ(emitted[1].payload, R"({"connected":false})");
    EXPECT_EQ(emitted[2].payload, R"({"connected":true})");

    EXPECT_EQ(main_window(app), harness.shell().main());
    ASSERT_NE(main_window(app), nullptr);
    EXPECT_EQ(main_window(app)->label(), "main");
    // Adding another window and then removing "main" shows that `main_window` does not fall back
    // to whatever window is left.
    harness.shell().add_window("other");
    harness.shell().remove_window("main");
    EXPECT_EQ(main_window(app), nullptr);
}

}  // namespace
}  // namespace vantrel_gui
