/*
 * Checks the JSON number scanner against fixed cases and against nlohmann's own reader. A span
 * gives how many leading characters form a number and whether that number is integral, meaning it
 * has no fraction or exponent. A text that does not start with a number gets no span. The second
 * test tries every short text over the number alphabet and requires is_json_number and the
 * integral flag to agree with the reader.
 */
#include "vantrel/json_number.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using vantrel::json_number_span;
using vantrel::scan_json_number;

TEST(JsonNumber, TakesTheNumberAtTheStartOfAText) {
    struct case_t {
        const char* text;
        std::optional<json_number_span> span;
    };
    // For "-12.50}" the span stops before the brace at length 6 and is not integral because of the
    // fraction. For "1.5.3" it stops at the second dot, with length 3.
    const case_t cases[] = {
        {"0", json_number_span{1, true}},
        {"-0", json_number_span{2, true}},
        {"12,", json_number_span{2, true}},
        {"01", json_number_span{1, true}},  // a leading zero ends the number
        {"0x1", json_number_span{1, true}},
        {"-12.50}", json_number_span{6, false}},
        {"1.5.3", json_number_span{3, false}},
        {"1e5", json_number_span{3, false}},
        {"1E+5 ", json_number_span{4, false}},
        {"2e-07", json_number_span{5, false}},
        {"1e5e", json_number_span{3, false}},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {".5", std::nullopt},
        {"-.5", std::nullopt},
        {"1.", std::nullopt},
        {"1.e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1e+,", std::nullopt},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<json_number_span> span = scan_json_number(c.text);
        ASSERT_EQ(span.has_value(), c.span.has_value());
        if (span) {
            EXPECT_EQ(span->length, c.span->length);
            EXPECT_EQ(span->integral, c.span->integral);
        }
    }
}

// Every short text of number characters is a whole number exactly when the JSON reader takes it for
// one.
TEST(JsonNumber, AWholeNumberIsWhatTheJsonReaderReadsAsOne) {
    const std::string alphabet = "-01.eE+";
    std::string text;
    std::size_t numbers = 0;
    // The lambda takes itself as self because a lambda cannot name itself. Each call checks the
    // current text, then appends each alphabet character in turn, recurses with one fewer left,
    // and pops it again. This visits every text of length 0 to 5, the empty text included.
    const auto visit = [&](const auto& self, std::size_t left) -> void {
        // Passing false for allow_exceptions makes bad input come back as a discarded value
        // instead of throwing.
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        const bool reader = !value.is_discarded() && value.is_number();
        ASSERT_EQ(vantrel::is_json_number(text), reader) << text;
        numbers += reader ? 1 : 0;
        if (reader) {
            // is_number_float is false for the reader's integer kinds, so a text the reader stores
            // as an integer must have the integral flag set.
            EXPECT_EQ(scan_json_number(text)->integral, !value.is_number_float()) << text;
        }
        if (left == 0) return;
        for (const char c : alphabet) {
            text.push_back(c);
            self(self, left - 1);
            text.pop_back();
        }
    };
    visit(visit, 5);
    EXPECT_GT(numbers, 100u);
}

}  // namespace
