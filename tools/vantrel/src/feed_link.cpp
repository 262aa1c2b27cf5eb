/*
 * Keeps one relay feed connected and subscribed. run_feed_link connects through the hooks and
 * sends the subscribe message, then read_loop reads frames and passes each text frame to
 * feed_link_hooks::on_text. on_text answers Ping messages with a pong and hands any other parsed
 * JSON to on_message. After a failed connect, a failed subscribe or a lost connection, the link
 * pauses for retry_delay and starts over. The hooks decide when it stops: connect yielding
 * nothing, pause returning false, stopped_at_frame, stopped_at_loss, or a feed step of end_feed,
 * which ends it with by_feed.
 */
#include "vantrel/feed_link.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "vantrel/async/time.hpp"
#include "vantrel/log.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/url.hpp"

namespace vantrel {

namespace {

using step = feed_link_hooks::step;

// The text is fixed, whatever the length of the pause.
void announce_next_attempt(const feed_link& link) {
    log::info(link.log_target, "{} disconnected, reconnecting in 5s...", link.name);
}

// True only when the message is an object whose "type" member is a string equal to exactly "Ping";
// a non-object, a missing member or a non-string type all give false.
bool is_ping(const nlohmann::json& message) {
    const nlohmann::json* type = json_member(message, "type");
    const std::string* text = type ? json_string(*type) : nullptr;
    return text && *text == "Ping";
}

// Reads and handles frames until the connection is lost (nothing) or the feed is to end.
async::task<std::optional<feed_link_end>> read_loop(const feed_link& link, ws_connection& connection,
                                                    feed_link_hooks& hooks) {
    // The hooks may supply no frame source, and then frames come straight from the connection;
    // with a source, a next() that yields nothing means the feed is to stop.
    const std::unique_ptr<feed_frames> frames = hooks.frames(connection);
    for (;;) {
        std::optional<result<ws_frame>> read;
        if (frames) {
            read = co_await frames->next();
            if (!read) {
                co_return feed_link_end::stopped;
            }
        } else {
            read = co_await connection.read();
        }
        // A failed read is logged and counted as a lost connection, so run_feed_link goes on to
        // reconnect rather than end.
        if (!*read) {
            log::error(link.log_target, "{} error: {}", link.name, read->error());
            co_return std::nullopt;
        }
        const ws_frame& frame = read->value();
        // Checked before stopped_at_frame, so an ended stream is reported as a loss even when a
        // stop is pending.
        if (frame.type == ws_frame::kind::end_of_stream) {
            co_return std::nullopt;
        }
        // Asked only once a real frame has arrived, and before that frame is handled, so the frame
        // that finds the stop is dropped.
        if (hooks.stopped_at_frame()) {
            co_return feed_link_end::stopped;
        }
        switch (frame.type) {
        // A close frame ends the loop like a lost connection; binary frames are skipped and the
        // loop reads on.
        case ws_frame::kind::close:
        case ws_frame::kind::end_of_stream:
            co_return std::nullopt;
        case ws_frame::kind::binary:
            break;
        case ws_frame::kind::text: {
            const step next = co_await hooks.on_text(frame.data, connection);
            if (next == step::end_feed) {
                co_return feed_link_end::by_feed;
            }
            break;
        }
        }
    }
}

}  // namespace

async::task<step> feed_link_hooks::on_text(std::string_view text, ws_connection& connection) {
    // JSON has no raw NUL, and the JSON reader would stop at one and take the text before it.
    if (text.find('\0') != std::string_view::npos) {
        co_return step::read_on;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, so
    // one bad frame is skipped without ending the link.
    const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) {
        co_return step::read_on;
    }
    if (is_ping(message)) {
        // The result of the pong send is dropped and the loop reads on either way.
        const result<void> ignored = co_await connection.send_text(pong_message());
        (void)ignored;
        co_return step::read_on;
    }
    const step next = co_await on_message(text, message);
    co_return next;
}

// This default always yields an attempt, never nothing, so only an overriding hook can stop the
// link at the connect step.
async::task<std::optional<result<ws_connection>>> feed_link_hooks::connect(const std::string& url,
                                                                           const ws_options& options) {
    result<ws_connection> connected = co_await ws_connection::connect(url, options);
    std::optional<result<ws_connection>> attempt(std::move(connected));
    co_return attempt;
}

// This default sleeps the whole length and always returns true, so only an overriding hook can
// stop the link during a pause.
async::task<bool> feed_link_hooks::pause(std::chrono::steady_clock::duration length) {
    co_await async::sleep_for(length);
    co_return true;
}

async::task<feed_link_end> run_feed_link(feed_link link, feed_link_hooks& hooks) {
    // Built once and sent again on every new connection.
    const std::string subscribe = subscribe_message(link.symbol);
    for (;;) {
        std::optional<result<ws_connection>> attempt = co_await hooks.connect(link.url, link.connection);
        if (!attempt) {
            co_return feed_link_end::stopped;
        }
        // The address is logged through url_for_log; whether a next attempt is announced depends
        // on announce_failed_attempts.
        if (!*attempt) {
            log::warn(link.log_target, "{} connect failed ({}): {}", link.name, url_for_log(link.url),
                      attempt->error());
            if (link.announce_failed_attempts) {
                announce_next_attempt(link);
            }
            if (!co_await hooks.pause(link.retry_delay)) {
                co_return feed_link_end::stopped;
            }
            continue;
        }
        // The connection is moved out and the emptied attempt reset, so only `connection` owns it
        // from here on.
        std::optional<ws_connection> connection(std::move(*attempt).value());
        attempt.reset();

        const result<void> subscribed = co_await connection->send_text(subscribe);
        if (!subscribed) {
            log::warn(link.log_target, "{} subscribe send failed: {}", link.name, subscribed.error());
            // A link that took the upgrade and failed at once would otherwise be hammered with
            // attempts: pause as after any other failure. The connection is of no use any more.
            connection.reset();
            if (!co_await hooks.pause(link.retry_delay)) {
                co_return feed_link_end::stopped;
            }
            continue;
        }
        hooks.on_up();
        log::info(link.log_target, "{} connected, subscribed to {}", link.name, link.symbol);

        const std::optional<feed_link_end> end = co_await read_loop(link, *connection, hooks);
        if (end) {
            co_return *end;
        }
        hooks.on_down();
        // A stop that came as the connection ended: no next attempt to announce.
        if (hooks.stopped_at_loss()) {
            co_return feed_link_end::stopped;
        }
        // With keep_lost_connection_through_pause set, the lost connection lives on through the
        // pause and is destroyed only when this loop pass ends.
        if (!link.keep_lost_connection_through_pause) {
            connection.reset();
        }
        announce_next_attempt(link);
        if (!co_await hooks.pause(link.retry_delay)) {
            co_return feed_link_end::stopped;
        }
    }
}

}  // namespace vantrel
