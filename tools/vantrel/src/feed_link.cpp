#include "vantrel/feed_link.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "vantrel/async/time.hpp"
#include "vantrel/log.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/url.hpp"

// GCC 12 at -O1 and above inlines one coroutine into another and then warns that Asio's frame
// allocator frees what it did not allocate; both sides are Asio's own operator new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel {

namespace {

using step = feed_link_hooks::step;

// The text is fixed, whatever the length of the pause.
void announce_next_attempt(const feed_link& link) {
    log::info(link.log_target, "{} disconnected, reconnecting in 5s...", link.name);
}

bool is_ping(const nlohmann::json& message) {
    const nlohmann::json* type = json_member(message, "type");
    const std::string* text = type ? json_string(*type) : nullptr;
    return text && *text == "Ping";
}

// Reads and handles frames until the connection is lost (nothing) or the feed is to end.
async::task<std::optional<feed_link_end>> read_loop(const feed_link& link, ws_connection& connection,
                                                    feed_link_hooks& hooks) {
    const std::unique_ptr<feed_frames> frames = hooks.frames(connection);
    for (;;) {
        ws_read_view read;
        if (frames) {
            const std::optional<ws_read_view> taken = co_await frames->next();
            if (!taken) {
                co_return feed_link_end::stopped;
            }
            read = *taken;
        } else {
            read = co_await connection.read_view();
        }
        if (read.result == ws_read_view::outcome::end_of_stream) {
            co_return std::nullopt;
        }
        if (read.result == ws_read_view::outcome::error) {
            log::error(link.log_target, "{} error: {}", link.name, read.data);
            co_return std::nullopt;
        }
        if (hooks.stopped_at_frame()) {
            co_return feed_link_end::stopped;
        }
        switch (read.type) {
        case ws_frame::kind::close:
            co_return std::nullopt;
        case ws_frame::kind::binary:
            break;
        case ws_frame::kind::text: {
            const step next = co_await hooks.on_text(read.data, connection);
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
    const nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) {
        co_return step::read_on;
    }
    if (is_ping(message)) {
        const std::optional<std::string> ignored = co_await connection.send_text(pong_message());
        (void)ignored;
        co_return step::read_on;
    }
    const step next = co_await on_message(text, message);
    co_return next;
}

async::task<std::optional<ws_connect_result>> feed_link_hooks::connect(const std::string& url,
                                                                       const ws_options& options) {
    ws_connect_result result = co_await ws_connection::connect(url, options);
    co_return std::optional<ws_connect_result>(std::move(result));
}

async::task<bool> feed_link_hooks::pause(std::chrono::steady_clock::duration length) {
    co_await async::sleep_for(length);
    co_return true;
}

async::task<feed_link_end> run_feed_link(feed_link link, feed_link_hooks& hooks) {
    const std::string subscribe = subscribe_message(link.symbol);
    for (;;) {
        std::optional<ws_connect_result> attempt = co_await hooks.connect(link.url, link.connection);
        if (!attempt) {
            co_return feed_link_end::stopped;
        }
        if (const std::string* error = std::get_if<std::string>(&*attempt)) {
            log::warn(link.log_target, "{} connect failed ({}): {}", link.name, url_for_log(link.url), *error);
            if (link.announce_failed_attempts) {
                announce_next_attempt(link);
            }
            if (!co_await hooks.pause(link.retry_delay)) {
                co_return feed_link_end::stopped;
            }
            continue;
        }
        std::optional<ws_connection> connection(std::get<ws_connection>(std::move(*attempt)));
        attempt.reset();

        const std::optional<std::string> send_error = co_await connection->send_text(subscribe);
        if (send_error) {
            log::warn(link.log_target, "{} subscribe send failed: {}", link.name, *send_error);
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
