/*
 * Tests the vantrel_gui command layer through shell_harness, a recording shell that captures event
 * emissions and window operations. Commands are called by name with JSON arguments and give an
 * answer: an ok flag plus text, which is either JSON or an error message. The tests check exact
 * name matching, argument-conversion errors, the state seen through get_state and get_settings,
 * and the settings file written under HOME. They also follow session starts and stops through
 * connection-status emissions and the task slots in AppState. The concurrent tests use invoke with
 * callbacks to send two commands back to back, then check the order of the statuses that follow.
 */
#include "vantrel_gui/commands.hpp"

#include "../src/commands_testing.hpp"
#include "recording_shell.hpp"
#include "test_files.hpp"
#include "vantrel_gui/events.hpp"
#include "vantrel_gui/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel_gui {
namespace {

using json = nlohmann::json;
using testing::file_mode;
using testing::read_file;
using testing::scoped_env;
using testing::shell_harness;
using testing::temp_folder;
using testing::write_file;
using vantrel::async::task;

// The exact get_state text of a fresh harness with default options. Tests compare against it to
// prove that refused commands left the state untouched.
const std::string initial_state = R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
                                  R"("stats_visible":true,"always_on_top":false,"relay_connected":false})";

// The get_settings counterpart of initial_state; an absent key is shown as empty text.
const std::string initial_settings = R"({"remote":"ws://127.0.0.1:1","api_key":"","luld_ws_url":"ws://127.0.0.1:1"})";

// Records a test failure when the answer is an error, and returns a null json instead of trying to
// parse the error text.
json answer_json(const answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json();
}

// Whether the session's and the LULD feed's task slots are filled, read on the runtime.
struct slots {
    bool session = false;
    bool luld = false;
};

// The session counts as running if any of its four task handles or its stop sender is set. The
// LULD feed counts likewise through its own handle and stop sender.
slots task_slots(shell_harness& harness) {
    return harness.run([](std::shared_ptr<AppState> st) -> task<slots> {
        slots s;
        s.session = (*co_await st->depth_task_handle.lock()).has_value() ||
                    (*co_await st->trade_task_handle.lock()).has_value() ||
                    (*co_await st->volume_task_handle.lock()).has_value() ||
                    (*co_await st->company_info_task_handle.lock()).has_value() ||
                    (*co_await st->session_stop_tx.lock()).has_value();
        s.luld = (*co_await st->luld_task_handle.lock()).has_value() || (*co_await st->luld_stop_tx.lock()).has_value();
        co_return s;
    }(harness.state()));
}

// Matching is exact. Case changes, surrounding spaces, a trailing newline, hyphenated or
// camel-case spellings and a trailing NUL are all refused. The NUL case is built with an explicit
// length of 10 so the '\0' stays in the string.
TEST(Dispatcher, RefusesNamesThatAreNotExactlyACommand) {
    shell_harness harness;
    const std::vector<std::string> names = {"",
                                            "Connect",
                                            "CONNECT",
                                            " connect",
                                            "connect ",
                                            "get-state",
                                            "getState",
                                            "close_window\n",
                                            std::string("set_depth\0", 10),
                                            "closewindow",
                                            "unknown"};
    for (const auto& name : names) {
        std::atomic<bool> answered{false};
        // invoke returns false for an unknown name, and the callback must never run, so such a
        // call gets no answer at all.
        EXPECT_FALSE(harness.invoke(name, json::object(), [&](answer) { answered = true; })) << name;
        EXPECT_FALSE(answered) << name;
    }
}

// Arguments are refused before the body runs: the text names the command, the argument and the
// reason, and nothing is stored, raised or emitted.
TEST(Commands, RefuseArgumentsThatDoNotConvert) {
    struct case_t {
        const char* command;
        json args;
        std::string expected;
    };
    // These rows fix the conversion rules. A missing key is reported before any type check. Key
    // lookup is case-sensitive ("Depth" does not count). Numbers written in floating-point form
    // (1e3, 15.0, one past the u64 range) are refused as floats even when their value is whole.
    // With an empty object, symbol is reported first. An empty symbol passes conversion, so the
    // bad depth in that row is what gets reported. save_settings expects the camel-case keys
    // apiKey and luldWsUrl.
    const std::vector<case_t> cases = {
        {"connect",
         {{"symbol", "ABAT"}, {"depth", -1}},
         "invalid args `depth` for command `connect`: invalid value: integer `-1`, expected u64"},
        {"connect",
         {{"symbol", "ABAT"}, {"depth", 15.5}},
         "invalid args `depth` for command `connect`: invalid type: floating point `15.5`, expected u64"},
        {"connect", json::parse(R"({"symbol": "ABAT", "depth": 1e3})"),
         "invalid args `depth` for command `connect`: invalid type: floating point `1000.0`, expected u64"},
        {"connect", json::parse(R"({"symbol": "ABAT", "depth": 15.0})"),
         "invalid args `depth` for command `connect`: invalid type: floating point `15.0`, expected u64"},
        {"connect", json::parse(R"({"symbol": "ABAT", "depth": 18446744073709551616})"),
         "invalid args `depth` for command `connect`: invalid type: floating point "
         "`18446744073709551616.0`, expected u64"},
        {"connect",
         {{"symbol", "ABAT"}, {"depth", "15"}},
         "invalid args `depth` for command `connect`: invalid type: string \"15\", expected u64"},
        {"connect",
         {{"symbol", "ABAT"}, {"depth", nullptr}},
         "invalid args `depth` for command `connect`: invalid type: null, expected u64"},
        {"connect",
         {{"symbol", "ABAT"}, {"depth", true}},
         "invalid args `depth` for command `connect`: invalid type: boolean `true`, expected u64"},
        {"connect", {{"symbol", "ABAT"}}, "invalid args `depth` for command `connect`: missing required key depth"},
        {"connect",
         {{"symbol", "ABAT"}, {"Depth", 15}},
         "invalid args `depth` for command `connect`: missing required key depth"},
        {"connect", json::object(), "invalid args `symbol` for command `connect`: missing required key symbol"},
        {"connect",
         {{"symbol", ""}, {"depth", -1}},
         "invalid args `depth` for command `connect`: invalid value: integer `-1`, expected u64"},
        {"connect",
         {{"symbol", 5}, {"depth", 15}},
         "invalid args `symbol` for command `connect`: invalid type: integer `5`, expected a string"},
        {"connect",
         {{"symbol", json::array({"A"})}, {"depth", 15}},
         "invalid args `symbol` for command `connect`: invalid type: sequence, expected a string"},
        {"set_depth",
         {{"depth", -5}},
         "invalid args `depth` for command `set_depth`: invalid value: integer `-5`, expected u64"},
        {"set_depth",
         {{"depth", 12.5}},
         "invalid args `depth` for command `set_depth`: invalid type: floating point `12.5`, expected u64"},
        {"set_depth",
         {{"depth", "12"}},
         "invalid args `depth` for command `set_depth`: invalid type: string \"12\", expected u64"},
        {"set_stats_visible",
         {{"visible", 0}},
         "invalid args `visible` for command `set_stats_visible`: invalid type: integer `0`, expected a boolean"},
        {"set_stats_visible",
         {{"visible", "false"}},
         "invalid args `visible` for command `set_stats_visible`: invalid type: string \"false\", expected a boolean"},
        {"set_always_on_top",
         {{"enabled", nullptr}},
         "invalid args `enabled` for command `set_always_on_top`: invalid type: null, expected a boolean"},
        {"set_always_on_top", json::object(),
         "invalid args `enabled` for command `set_always_on_top`: missing required key enabled"},
        {"set_luld_enabled",
         {{"enabled", json::object()}},
         "invalid args `enabled` for command `set_luld_enabled`: invalid type: map, expected a boolean"},
        {"save_settings",
         {{"remote", "ws://a"}, {"api_key", "k"}, {"luldWsUrl", "ws://b"}},
         "invalid args `apiKey` for command `save_settings`: missing required key apiKey"},
        {"save_settings",
         {{"remote", nullptr}, {"apiKey", "k"}, {"luldWsUrl", "ws://b"}},
         "invalid args `remote` for command `save_settings`: invalid type: null, expected a string"},
        {"save_settings",
         {{"remote", "ws://a"}, {"apiKey", "k"}, {"luldWsUrl", 1}},
         "invalid args `luldWsUrl` for command `save_settings`: invalid type: integer `1`, expected a string"},
    };

    // HOME points at an empty temporary folder, so the final check can show that no refused save
    // wrote anything.
    temp_folder home_folder;
    scoped_env home("HOME", home_folder.path().string());
    shell_harness harness;
    for (const auto& c : cases) {
        const answer a = harness.call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(a.text, c.expected);
    }
    // After all the refusals, the state, settings, depth flag, emissions, window operations and
    // home folder must all be exactly as a fresh harness has them.
    EXPECT_EQ(harness.call("get_state").text, initial_state);
    EXPECT_EQ(harness.call("get_settings").text, initial_settings);
    EXPECT_FALSE(harness.state()->depth_changed.test_and_clear());
    EXPECT_TRUE(harness.shell().emissions().empty());
    EXPECT_TRUE(harness.shell().main()->operations().empty());
    EXPECT_TRUE(std::filesystem::is_empty(home_folder.path()));
}

TEST(Commands, WithoutRegisteredStateRefuseForTheStateFirst) {
    // Passing nullopt builds a harness with no AppState registered.
    shell_harness harness(std::nullopt);
    // Every listed command except close_window must refuse with the same text, naming the field
    // `state` and the command.
    for (auto name : detail::command_names()) {
        if (name == "close_window") continue;
        SCOPED_TRACE(std::string(name));
        const answer a = harness.call(std::string(name), json::object());
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "state not managed for field `state` on command `" + std::string(name) +
                              "`: the AppState was never registered with the shell");
    }
    // close_window needs no state.
    EXPECT_EQ(harness.call("close_window").text, "null");
    EXPECT_EQ(harness.shell().main()->operations(), std::vector<std::string>{"close"});
}

TEST(Commands, GetStateBeforeAnySessionIgnoresArguments) {
    StartupOptions options = testing::default_startup_options();
    // A start-up depth of 0 shows that get_state reports the start-up depth as given; only
    // set_depth and connect raise it to ten.
    options.depth = 0;
    options.ibkr_rows = 7;
    shell_harness harness(options);
    const std::string expected = R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":7,"company_info":null,)"
                                 R"("stats_visible":true,"always_on_top":false,"relay_connected":false})";
    EXPECT_EQ(harness.call("get_state").text, expected);
    // Unexpected argument keys are ignored, and get_state's answer does not depend on them.
    EXPECT_EQ(harness.call("get_state", {{"symbol", "X"}, {"depth", 99}}).text, expected);
}

TEST(Commands, SetDepthStoresAtLeastTenAndRaisesTheFlag) {
    struct case_t {
        json depth;
        std::uint64_t stored;
    };
    // The stored depth is the larger of the sent value and ten. So 0 and 9 become 10, while 11 and
    // the u64 maximum are kept. "-0" is accepted as an integer and stored as 10.
    const case_t cases[] = {
        {0, 10},
        {9, 10},
        {10, 10},
        {11, 11},
        {100000, 100000},
        {json::parse("18446744073709551615"), 18446744073709551615ull},
        {json::parse("-0"), 10},
    };
    shell_harness harness;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth.dump());
        EXPECT_EQ(harness.call("set_depth", {{"depth", c.depth}}).text, "null");
        EXPECT_EQ(answer_json(harness.call("get_state"))["depth"].get<std::uint64_t>(), c.stored);
        // Every set raises depth_changed, whether or not the value changed.
        EXPECT_TRUE(harness.state()->depth_changed.test_and_clear());
    }
    // The same depth again still asks for a redraw.
    harness.call("set_depth", {{"depth", 10}});
    harness.call("set_depth", {{"depth", 10}});
    EXPECT_TRUE(harness.state()->depth_changed.test_and_clear());
    EXPECT_FALSE(harness.state()->depth_changed.test_and_clear());
}

TEST(Commands, SetStatsVisibleIsReportedByGetState) {
    shell_harness harness;
    EXPECT_EQ(harness.call("set_stats_visible", {{"visible", false}}).text, "null");
    EXPECT_FALSE(answer_json(harness.call("get_state"))["stats_visible"].get<bool>());
    // The extra key is ignored; only visible is converted.
    EXPECT_EQ(harness.call("set_stats_visible", {{"visible", true}, {"extra", 1}}).text, "null");
    EXPECT_TRUE(answer_json(harness.call("get_state"))["stats_visible"].get<bool>());
}

TEST(Commands, SetAlwaysOnTopAppliesToTheCallingWindowAndKeepsTheFlagOnFailure) {
    shell_harness harness;
    auto window = harness.shell().main();

    EXPECT_EQ(harness.call("set_always_on_top", {{"enabled", true}}).text, "null");
    // The operation goes to the shell window first; the recorded operation carries the requested
    // value.
    EXPECT_EQ(window->operations(), std::vector<std::string>{"set_always_on_top:true"});
    EXPECT_TRUE(answer_json(harness.call("get_state"))["always_on_top"].get<bool>());

    // fail_with makes the window's following operations fail with that text.
    window->fail_with("the window is gone");
    const answer failed = harness.call("set_always_on_top", {{"enabled", false}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "the window is gone");
    // The stored flag follows the request even when the window refuses it: after the failed call
    // with false, get_state reports false.
    EXPECT_FALSE(answer_json(harness.call("get_state"))["always_on_top"].get<bool>());

    // The calling window is the one whose page called, not necessarily "main".
    auto other = harness.shell().add_window("other");
    // The third argument of call selects the calling window, and the operation is recorded on that
    // window only.
    EXPECT_EQ(harness.call("set_always_on_top", {{"enabled", true}}, other).text, "null");
    EXPECT_EQ(other->operations(), std::vector<std::string>{"set_always_on_top:true"});
}

TEST(Commands, CloseWindowSendsACloseRequest) {
    shell_harness harness;
    auto window = harness.shell().main();
    // close_window answers null and records a single close operation. When the window fails, its
    // error text is passed through as the answer.
    EXPECT_EQ(harness.call("close_window").text, "null");
    EXPECT_EQ(window->operations(), std::vector<std::string>{"close"});

    window->fail_with("close refused");
    const answer failed = harness.call("close_window");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "close refused");
}

TEST(Commands, GetSettingsAnswersAnAbsentKeyAsEmptyText) {
    StartupOptions options = testing::default_startup_options();
    // A key of nullopt is answered as an empty string, not as null.
    options.settings = {"wss://relay/ws?x=1", std::nullopt, "wss://luld"};
    shell_harness harness(options);
    EXPECT_EQ(harness.call("get_settings").text,
              R"({"remote":"wss://relay/ws?x=1","api_key":"","luld_ws_url":"wss://luld"})");
}

TEST(Commands, SaveSettingsWritesTheFileAndTheMemory) {
    temp_folder home_folder;
    scoped_env home("HOME", home_folder.path().string());
    // The settings file lives under HOME at this fixed path.
    const auto file = home_folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
    shell_harness harness;

    struct case_t {
        std::string api_key;
        std::string file_key;  // as written in the file
    };
    // An empty apiKey is written to the file as JSON null; any other text is written as a string,
    // spaces included. The file is pretty-printed with two-space indents, has no trailing newline,
    // and must have mode 0600.
    const case_t cases[] = {{"", "null"}, {"  ", "\"  \""}, {"k&=#", "\"k&=#\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_key);
        const json args = {{"remote", " ws://r "}, {"apiKey", c.api_key}, {"luldWsUrl", ""}};
        EXPECT_EQ(harness.call("save_settings", args).text, "null");
        EXPECT_EQ(read_file(file),
                  "{\n  \"remote\": \" ws://r \",\n  \"api_key\": " + c.file_key + ",\n  \"luld_ws_url\": \"\"\n}");
        EXPECT_EQ(file_mode(file), 0600u);
        // get_settings echoes the values as saved; the null key comes back as empty text.
        EXPECT_EQ(harness.call("get_settings").text,
                  R"({"remote":" ws://r ","api_key":")" + c.api_key + R"(","luld_ws_url":""})");
    }
    // Reading the raw settings shows that the in-memory key is an optional: the last saved "k&=#"
    // is kept as typed, and the next save with an empty apiKey turns it into nullopt.
    const auto stored_key = harness.run([](std::shared_ptr<AppState> st) -> task<std::optional<std::string>> {
        co_return (*co_await st->settings.lock()).api_key;
    }(harness.state()));
    EXPECT_EQ(stored_key, std::optional<std::string>("k&=#"));
    harness.call("save_settings", {{"remote", "a"}, {"apiKey", ""}, {"luldWsUrl", "b"}});
    const auto cleared_key = harness.run([](std::shared_ptr<AppState> st) -> task<std::optional<std::string>> {
        co_return (*co_await st->settings.lock()).api_key;
    }(harness.state()));
    EXPECT_EQ(cleared_key, std::nullopt);
    // No session was running: nothing restarted.
    EXPECT_TRUE(harness.shell().emissions().empty());
}

// With HOME unset, the save still answers null and updates memory but writes nothing anywhere. The
// current directory is switched to an empty folder to show this, and restore_cwd's destructor
// switches it back even when a check fails.
TEST(Commands, SaveSettingsWithoutHomeOnlyKeepsTheValuesInMemory) {
    temp_folder cwd_folder;
    struct restore_cwd {
        std::filesystem::path old = std::filesystem::current_path();
        ~restore_cwd() { std::filesystem::current_path(old); }
    } restore;
    std::filesystem::current_path(cwd_folder.path());
    scoped_env home("HOME", std::nullopt);
    shell_harness harness;
    EXPECT_EQ(harness.call("save_settings", {{"remote", "a"}, {"apiKey", "k"}, {"luldWsUrl", "b"}}).text, "null");
    EXPECT_EQ(harness.call("get_settings").text, R"({"remote":"a","api_key":"k","luld_ws_url":"b"})");
    EXPECT_TRUE(std::filesystem::is_empty(cwd_folder.path()));
}

TEST(Commands, SaveSettingsAnswersTheWriterErrorAndDoesNotRestart) {
    temp_folder home_folder;
    scoped_env home("HOME", home_folder.path().string());
    // A plain file where the config folder should be makes creating that folder fail.
    const auto blocker = home_folder.path() / ".config" / "quorvane";
    write_file(blocker, "plain file");
    shell_harness harness;

    ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
    const std::size_t before = harness.shell().emission_count();

    // The save fails with the operating system's error text and leaves the blocking file
    // untouched. The new values still reach memory, as get_settings shows. The session is not
    // restarted: there is still one connection status and no new emission at all.
    const answer a = harness.call("save_settings", {{"remote", "ws://new"}, {"apiKey", "k"}, {"luldWsUrl", "ws://l"}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(testing::is_os_error_text(a.text)) << a.text;
    EXPECT_EQ(read_file(blocker), "plain file");
    EXPECT_EQ(harness.call("get_settings").text, R"({"remote":"ws://new","api_key":"k","luld_ws_url":"ws://l"})");
    EXPECT_EQ(harness.shell().emissions_of(connection_status_event).size(), 1u);
    EXPECT_EQ(harness.shell().emission_count(), before);
}

// A save answered as done is read back at the next start. One whose file would be larger than the
// reader takes is refused before anything changes: the file, the settings in memory and the running
// session stay as they were, and the text says why.
TEST(Commands, SaveSettingsRefusesWhatTheNextStartCouldNotRead) {
    temp_folder home_folder;
    scoped_env home("HOME", home_folder.path().string());
    const auto file = home_folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
    shell_harness harness;
    const json old_args = {{"remote", "ws://127.0.0.1:1/old"}, {"apiKey", "k0"}, {"luldWsUrl", "ws://127.0.0.1:1/l"}};
    ASSERT_EQ(harness.call("save_settings", old_args).text, "null");
    const std::string old_file = read_file(file);
    const std::string old_settings = harness.call("get_settings").text;
    ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
    const std::size_t emitted = harness.shell().emission_count();

    // The key takes the room, as a relay URL would: the log lines show neither.
    const std::string remote = "ws://127.0.0.1:1/new";
    const std::string luld = "ws://127.0.0.1:1/l";
    // overhead is the file size with an empty key. Each 'k' of the key adds one byte, so fits
    // makes the file exactly max_settings_file_size bytes, and fits plus one more 'k' makes it one
    // byte over.
    const std::size_t overhead = settings_file_text({remote, std::string(), luld}).size();
    const std::string fits(max_settings_file_size - overhead, 'k');
    const answer refused =
        harness.call("save_settings", {{"remote", remote}, {"apiKey", fits + "k"}, {"luldWsUrl", luld}});
    EXPECT_FALSE(refused.ok);
    // The refusal text gives the size the file would have had: the limit plus one.
    EXPECT_EQ(refused.text, "the settings file would be " + std::to_string(max_settings_file_size + 1) +
                                " bytes, larger than the 1 MiB it may hold");
    // The refused save leaves the file, the settings in memory and the running session exactly as
    // they were.
    EXPECT_EQ(read_file(file), old_file);
    EXPECT_EQ(harness.call("get_settings").text, old_settings);
    EXPECT_EQ(harness.shell().emission_count(), emitted);  // no restart

    // Just within the limit: saved, the session restarted, and the file reads back whole.
    EXPECT_EQ(harness.call("save_settings", {{"remote", remote}, {"apiKey", fits}, {"luldWsUrl", luld}}).text, "null");
    // read_settings_file reads the file back whole. The second connection status comes from the
    // session restart that the accepted save caused.
    EXPECT_EQ(read_settings_file(file), (SavedSettings{remote, fits, luld}));
    EXPECT_EQ(harness.shell().emissions_of(connection_status_event).size(), 2u);
}

TEST(Commands, PrepareSymbolTrimsWhiteSpaceAndUpperCasesFully) {
    struct case_t {
        std::string in;
        std::string out;
    };
    // prepare_symbol trims Unicode white space at both ends and applies the full upper-case
    // mapping without locale rules, so one character may become several. Inner spaces are kept,
    // and input that is only white space becomes empty.
    const case_t cases[] = {
        {"  abat ", "ABAT"},
        {"\t\n\r\v\f abat", "ABAT"},
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},  // ß becomes SS
        {"\xc2\xa0\xe3\x80\x80"
         "aapl\xe2\x80\x83",
         "AAPL"},  // no-break, ideographic, em spaces
        {"\xe2\x80\x8b"
         "ab",
         "\xe2\x80\x8b"
         "AB"},  // zero-width space is not White_Space
        {"brk b", "BRK B"},
        {"istanbul", "ISTANBUL"},  // no locale-specific dotted I
        {"\xef\xac\x81", "FI"},    // the ligature fi
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepare_symbol(c.in), c.out) << c.in;
    }
}

TEST(Commands, ConnectRefusesAnEmptySymbolAndChangesNothing) {
    shell_harness harness;
    // These symbols are empty after trimming, including one made only of non-ASCII white space.
    for (const char* symbol : {"", "   ", "\xe3\x80\x80\t"}) {
        const answer a = harness.call("connect", {{"symbol", symbol}, {"depth", 50}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "Symbol cannot be empty");
    }
    // A refused connect leaves the state at its initial values and emits nothing.
    EXPECT_EQ(harness.call("get_state").text, initial_state);
    EXPECT_TRUE(harness.shell().emissions().empty());
}

TEST(Commands, ConnectStartsASessionForThePreparedSymbol) {
    shell_harness harness;
    // The symbol goes through prepare_symbol before use, and the extra key is ignored.
    const answer a = harness.call("connect", {{"symbol",
                                               "  stra\xc3\x9f"
                                               "e "},
                                              {"depth", 15},
                                              {"extra", true}});
    EXPECT_EQ(a.text, "null");

    // The answer comes after the session's connection-status.
    const auto status = harness.shell().emissions_of(connection_status_event);
    ASSERT_EQ(status.size(), 1u);
    // The status payload carries the prepared symbol and the current ibkr_rows.
    EXPECT_EQ(status[0].payload, R"({"connected":true,"symbol":"STRASSE","ibkr_rows":10})");
    const json state = answer_json(harness.call("get_state"));
    EXPECT_EQ(state["symbol"], "STRASSE");
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["depth"], 15);
    // Connecting fills the session task slots.
    EXPECT_TRUE(task_slots(harness).session);
}

TEST(Commands, ConnectRaisesTheDepthToTen) {
    struct case_t {
        std::uint64_t sent;
        std::uint64_t stored;
    };
    // Connect raises the depth to at least ten by the same rule as set_depth.
    const case_t cases[] = {{0, 10}, {10, 10}, {11, 11}, {1000, 1000}};
    shell_harness harness;
    for (const auto& c : cases) {
        ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", c.sent}}).text, "null");
        EXPECT_EQ(answer_json(harness.call("get_state"))["depth"].get<std::uint64_t>(), c.stored);
    }
    // Every connect restarted the session, the same symbol included.
    EXPECT_EQ(harness.shell().emissions_of(connection_status_event).size(), 4u);
}

TEST(Commands, DisconnectWithoutSessionReportsTheStopAndResetsTheTitle) {
    StartupOptions options = testing::default_startup_options();
    options.ibkr_rows = 12;
    shell_harness harness(options);
    // Even with no session, disconnect emits a disconnected status with a null symbol and the
    // start-up ibkr_rows, and resets the main window's title to the bare title.
    EXPECT_EQ(harness.call("disconnect").text, "null");
    const auto status = harness.shell().emissions_of(connection_status_event);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload, R"({"connected":false,"symbol":null,"ibkr_rows":12})");
    EXPECT_EQ(harness.shell().main()->title(), std::optional<std::string>("Vemo"));
}

TEST(Commands, DisconnectAfterASessionKeepsTheSymbol) {
    shell_harness harness;
    ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
    // While a session runs, the title puts the prepared symbol in front of the bare title.
    EXPECT_EQ(harness.shell().main()->title(), std::optional<std::string>("ABAT \xe2\x80\x94 Vemo"));

    // A failing shell changes nothing about the answer or the state.
    harness.shell().fail_emissions("no page");
    harness.shell().main()->fail_with("no window");
    // Disconnect still answers null when emitting and the window fail. The recording shell still
    // logs the attempted emission, and the state keeps the symbol with connected false.
    EXPECT_EQ(harness.call("disconnect").text, "null");
    const auto status = harness.shell().emissions_of(connection_status_event);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].payload, R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(harness.call("get_state").text,
              R"({"symbol":"ABAT","connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false,"relay_connected":false})");
    // Disconnect empties the session task slots.
    EXPECT_FALSE(task_slots(harness).session);

    // Without a main window the title is left alone.
    harness.shell().main()->fail_with(std::nullopt);
    auto window = harness.shell().main();
    harness.shell().remove_window("main");
    EXPECT_EQ(harness.call("disconnect", json::object(), window).text, "null");
    EXPECT_EQ(window->operations().back(), "set_title:Vemo");  // from the earlier, failed call
    // The two recorded operations are connect's title and the earlier failed reset, so this
    // disconnect, finding no main window, set no title.
    EXPECT_EQ(window->operations().size(), 2u);
}

// A disconnect sent while a session start is under way waits for that start and then stops it:
// it never leaves session tasks running behind the "connected false" the page was told. The start
// has a running session to stop first, so it is suspended part-way when the disconnect arrives.
TEST(Commands, DisconnectDuringAStartLeavesNoSessionRunning) {
    shell_harness harness;
    // Twenty rounds give the two commands several chances to interleave differently.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Each round starts from a running session, so the connect below must stop it before
        // starting a new one.
        ASSERT_EQ(harness.call("connect", {{"symbol", "first"}, {"depth", 10}}).text, "null");
        std::mutex m;
        std::condition_variable cv;
        int answers = 0;
        // The callbacks may run off the test thread, so the count is guarded by the mutex and each
        // answer wakes the waiter.
        const auto done = [&](answer) {
            std::lock_guard lock(m);
            ++answers;
            cv.notify_all();
        };
        const std::size_t from = harness.shell().emission_count();
        // invoke returns without waiting, so connect and disconnect are queued back to back.
        ASSERT_TRUE(harness.invoke("connect", {{"symbol", "abat"}, {"depth", 10}}, done));
        ASSERT_TRUE(harness.invoke("disconnect", json::object(), done));
        {
            std::unique_lock lock(m);
            // Waits up to default_timeout for both answers; the round fails if either is missing.
            ASSERT_TRUE(cv.wait_for(lock, testing::default_timeout, [&] { return answers == 2; }));
        }
        const auto all = harness.shell().emissions();
        std::vector<std::string> statuses;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].event == connection_status_event) statuses.push_back(all[i].payload);
        }
        // Exactly one connected status followed by one disconnected status shows that the
        // disconnect ran only after the start had finished.
        EXPECT_EQ(statuses, (std::vector<std::string>{R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})",
                                                      R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})"}));
        EXPECT_FALSE(answer_json(harness.call("get_state"))["connected"].get<bool>());
        EXPECT_FALSE(task_slots(harness).session);
        EXPECT_EQ(harness.shell().main()->title(), std::optional<std::string>("Vemo"));
    }
}

TEST(Commands, SaveSettingsRestartsARunningSession) {
    temp_folder home_folder;
    scoped_env home("HOME", home_folder.path().string());
    shell_harness harness;

    ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
    // A save while a session runs restarts it, and the restart's status is emitted before
    // save_settings answers.
    EXPECT_EQ(harness
                  .call("save_settings",
                        {{"remote", "ws://127.0.0.1:1/x"}, {"apiKey", "k"}, {"luldWsUrl", "ws://127.0.0.1:1"}})
                  .text,
              "null");
    // The restart's connection-status is there by the time save_settings answers.
    EXPECT_EQ(harness.shell().emissions_of(connection_status_event).size(), 2u);

    ASSERT_EQ(harness.call("disconnect").text, "null");
    EXPECT_EQ(harness.call("save_settings", {{"remote", "a"}, {"apiKey", ""}, {"luldWsUrl", "b"}}).text, "null");
    // The third status is the disconnect's own; the save made after it restarted nothing.
    EXPECT_EQ(harness.shell().emissions_of(connection_status_event).size(), 3u);  // no restart
}

// A save sent right after a disconnect waits for the disconnect to finish, then sees no session
// running and restarts nothing: the page was told "connected false" and stays right.
TEST(Commands, SaveSettingsRightAfterDisconnectDoesNotStartTheSessionAgain) {
    temp_folder home_folder;
    scoped_env home("HOME", home_folder.path().string());
    shell_harness harness;
    // As in the disconnect race above, each round starts from a running session and queues both
    // commands without waiting.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
        std::mutex m;
        std::condition_variable cv;
        std::vector<answer> answers;
        const auto done = [&](answer a) {
            std::lock_guard lock(m);
            answers.push_back(std::move(a));
            cv.notify_all();
        };
        const std::size_t from = harness.shell().emission_count();
        ASSERT_TRUE(harness.invoke("disconnect", json::object(), done));
        ASSERT_TRUE(harness.invoke(
            "save_settings", {{"remote", "ws://127.0.0.1:1/x"}, {"apiKey", "k"}, {"luldWsUrl", "ws://127.0.0.1:1"}},
            done));
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, testing::default_timeout, [&] { return answers.size() == 2; }));
        }
        // Both commands answer null in every round.
        for (const answer& a : answers) EXPECT_EQ(a.text, "null");
        const auto all = harness.shell().emissions();
        std::vector<std::string> statuses;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].event == connection_status_event) statuses.push_back(all[i].payload);
        }
        // Only the disconnect's status appears after from; a restart by the save would have added
        // a connected status.
        EXPECT_EQ(statuses, (std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})"}));
        EXPECT_FALSE(answer_json(harness.call("get_state"))["connected"].get<bool>());
        EXPECT_FALSE(task_slots(harness).session);
        EXPECT_EQ(harness.shell().main()->title(), std::optional<std::string>("Vemo"));
    }
}

TEST(Commands, SetLuldEnabledStartsAndStopsTheFeedOfTheRunningSession) {
    shell_harness harness;

    // Without a session only the flag changes.
    EXPECT_EQ(harness.call("set_luld_enabled", {{"enabled", true}}).text, "null");
    EXPECT_FALSE(task_slots(harness).luld);
    EXPECT_TRUE(harness.shell().emissions_of(luld_connection_status_event).empty());

    // The next session starts the feed.
    ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
    // With the flag on, connecting starts the feed along with the session.
    EXPECT_TRUE(task_slots(harness).luld);

    // Enabling again while connected restarts it.
    EXPECT_EQ(harness.call("set_luld_enabled", {{"enabled", true}}).text, "null");
    EXPECT_TRUE(task_slots(harness).luld);

    // Disabling while connected stops the feed, empties its slots and emits a LULD status with
    // connected false.
    EXPECT_EQ(harness.call("set_luld_enabled", {{"enabled", false}}).text, "null");
    EXPECT_FALSE(task_slots(harness).luld);
    const auto off = harness.shell().emissions_of(luld_connection_status_event);
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off.back().payload, R"({"connected":false})");

    // Disabled: the next session runs without a feed.
    ASSERT_EQ(harness.call("connect", {{"symbol", "abat"}, {"depth", 10}}).text, "null");
    // With the flag off, a new session leaves the feed slots empty.
    EXPECT_FALSE(task_slots(harness).luld);

    // Disabling with nothing running still reports the feed as down.
    ASSERT_EQ(harness.call("disconnect").text, "null");
    const std::size_t before = harness.shell().emissions_of(luld_connection_status_event).size();
    EXPECT_EQ(harness.call("set_luld_enabled", {{"enabled", false}}).text, "null");
    // Disabling with nothing running still emits one more LULD status.
    EXPECT_EQ(harness.shell().emissions_of(luld_connection_status_event).size(), before + 1);
}

}  // namespace
}  // namespace vantrel_gui
