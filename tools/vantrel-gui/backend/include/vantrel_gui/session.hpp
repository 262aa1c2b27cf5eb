#pragma once
// One market-data session at a time: the relay client filling four bounded channels, the four
// session tasks draining them, and the LULD feed when LULD display is on. Runtime thread only.

#include "vantrel_gui/app_state.hpp"
#include "vantrel_gui/shell.hpp"

#include <vantrel/async/lock.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/result.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace vantrel_gui {

// Channel capacities of one session: they bound what a session can queue; a slow task makes the
// relay client wait rather than lose items.
inline constexpr std::size_t depth_channel_capacity = 1000;
inline constexpr std::size_t trade_channel_capacity = 1000;
inline constexpr std::size_t volume_channel_capacity = 200;
inline constexpr std::size_t company_channel_capacity = 4;

// Stops the running session and starts a new one for `symbol` (used as given). Session starts
// queue behind each other on the state's session lock. Returns once the four session tasks run and
// the LULD feed, when enabled, has been started; the relay connection may still be opening.
// Always done: connection problems show in the relay client's log lines and, to the page, as
// "relay-connection-status" reports of the session's relay link.
vantrel::async::task<vantrel::result<void>> start_session(app_handle app, std::shared_ptr<AppState> state,
                                                          std::string symbol);

// The same for a caller that already holds the state's session lock (the guard shows it), so that
// what it read under the lock still holds when the session starts.
vantrel::async::task<vantrel::result<void>> start_session(app_handle app, std::shared_ptr<AppState> state,
                                                          std::string symbol, const vantrel::async::mutex_guard& held);

// Signals the session's stop signal, aborts the session's tasks (the four and the link reporter)
// and waits for their ends, stops the LULD feed, and clears `connected`, `relay_connected`, the
// volume and the VWAP. The relay client sees its receivers go and ends by itself, closing its
// socket. Emits nothing and leaves the window title alone.
vantrel::async::task<void> stop_session(std::shared_ptr<AppState> state);

}  // namespace vantrel_gui
