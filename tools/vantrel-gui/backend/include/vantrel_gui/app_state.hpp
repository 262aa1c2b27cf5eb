#pragma once
// The one shared state of the back end. Built once by the set-up hook, registered with the shell
// and handed by reference to every command and session task.
//
// Every field except depth_changed sits behind its own async lock: lock it, use it through the
// guard, release it before locking the next one (load() and store() do all three for a copy or a
// replacement). The fixed exceptions are get_state (eight locks in one order), start_session
// (session_lock for its whole run) and stop_session / stop_luld (a task-handle slot kept locked
// while its task ends). The session tasks never take session_lock, a stop-signal slot or a
// task-handle slot, so none of these waits can close a cycle. Runtime thread only, except
// construction.

#include "vantrel_gui/events.hpp"

#include <vantrel/async/lock.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/watch.hpp>
#include <vantrel/book.hpp>
#include <vantrel/stats.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_gui {

// The relay and LULD connection settings in force.
struct ConnectionSettings {
    std::string remote;                  // relay WebSocket URL
    std::optional<std::string> api_key;  // none: no key is sent; an empty key is still a key
    std::string luld_ws_url;             // LULD WebSocket URL

    bool operator==(const ConnectionSettings&) const = default;
};

// The URL to connect to: `url` unchanged without a key, else the key appended as an api_key query
// parameter in front of any "#fragment" ("&" when the query part already holds a '?', "?"
// otherwise), percent-encoded except for the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key);

// What start-up hands to the set-up hook.
struct StartupOptions {
    ConnectionSettings settings;        // command line merged with the settings file
    std::optional<std::string> symbol;  // as given, untrimmed; only decides the auto-connect
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    bool luld_enabled = false;
};

// Raised by set_depth, cleared by start_session, swapped back by the depth task on every tick.
// The swap is one exchange, so a raise between the task's read and its clear is never lost.
class depth_changed_flag {
public:
    void raise() noexcept { flag_.store(true); }
    void clear() noexcept { flag_.store(false); }
    bool test_and_clear() noexcept { return flag_.exchange(false); }

private:
    std::atomic<bool> flag_{false};
};

struct AppState {
    template <class T>
    using locked = vantrel::async::locked<T>;
    using task_slot = locked<std::optional<vantrel::async::task_handle>>;
    using stop_slot = locked<std::optional<vantrel::async::watch_sender>>;

    // `symbol` of the options is not kept: it only decides the auto-connect. The depth is stored
    // as given, with no minimum, until connect or set_depth raises it.
    explicit AppState(StartupOptions options);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    locked<vantrel::DepthStats> stats;
    locked<std::optional<std::string>> symbol;  // the last session's; nothing clears it
    locked<bool> connected{false};              // a session runs (not: the relay answers)
    locked<bool> relay_connected{false};        // its relay link is up (subscribed)
    locked<std::optional<CompanyInfoPayload>> company_info;
    locked<std::int32_t> ibkr_rows;
    locked<std::uint64_t> depth;  // levels per side
    stop_slot session_stop_tx;
    task_slot depth_task_handle;
    task_slot trade_task_handle;
    task_slot volume_task_handle;
    task_slot company_info_task_handle;
    task_slot relay_status_task_handle;  // reports the relay link to the page
    locked<double> total_volume{0.0};
    locked<double> vwap{0.0};
    locked<bool> stats_visible{true};
    locked<bool> always_on_top{false};
    locked<bool> luld_enabled;
    stop_slot luld_stop_tx;
    task_slot luld_task_handle;
    locked<ConnectionSettings> settings;
    locked<vantrel::OrderBook> book;
    vantrel::async::async_mutex session_lock;  // orders session starts only
    depth_changed_flag depth_changed;
};

}  // namespace vantrel_gui
