#pragma once
// The events the back end sends to the page, the records they carry (and the two command
// results written the same way), their JSON text, and the emit helpers shared by several emitters.
//
// Every record is written as one compact JSON object with its fields in declaration order. Floats
// take the shortest form that reads back as the same double and always keep a fraction or an
// exponent (0.0, -0.0, 15.0, 1e+300); a non-finite float and an absent optional are null. Texts
// are escaped as JSON requires and ill-formed UTF-8 becomes U+FFFD, so writing never fails.

#include "vantrel_gui/shell.hpp"

#include <vantrel/book.hpp>
#include <vantrel/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_gui {

inline constexpr std::string_view depth_update_event = "depth-update";
inline constexpr std::string_view trade_update_event = "trade-update";
inline constexpr std::string_view company_info_event = "company-info";
inline constexpr std::string_view connection_status_event = "connection-status";
inline constexpr std::string_view luld_connection_status_event = "luld-connection-status";
inline constexpr std::string_view luld_update_event = "luld-update";
// Whether the running session's relay link is up; "connection-status" only says a session runs.
inline constexpr std::string_view relay_connection_status_event = "relay-connection-status";

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};

struct LuldConnectionStatusPayload {
    bool connected = false;
};

struct RelayConnectionStatusPayload {
    bool connected = false;  // subscribed at the relay
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfoPayload&) const = default;
};

struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the relay named none
};

struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

struct DepthUpdatePayload {
    std::vector<vantrel::AggregatedLevel> bids;
    std::vector<vantrel::AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 0.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
};

// The answer of get_state.
struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
    // The running session's relay link, for a page that loads after the last report of it.
    bool relay_connected = false;
};

// The answer of get_settings.
struct SettingsPayload {
    std::string remote;
    std::string api_key;  // empty when no key is set
    std::string luld_ws_url;
};

std::string to_json_text(const ConnectionStatusPayload& payload);
std::string to_json_text(const LuldConnectionStatusPayload& payload);
std::string to_json_text(const RelayConnectionStatusPayload& payload);
std::string to_json_text(const CompanyInfoPayload& payload);
std::string to_json_text(const TradeUpdatePayload& payload);
std::string to_json_text(const LuldUpdatePayload& payload);
std::string to_json_text(const DepthUpdatePayload& payload);
std::string to_json_text(const StatePayload& payload);
std::string to_json_text(const SettingsPayload& payload);

// Each emits its event with what it changes on the page (see page_effect) and hands back the
// shell's result, which the callers are free to drop. Callable from any thread.
vantrel::result<void> emit_connection_status(const app_handle& app, ConnectionStatusPayload payload);
vantrel::result<void> emit_luld_connection_status(const app_handle& app, bool connected);
vantrel::result<void> emit_relay_connection_status(const app_handle& app, bool connected);
vantrel::result<void> emit_depth_update(const app_handle& app, const DepthUpdatePayload& payload);
vantrel::result<void> emit_trade_update(const app_handle& app, const TradeUpdatePayload& payload);
vantrel::result<void> emit_company_info(const app_handle& app, const CompanyInfoPayload& payload);
vantrel::result<void> emit_luld_update(const app_handle& app, const LuldUpdatePayload& payload);

// The window labelled "main", or null when the shell has none.
window_ptr main_window(const app_handle& app);

}  // namespace vantrel_gui
