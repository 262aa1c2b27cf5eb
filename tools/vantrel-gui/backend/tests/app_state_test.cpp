/*
 * Checks two things: how append_api_key adds an api_key query parameter to a relay URL, and how a
 * freshly built AppState takes its values from StartupOptions. The first test compares exact
 * output text over a table of URLs and keys. The second runs every URL and key combination through
 * vantrel::url_for_log and checks that no byte of the key survives. The third reads each AppState
 * field through its async lock on the harness runtime and compares the result with the start-up
 * options and the fixed initial values.
 */
#include "vantrel_gui/app_state.hpp"

#include "recording_shell.hpp"

#include <gtest/gtest.h>
#include <vantrel/url.hpp>

#include <optional>
#include <string>

namespace vantrel_gui {
namespace {

using vantrel::async::task;

TEST(AppendApiKey, AppendsThePercentEncodedKeyBeforeAFragment) {
    struct case_t {
        std::string url;
        std::optional<std::string> key;
        std::string expected;
    };
    const case_t cases[] = {
        {"wss://relay.example/ws", std::nullopt, "wss://relay.example/ws"},
        {" ws://x?a ", std::nullopt, " ws://x?a "},
        {"wss://relay.example/ws", "k1", "wss://relay.example/ws?api_key=k1"},
        {"wss://relay.example/ws?feed=l2", "k1", "wss://relay.example/ws?feed=l2&api_key=k1"},
        {"wss://relay.example/ws", "", "wss://relay.example/ws?api_key="},
        {"ws://x/?", "", "ws://x/?&api_key="},
        // Unreserved characters stay as typed; everything else is percent-encoded, byte by byte.
        {"ws://x/", "Az09-._~", "ws://x/?api_key=Az09-._~"},
        {"ws://x/", "a&b=c #d", "ws://x/?api_key=a%26b%3Dc%20%23d"},
        {"ws://x/", "k&y=#z", "ws://x/?api_key=k%26y%3D%23z"},
        {"ws://x/", "%/?+:@", "ws://x/?api_key=%25%2F%3F%2B%3A%40"},
        {"ws://x/", "\xc3\xa9\t\x7f", "ws://x/?api_key=%C3%A9%09%7F"},
        // The key goes in front of a fragment; only a '?' before the fragment selects '&'.
        {"ws://x/#frag?", "k", "ws://x/?api_key=k#frag?"},
        {"ws://x/?a=1#top", "k", "ws://x/?a=1&api_key=k#top"},
        {"ws://x/l2#", "k", "ws://x/l2?api_key=k#"},
        {"", "k", "?api_key=k"},
    };
    for (const auto& c : cases) {
        // The input URL is streamed into the failure message so a failing row can be found in the
        // table.
        EXPECT_EQ(append_api_key(c.url, c.key), c.expected) << c.url;
    }
}

// What the connection-failure lines show of a URL with a key appended: nothing of the key,
// whatever it holds and wherever the URL puts it.
TEST(AppendApiKey, NoPartOfTheKeyReachesTheLoggedUrl) {
    // Each key holds something that would end the parameter or start a fragment if it were left
    // raw ('&', '#', '?', a space), or an already-encoded sequence. The markers SECRET and PART
    // show whether any piece of the key leaks.
    const std::string keys[] = {"SECRET&tail=PART", "SECRET#PART", "SECRET?x=PART&api_key=PART", "SECRET PART",
                                "SECRET%26PART"};
    const std::string urls[] = {"ws://h/l2", "ws://h/l2?a=1", "ws://h/l2#top", "ws://h/l2?a=1#top?b=2",
                                "ws://h/l2#top&c=3"};
    for (const std::string& url : urls) {
        for (const std::string& key : keys) {
            const std::string shown = vantrel::url_for_log(append_api_key(url, key));
            SCOPED_TRACE(url + " + " + key + " -> " + shown);
            EXPECT_EQ(shown.find("SECRET"), std::string::npos);
            EXPECT_EQ(shown.find("PART"), std::string::npos);
            // The logged form must also equal the logged form of the bare URL, so redaction
            // removes the whole appended parameter and nothing else of the URL.
            EXPECT_EQ(shown, vantrel::url_for_log(url));
        }
    }
}

// The defaults are the opposite of the expected initial values (connected true, volume -1.0 and so
// on), so a field that read_snapshot failed to fill makes its check fail rather than pass by
// chance.
struct snapshot {
    bool book_empty = false;
    std::optional<std::string> symbol;
    bool connected = true;
    bool company = true;
    std::int32_t ibkr_rows = 0;
    std::uint64_t depth = 0;
    bool stop = true;
    bool handles = true;
    double volume = -1.0;
    double vwap = -1.0;
    bool stats_visible = false;
    bool always_on_top = true;
    bool luld_enabled = false;
    ConnectionSettings settings;
};

task<snapshot> read_snapshot(std::shared_ptr<AppState> st) {
    snapshot out;
    {
        auto book = co_await st->book.lock();
        // The book counts as empty only when it has no bids, no asks and a zero update count.
        out.book_empty = book->bids.empty() && book->asks.empty() && book->update_count == 0;
    }
    out.symbol = *co_await st->symbol.lock();
    out.connected = *co_await st->connected.lock();
    out.company = (*co_await st->company_info.lock()).has_value();
    out.ibkr_rows = *co_await st->ibkr_rows.lock();
    out.depth = *co_await st->depth.lock();
    // stop is true if either stop sender is present. handles is true if any of the five task
    // handles is present.
    out.stop = (*co_await st->session_stop_tx.lock()).has_value() || (*co_await st->luld_stop_tx.lock()).has_value();
    out.handles = (*co_await st->depth_task_handle.lock()).has_value() ||
                  (*co_await st->trade_task_handle.lock()).has_value() ||
                  (*co_await st->volume_task_handle.lock()).has_value() ||
                  (*co_await st->company_info_task_handle.lock()).has_value() ||
                  (*co_await st->luld_task_handle.lock()).has_value();
    out.volume = *co_await st->total_volume.lock();
    out.vwap = *co_await st->vwap.lock();
    out.stats_visible = *co_await st->stats_visible.lock();
    out.always_on_top = *co_await st->always_on_top.lock();
    out.luld_enabled = *co_await st->luld_enabled.lock();
    out.settings = *co_await st->settings.lock();
    co_return out;
}

TEST(AppState, ConstructionTakesTheStartupValuesAndTheInitialOnes) {
    StartupOptions options;
    options.settings = {"ws://r", std::string("key"), "ws://l"};
    options.symbol = "  abat ";
    options.depth = 3;  // kept below the minimum until a command raises it
    options.ibkr_rows = 7;
    options.luld_enabled = true;
    testing::shell_harness harness(options);
    auto state = harness.state();

    // harness.run drives the coroutine to completion on the runtime and returns its result.
    const auto s = harness.run(read_snapshot(state));

    EXPECT_TRUE(s.book_empty);
    EXPECT_EQ(s.symbol, std::nullopt);  // the start-up symbol only decides the auto-connect
    EXPECT_FALSE(s.connected);
    EXPECT_FALSE(s.company);
    EXPECT_EQ(s.ibkr_rows, 7);
    EXPECT_EQ(s.depth, 3u);
    EXPECT_FALSE(s.stop);
    EXPECT_FALSE(s.handles);
    EXPECT_EQ(s.volume, 0.0);
    EXPECT_EQ(s.vwap, 0.0);
    EXPECT_TRUE(s.stats_visible);
    EXPECT_FALSE(s.always_on_top);
    EXPECT_TRUE(s.luld_enabled);
    EXPECT_EQ(s.settings, (ConnectionSettings{"ws://r", std::string("key"), "ws://l"}));
    // Construction must not raise depth_changed. test_and_clear reports the flag and lowers it.
    EXPECT_FALSE(state->depth_changed.test_and_clear());
}

}  // namespace
}  // namespace vantrel_gui
