/*
 * Tests the program's start. These are: deciding the command line, merging saved settings from the
 * file under HOME with it, the start-up log line, setup with and without an auto-connect symbol,
 * and running work on a thread with a large stack. Settings tests point HOME at a temporary folder
 * through scoped_env, so the real settings file is never read. Setup tests drive a shell_harness
 * whose recording shell captures emitted events and the window title.
 */
#include "vantrel_gui/startup.hpp"

#include "log_capture.hpp"
#include "recording_shell.hpp"
#include "test_files.hpp"

#include "vantrel_gui/settings.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_gui {
namespace {

using testing::shell_harness;

// Builds argv the way main receives it, with a program name first. The pointers stay valid because
// words lives until decide_command_line returns.
std::variant<vantrel::Args, help_request> decide(std::vector<std::string> words) {
    std::vector<const char*> argv{"vantrel-gui"};
    for (const auto& w : words) argv.push_back(w.c_str());
    return decide_command_line(static_cast<int>(argv.size()), argv.data());
}

// Used where an error must void the whole command line. It checks every field, so a value parsed
// before the error would show up here.
void expect_defaults(const vantrel::Args& a) {
    EXPECT_EQ(a.symbol, std::nullopt);
    EXPECT_EQ(a.api_key, std::nullopt);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_EQ(a.remote, vantrel::Args::default_remote);
    EXPECT_EQ(a.luld_ws_url, vantrel::Args::default_luld_ws_url);
}

TEST(CommandLine, HelpWinsOverOtherwiseValidOptions) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"ABAT", "--depth", "20", "--help"}, {"--help", "--no-such-option"}}) {
        auto decided = decide(words);
        ASSERT_TRUE(std::holds_alternative<help_request>(decided)) << words.front();
        // The help text must document --luld-ws-url.
        EXPECT_NE(std::get<help_request>(decided).text.find("--luld-ws-url"), std::string::npos);
    }
}

TEST(CommandLine, KeepsAValidCommandLine) {
    auto decided = decide({" aapl ", "--depth", "3", "--ibkr-rows", "7", "--luld-enabled", "--remote", "ws://r",
                           "--luld-ws-url", "ws://l", "--api-key", "k"});
    ASSERT_TRUE(std::holds_alternative<vantrel::Args>(decided));
    const auto& a = std::get<vantrel::Args>(decided);
    // The symbol is kept untrimmed here; trimming and upper-casing happen only at setup.
    EXPECT_EQ(a.symbol, " aapl ");
    EXPECT_EQ(a.depth, 3u);
    EXPECT_EQ(a.ibkr_rows, 7);
    EXPECT_TRUE(a.luld_enabled);
    EXPECT_EQ(a.remote, "ws://r");
    EXPECT_EQ(a.luld_ws_url, "ws://l");
    EXPECT_EQ(a.api_key, "k");
}

// Any error voids the whole command line, the valid parts before it included.
TEST(CommandLine, FallsBackToTheDefaultsSilentlyOnAnyError) {
    // Each row breaks one rule: an unknown option, a second positional word, a negative depth
    // before a valid --remote, a fraction, a port one past 65535, a flag given a value, and an
    // option missing its argument.
    const std::vector<std::vector<std::string>> bad{
        {"ABAT", "--no-such-option"},
        {"ABAT", "MSFT"},
        {"ABAT", "--depth", "-1", "--remote", "ws://r"},
        {"--depth", "1.5"},
        {"--api-key", "k", "--port", "65536"},
        {"--luld-enabled=true"},
        {"--remote"},
    };
    for (const auto& words : bad) {
        SCOPED_TRACE(words.back());
        vantrel_gui::testing::log_capture log;
        auto decided = decide(words);
        ASSERT_TRUE(std::holds_alternative<vantrel::Args>(decided));
        expect_defaults(std::get<vantrel::Args>(decided));
        // The fallback writes no log line.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Settings, SavedValuesOverrideTheCommandLineFieldByField) {
    vantrel::Args args = vantrel::Args::defaults();
    args.remote = "ws://cli-remote";
    args.luld_ws_url = "ws://cli-luld";
    args.api_key = "cli-key";

    struct row {
        SavedSettings saved;
        ConnectionSettings merged;
    };
    // An absent saved field keeps the command-line value, while a present one wins even when
    // empty, as the empty remote in the second row and the empty key in the third row show.
    const row rows[] = {
        {{}, {"ws://cli-remote", "cli-key", "ws://cli-luld"}},
        {{"", std::nullopt, std::nullopt}, {"", "cli-key", "ws://cli-luld"}},
        {{"ws://saved", "", "ws://saved-luld"}, {"ws://saved", "", "ws://saved-luld"}},
        {{std::nullopt, "saved-key", std::nullopt}, {"ws://cli-remote", "saved-key", "ws://cli-luld"}},
    };
    for (const auto& r : rows) EXPECT_EQ(merge_settings(args, r.saved), r.merged);

    // With no key on the command line and none saved, the merged key stays absent rather than
    // empty.
    args.api_key.reset();
    EXPECT_EQ(merge_settings(args, {}).api_key, std::nullopt);
}

TEST(Settings, StartupOptionsComeFromTheFileUnderHome) {
    testing::temp_folder home;
    testing::scoped_env env("HOME", home.path().string());
    testing::write_file(home.path() / ".config/quorvane/vantrel-gui.json",
                        R"({"remote": "", "api_key": null, "luld_ws_url": "ws://saved-luld"})");

    auto decided = decide({" aapl ", "--depth", "3", "--remote", "ws://cli", "--api-key", "cli-key"});
    const auto options = startup_options(std::get<vantrel::Args>(decided), load_saved_settings());
    EXPECT_EQ(options.settings, (ConnectionSettings{"", "cli-key", "ws://saved-luld"}));
    EXPECT_EQ(options.symbol, " aapl ");
    EXPECT_EQ(options.depth, 3u);
    // Fields the file does not cover come from the command line, or from the defaults where it
    // gave none: 10 rows and LULD off.
    EXPECT_EQ(options.ibkr_rows, 10);
    EXPECT_FALSE(options.luld_enabled);
}

// A save killed part-way left a copy of the file, API key included; the start removes it, and
// reads the file as it stands.
TEST(Settings, StartRemovesWhatAKilledSaveLeft) {
    testing::temp_folder home;
    testing::scoped_env env("HOME", home.path().string());
    const auto config = home.path() / ".config/quorvane";
    testing::write_file(config / "vantrel-gui.json", R"({"api_key": "new-key"})");
    testing::write_file(config / ".vantrel-gui.json.k1LLed", R"({"api_key": "old-key"})");

    // The leftover's older key is never read; only the main file counts.
    EXPECT_EQ(load_saved_settings().api_key, std::optional<std::string>("new-key"));
    EXPECT_FALSE(std::filesystem::exists(config / ".vantrel-gui.json.k1LLed"));
    EXPECT_TRUE(std::filesystem::exists(config / "vantrel-gui.json"));
}

TEST(Settings, NoHomeOrABrokenFileLeavesTheCommandLine) {
    {
        testing::scoped_env env("HOME", std::nullopt);
        // Without HOME nothing is read, and every saved field is absent.
        EXPECT_EQ(load_saved_settings(), SavedSettings{});
    }
    testing::temp_folder home;
    testing::scoped_env env("HOME", home.path().string());
    // The truncated JSON fails to parse and is treated as no saved settings rather than an error.
    testing::write_file(home.path() / ".config/quorvane/vantrel-gui.json", R"({"remote": "ws://x",)");
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
}

TEST(StartupLine, IsOneInfoLineOfTheProgram) {
    testing::log_capture log;
    log_startup();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The level is padded to five characters and followed by the program's target.
    EXPECT_NE(lines[0].find("  INFO vantrel_gui: "), std::string::npos);
}

// Starts from the default options, so each setup test varies only the symbol and the depth.
StartupOptions options_with(std::optional<std::string> symbol, std::uint64_t depth = 10) {
    auto options = testing::default_startup_options();
    options.symbol = std::move(symbol);
    options.depth = depth;
    return options;
}

TEST(Setup, RegistersTheStateWithTheDepthUnchanged) {
    shell_harness h(std::nullopt);
    setup(h.app(), options_with(std::nullopt, 3));
    ASSERT_NE(h.app()->state<AppState>(), nullptr);
    const auto state = h.call("get_state");
    ASSERT_TRUE(state.ok) << state.text;
    const auto json = nlohmann::json::parse(state.text);
    EXPECT_EQ(json["depth"], 3);
    EXPECT_EQ(json["connected"], false);
    EXPECT_TRUE(json["symbol"].is_null());
}

TEST(Setup, AutoConnectsToTheTrimmedUpperCasedSymbol) {
    struct row {
        const char* given;
        const char* session;
    };
    // The second row has an ideographic space, a sharp s and a tab. Trimming covers Unicode
    // whitespace, and upper-casing expands the sharp s to SS.
    for (const row r : {row{" aapl ", "AAPL"}, row{"\u3000stra\xc3\x9f"
                                                   "e\t",
                                                   "STRASSE"}}) {
        SCOPED_TRACE(r.given);
        shell_harness h(std::nullopt);
        setup(h.app(), options_with(r.given, 3));
        const auto status = h.shell().wait_for_event("connection-status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->json()["connected"], true);
        EXPECT_EQ(status->json()["symbol"], r.session);
        // The session keeps the start-up depth: auto-connect stores none.
        const auto state = nlohmann::json::parse(h.call("get_state").text);
        EXPECT_EQ(state["depth"], 3);
        EXPECT_EQ(state["symbol"], r.session);
        // The main window's title starts with the session symbol.
        EXPECT_EQ(h.shell().main()->title(), std::string(r.session) + " \u2014 Vemo");
    }
}

TEST(Setup, DoesNotAutoConnectWithoutASymbol) {
    for (const auto& symbol :
         {std::optional<std::string>{}, std::optional<std::string>{" \t\u00a0 "}, std::optional<std::string>{""}}) {
        shell_harness h(std::nullopt);
        setup(h.app(), options_with(symbol));
        // A session start queues behind any earlier one, so once this connect has answered an
        // auto-connect spawned by setup would have shown its own connection-status first.
        ASSERT_TRUE(h.call("connect", {{"symbol", "ZZZ"}, {"depth", 10}}).ok);
        const auto statuses = h.shell().emissions_of("connection-status");
        ASSERT_EQ(statuses.size(), 1u);
        // The one status belongs to the explicit connect, so setup started no session.
        EXPECT_EQ(statuses[0].json()["symbol"], "ZZZ");
    }
}

TEST(ContextThread, RunsTheWorkOnAThreadWithTheStackAsked) {
    std::size_t stack = 0;
    std::thread::id ran_on;
    const auto ran = run_on_thread_with_stack(context_thread_stack_size, [&] {
        pthread_attr_t attr;
        // pthread_getattr_np reads the running thread's actual attributes, so the stack size is
        // what the thread got, not only what was asked for.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        ran_on = std::this_thread::get_id();
    });
    EXPECT_TRUE(ran.ok()) << ran.error();
    // The stack must be at least 8 MiB, and the work must have run on a new thread rather than the
    // caller.
    EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ContextThread, ReportsAThreadThatCannotBeCreated) {
    bool ran = false;
    // A stack of half of SIZE_MAX cannot be allocated, so creation fails, the error comes back as
    // text and the work never runs.
    const auto started = run_on_thread_with_stack(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; });
    ASSERT_FALSE(started.ok());
    EXPECT_FALSE(started.error().empty());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vantrel_gui
