#pragma once
// The LULD feed: a second WebSocket connection that subscribes to the session's symbol at the
// price-band service, forwards every band as "luld-update", reports "luld-connection-status" and
// reconnects after a loss. Runtime thread only.

#include "vantrel_gui/app_state.hpp"
#include "vantrel_gui/shell.hpp"

#include <vantrel/async/task.hpp>
#include <vantrel/async/watch.hpp>
#include <vantrel/feed_link.hpp>
#include <vantrel/ws_connection.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vantrel_gui {

inline constexpr std::chrono::seconds luld_retry_delay = vantrel::feed_retry_delay;
// How long stop_luld lets the feed end on its own signal before it aborts it.
inline constexpr std::chrono::seconds luld_stop_grace{1};

// Replaces the state's LULD stop signal and task handle with those of a new feed for `symbol`,
// connecting to the state's `luld_ws_url` with the API key appended. An older feed still in the
// slots is not aborted: its signal is closed, which ends it.
vantrel::async::task<void> start_luld(app_handle app, std::shared_ptr<AppState> state, std::string symbol);

// Sets the feed's stop signal and waits for the feed's end, aborting it when it has not ended by
// itself within luld_stop_grace, then logs "LULD WS disconnected" (on every call, also with no
// feed running). A subscribed feed that sees the signal emits "luld-connection-status" false and
// sends a close frame.
vantrel::async::task<void> stop_luld(std::shared_ptr<AppState> state);

// The feed itself. Ends when `stop` is set or closed; `retry_delay` is the pause after a failed
// connection attempt, after a failed subscribe and after a loss; `connection` holds the
// connection's limits (the time to connect, the silence after which the link is lost, the
// largest message).
vantrel::async::task<void> luld_task(app_handle app, std::string symbol, std::string url,
                                     vantrel::async::watch_receiver stop,
                                     std::chrono::steady_clock::duration retry_delay = luld_retry_delay,
                                     vantrel::ws_options connection = {});

}  // namespace vantrel_gui
