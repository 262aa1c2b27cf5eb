/*
 * Tests vantrel::parse_args, which turns an argv into a parse_result variant holding Args,
 * parse_help with the help text, or parse_error with a message. Accepted lines are checked by
 * starting from Args::defaults() and applying each case's edits. Rejected lines must yield a
 * non-empty message. The help and command tests inspect the output and the CLI11 app from
 * Args::command(): thirteen arguments, long names only, and no version option.
 */
#include "vantrel/args.hpp"

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace {

using vantrel::Args;

// argv[0] is the program name, as on a real command line. The pointers point into words, so words
// must outlive the call.
vantrel::parse_result parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"vantrel"};
    for (const auto& w : words) argv.push_back(w.c_str());
    return vantrel::parse_args(static_cast<int>(argv.size()), argv.data());
}

// Brackets each word so that empty words and spaces show in a trace; for example {"--depth", ""}
// prints as [--depth][].
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += "[" + w + "]";
    return out;
}

TEST(Args, NoArgumentsGiveTheDefaults) {
    auto result = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(result));
    const Args& a = std::get<Args>(result);
    EXPECT_EQ(a.symbol, std::nullopt);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.luld_ws_url, "ws://127.0.0.1:30083/api/ws/luld");
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_FALSE(a.chart);
    EXPECT_EQ(a.remote, "ws://127.0.0.1:30083/api/ws/l2");
    EXPECT_EQ(a.api_key, std::nullopt);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, "/tmp/vantrel-tui.log");

    // defaults() must equal what an empty command line yields, and each default_* helper gives the
    // matching value as text.
    EXPECT_EQ(Args::defaults(), a);
    EXPECT_EQ(Args::default_port(), "30401");
    EXPECT_EQ(Args::default_client_id(), "1100");
    EXPECT_EQ(Args::default_ibkr_rows(), "10");
    EXPECT_EQ(Args::default_depth(), "15");
    EXPECT_EQ(Args::default_false(), "false");
}

struct accepted_case {
    std::vector<std::string> words;
    std::function<void(Args&)> expect;  // applied to the defaults
};

TEST(Args, AcceptedCommandLines) {
    // Numbers may carry a leading plus sign, and leading zeros are read as decimal. Each number
    // must fit its field: depth up to 2^64 - 1, port from 0 to 65535 (with -0 read as 0), and
    // client id across the full int32 range.
    const accepted_case cases[] = {
        {{"--depth", "+20"}, [](Args& a) { a.depth = 20; }},
        {{"--depth=20"}, [](Args& a) { a.depth = 20; }},
        {{"--depth", "010"}, [](Args& a) { a.depth = 10; }},  // decimal, not octal
        {{"--depth", "0"}, [](Args& a) { a.depth = 0; }},
        {{"--depth", "18446744073709551615"}, [](Args& a) { a.depth = 18446744073709551615u; }},
        {{"--port", "65535"}, [](Args& a) { a.port = 65535; }},
        {{"--port", "0"}, [](Args& a) { a.port = 0; }},
        {{"--port", "+80"}, [](Args& a) { a.port = 80; }},
        {{"--port", "-0"}, [](Args& a) { a.port = 0; }},
        {{"--client-id=-5"}, [](Args& a) { a.client_id = -5; }},
        {{"--client-id", "-5"}, [](Args& a) { a.client_id = -5; }},
        {{"--ibkr-rows=-5"}, [](Args& a) { a.ibkr_rows = -5; }},
        {{"--client-id", "-2147483648"}, [](Args& a) { a.client_id = -2147483648; }},
        {{"--client-id", "2147483647"}, [](Args& a) { a.client_id = 2147483647; }},
        {{"--luld-enabled"}, [](Args& a) { a.luld_enabled = true; }},
        {{"--chart"}, [](Args& a) { a.chart = true; }},
        {{"--chart", "--luld-enabled"}, [](Args& a) { a.chart = a.luld_enabled = true; }},
        {{"--log-level", "verbose"}, [](Args& a) { a.log_level = "verbose"; }},
        {{"--log-file", "/var/log/x"}, [](Args& a) { a.log_file = "/var/log/x"; }},
        {{"ABAT"}, [](Args& a) { a.symbol = "ABAT"; }},
        {{"--", "--chart=1"}, [](Args& a) { a.symbol = "--chart=1"; }},
        {{"--api-key", "k1"}, [](Args& a) { a.api_key = "k1"; }},
        {{"--api-key", ""}, [](Args& a) { a.api_key = ""; }},
        {{"--api-key=--chart"}, [](Args& a) { a.api_key = "--chart"; }},
        {{"--api-key", "-k"}, [](Args& a) { a.api_key = "-k"; }},
        {{"--host", "10.0.0.2"}, [](Args& a) { a.host = "10.0.0.2"; }},
        // Nothing after the '=' is the empty text, for every text option.
        {{"--api-key="}, [](Args& a) { a.api_key = ""; }},
        {{"--remote="}, [](Args& a) { a.remote = ""; }},
        {{"--host="}, [](Args& a) { a.host = ""; }},
        {{"--luld-ws-url=", "--log-level=", "--log-file="},
         [](Args& a) { a.luld_ws_url = a.log_level = a.log_file = ""; }},
        // A repeated option: the last value wins.
        {{"--port", "1", "--port", "2"}, [](Args& a) { a.port = 2; }},
        {{"--api-key", "k1", "--api-key=", "--api-key=k3"}, [](Args& a) { a.api_key = "k3"; }},
        {{"--remote=ws://a", "--remote", "ws://b"}, [](Args& a) { a.remote = "ws://b"; }},
        {{"--depth", "30", "--depth=40"}, [](Args& a) { a.depth = 40; }},
        {{"--api-key=k1", "--api-key="}, [](Args& a) { a.api_key = ""; }},
        {{"--chart", "--chart"}, [](Args& a) { a.chart = true; }},
        {{"--remote", "wss://relay/l2", "--luld-ws-url", "wss://relay/luld"},
         [](Args& a) {
             a.remote = "wss://relay/l2";
             a.luld_ws_url = "wss://relay/luld";
         }},
        {{"aapl", "--depth", "3", "--ibkr-rows", "20", "--luld-enabled", "--api-key", "secret"},
         [](Args& a) {
             a.symbol = "aapl";
             a.depth = 3;
             a.ibkr_rows = 20;
             a.luld_enabled = true;
             a.api_key = "secret";
         }},
    };
    // Each case starts from the defaults, so it only states the fields it changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Args expected = Args::defaults();
        c.expect(expected);
        auto result = parse(c.words);
        // Prints the parser's message before the variant check, so a failing case shows why it
        // failed.
        if (auto* e = std::get_if<vantrel::parse_error>(&result)) FAIL() << e->message;
        ASSERT_TRUE(std::holds_alternative<Args>(result));
        EXPECT_EQ(std::get<Args>(result), expected);
    }
}

TEST(Args, RejectedCommandLines) {
    // Rejected inputs include a minus sign on depth (even -0), fractions, hex, exponents, padding,
    // empty values, values past the field's range, values given to switches, a second symbol,
    // unknown or short options, and an option value that is itself an option.
    const std::vector<std::string> cases[] = {
        {"--depth", "-1"},
        {"--depth", "-0"},
        {"--depth", "1.5"},
        {"--depth", ""},
        {"--depth="},
        {"--depth", "0x10"},
        {"--depth", "1e3"},
        {"--depth", " 5"},
        {"--depth", "18446744073709551616"},
        {"--depth", "++5"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "99999999999999999999999"},
        {"--port", "0x50"},
        {"--client-id", "2147483648"},
        {"--client-id", "-2147483649"},
        {"--ibkr-rows", "ten"},
        {"--luld-enabled=true"},
        {"--luld-enabled=false"},
        {"--chart=1"},
        {"--chart="},
        {"ABAT", "MSFT"},
        {"ABAT", "--unknown"},  // a valid symbol does not survive a bad command line
        {"--version"},
        {"-V"},
        {"--symbol", "ABAT"},
        {"--host"},
        // The next word is another option, so the value is missing; it is not the value.
        {"--api-key", "--chart"},
        {"--remote", "--luld-enabled"},
        {"--log-level", "--depth", "5"},
        {"--api-key", "--"},
        // The last value wins, but every value is still checked.
        {"--port", "1x", "--port", "2"},
        {"--depth=", "--depth", "5"},
    };
    // One bad word fails the whole line, even alongside a valid symbol or a later good value for
    // the same option.
    for (const auto& words : cases) {
        SCOPED_TRACE(joined(words));
        auto result = parse(words);
        ASSERT_TRUE(std::holds_alternative<vantrel::parse_error>(result));
        EXPECT_FALSE(std::get<vantrel::parse_error>(result).message.empty());
    }
}

// Help is returned even when other valid arguments come with it.
TEST(Args, HelpListsEveryArgumentAndNoVersion) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"}, {"-h"}, {"ABAT", "--depth", "20", "--help"}}) {
        SCOPED_TRACE(joined(words));
        auto result = parse(words);
        ASSERT_TRUE(std::holds_alternative<vantrel::parse_help>(result));
        const std::string& help = std::get<vantrel::parse_help>(result).text;

        EXPECT_NE(help.find("Level II market depth viewer"), std::string::npos);
        EXPECT_NE(help.find("vantrel"), std::string::npos);
        EXPECT_NE(help.find("-h,--help"), std::string::npos);
        EXPECT_EQ(help.find("version"), std::string::npos);
        EXPECT_EQ(help.find("LULD_ENABLED"), std::string::npos);  // a switch shows no value name
        EXPECT_EQ(help.find("CHART"), std::string::npos);

        // Each entry pairs an option's usage text, including its value name and default, with its
        // description.
        const char* const expected[][2] = {
            {"SYMBOL", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
            {"--host HOST=127.0.0.1", "IBKR host"},
            {"--port PORT=30401", "IBKR port"},
            {"--client-id CLIENT_ID=1100", "IBKR client ID"},
            {"--ibkr-rows IBKR_ROWS=10", "Number of depth rows to request from IBKR"},
            {"--depth DEPTH=15", "Initial display depth (runtime-adjustable with +/- keys)"},
            {"--luld-ws-url LULD_WS_URL=ws://127.0.0.1:30083/api/ws/luld",
             "Quorvane API LULD WebSocket URL (ws://host:port/api/ws/luld)"},
            {"--luld-enabled", "Enable LULD price band display on startup"},
            {"--chart", "Enable price chart on startup"},
            {"--remote REMOTE=ws://127.0.0.1:30083/api/ws/l2", "Remote WebSocket URL for L2 relay"},
            {"--api-key API_KEY",
             "API key for quorvane-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL "
             "as ?api_key=<key>"},
            {"--log-level LOG_LEVEL=info", "Log level (trace, debug, info, warn, error)"},
            {"--log-file LOG_FILE=/tmp/vantrel-tui.log", "Log file path"},
        };
        for (const auto& [option, text] : expected) {
            const auto at = help.find(option);
            EXPECT_NE(at, std::string::npos) << option;
            // Searching from the option's position requires the description to appear somewhere
            // after the option, not necessarily directly after it.
            EXPECT_NE(help.find(text, at), std::string::npos) << text;
        }
    }
}

TEST(Args, CommandHoldsThirteenArgumentsInTheArgsGroup) {
    auto app = Args::command();
    EXPECT_EQ(app->get_name(), "vantrel");
    EXPECT_EQ(app->get_description(), "Level II market depth viewer");
    std::vector<std::string> names;
    for (const CLI::Option* option : app->get_options()) {
        // The help option is skipped; it is not one of the thirteen arguments checked below.
        if (option == app->get_help_ptr()) continue;
        EXPECT_EQ(option->get_group(), "Args") << option->get_name();
        EXPECT_TRUE(option->get_snames().empty()) << option->get_name();  // no short forms
        names.push_back(option->get_name());
    }
    const std::vector<std::string> expected{
        "symbol",         "--host",  "--port",   "--client-id", "--ibkr-rows", "--depth",   "--luld-ws-url",
        "--luld-enabled", "--chart", "--remote", "--api-key",   "--log-level", "--log-file"};
    // The vector comparison checks the order of the arguments as well as their names. The
    // positional symbol has no dashes.
    EXPECT_EQ(names, expected);
}

}  // namespace
