// A feed's link to its service, the road that the L2 relay client and the LULD feed share: connect,
// subscribe to the symbol, read frames and answer "Ping" messages, and after a failed attempt or a
// loss pause and connect again, for as long as the feed runs. Its log lines start with the feed's
// name ("L2 WS connected, subscribed to ABAT"); the WARN line of a failed attempt shows the URL
// without its secrets (url_for_log).
//
// What differs between feeds comes through feed_link_hooks: what the feed makes of a message, what
// it does when the link comes up and goes down, and how its stop reaches the link's waits.
//
// Runtime thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantrel/async/task.hpp"
#include "vantrel/ws_connection.hpp"

namespace vantrel {

// The pause after a failed attempt or a lost connection, for every feed.
inline constexpr std::chrono::seconds feed_retry_delay{5};

struct feed_link {
    std::string_view log_target;
    std::string_view name;  // "L2 WS", "LULD WS": the first words of every line of the link
    std::string url;        // connected to as it is; the log shows it through url_for_log
    std::string symbol;     // subscribed to; named in the connected line
    ws_options connection;  // the connection's limits: the time to connect, silence, message size
    std::chrono::steady_clock::duration retry_delay = feed_retry_delay;
    // The line that announces the next attempt ("... disconnected, reconnecting in 5s...") follows a
    // failed attempt as well as a loss (the relay client), or a loss only (the LULD feed).
    bool announce_failed_attempts = false;
    // A lost connection stays open until the pause after it is over (the LULD feed), instead of
    // going before the pause (the relay client).
    bool keep_lost_connection_through_pause = false;
};

// The frames of one connection, as the feed lets the link read them. Nothing: the feed's stop came
// first, and the feed has ended the connection its own way.
class feed_frames {
public:
    virtual ~feed_frames() = default;
    // Valid until the next call, like what ws_connection::read() brings.
    virtual async::task<std::optional<result<ws_frame>>> next() = 0;
};

class feed_link_hooks {
public:
    enum class step { read_on, end_feed };

    virtual ~feed_link_hooks() = default;

    // --- The feed's messages. Handling a message holds the reading back (nothing is read
    // meanwhile), and end_feed ends the feed.

    // A text frame. By default it is dropped unless it holds one JSON value; a "Ping" message is
    // answered with the pong message (a failed send shows at the next read), and every other value
    // goes to on_message. A feed with a faster way for some frames overrides this, takes those
    // frames first and leaves the rest to this default.
    virtual async::task<step> on_text(std::string_view text, ws_connection& connection);
    // What on_text's default hands on: `message` is `text` read as JSON.
    virtual async::task<step> on_message(std::string_view text, const nlohmann::json& message) = 0;

    // After each subscribe, before the connected line; and when that connection is lost, before
    // anything else is done about it. Neither when the feed ends nor when its stop ends the link.
    virtual void on_up() {}
    virtual void on_down() {}

    // --- The feed's stop: every wait of the link goes through these, and the link asks at two
    // points whether the feed is to end. By default nothing ends it (a feed without a stop of its
    // own is aborted from outside).

    // The connection attempt; nothing ends the feed.
    virtual async::task<std::optional<result<ws_connection>>> connect(const std::string& url,
                                                                      const ws_options& options);
    // The frames of a subscribed connection, when the feed reads them its own way (by default the
    // link reads them from the connection itself); read until a loss or the end of the feed, and
    // dropped before the connection is.
    virtual std::unique_ptr<feed_frames> frames(ws_connection&) { return nullptr; }
    // Asked at each frame that arrives, before it is handled; true ends the feed there.
    virtual bool stopped_at_frame() { return false; }
    // The pause before the next attempt; false ends the feed.
    virtual async::task<bool> pause(std::chrono::steady_clock::duration length);
    // Asked when a subscribed connection has been lost, after on_down() and before the line that
    // announces the next attempt; true ends the feed there.
    virtual bool stopped_at_loss() { return false; }
};

enum class feed_link_end {
    stopped,  // by the feed's stop, in one of the waits above
    by_feed,  // a handler answered end_feed
};

// Runs the link until the feed ends it; never on its own, since a failure only leads to the next
// attempt. Aborting it closes the connection at once, without a close frame.
async::task<feed_link_end> run_feed_link(feed_link link, feed_link_hooks& hooks);

}  // namespace vantrel
