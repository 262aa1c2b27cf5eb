#include "vantrel_gui/events.hpp"

#include "json_text.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

namespace vantrel_gui {

namespace {

// Writes one object member after member; keys are written as the caller passes them, so the
// field order of each record is the order of the calls below.
class object_writer {
public:
    explicit object_writer(std::string& out) : out_(out) { out_.push_back('{'); }
    ~object_writer() { out_.push_back('}'); }
    object_writer(const object_writer&) = delete;
    object_writer& operator=(const object_writer&) = delete;

    std::string& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        detail::append_json_string(out_, name);
        out_.push_back(':');
        return out_;
    }

private:
    std::string& out_;
    bool first_ = true;
};

void put(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}
void put(std::string& out, double value) {
    detail::append_json_double(out, value);
}
void put(std::string& out, std::int64_t value) {
    detail::append_json_int(out, value);
}
void put(std::string& out, std::int32_t value) {
    detail::append_json_int(out, value);
}
void put(std::string& out, std::uint64_t value) {
    detail::append_json_uint(out, value);
}
void put(std::string& out, std::uint32_t value) {
    detail::append_json_uint(out, value);
}
void put(std::string& out, const std::string& value) {
    detail::append_json_string(out, value);
}

void put(std::string& out, const CompanyInfoPayload& value) {
    object_writer o(out);
    put(o.key("long_name"), value.long_name);
    put(o.key("industry"), value.industry);
    put(o.key("category"), value.category);
}

void put(std::string& out, const vantrel::AggregatedLevel& level) {
    object_writer o(out);
    put(o.key("price"), level.price);
    put(o.key("total_size"), static_cast<std::int64_t>(level.total_size));
    std::string& list = o.key("exchanges");
    list.push_back('[');
    bool first = true;
    for (const auto& [exchange, size] : level.exchanges) {
        if (!first) list.push_back(',');
        first = false;
        list.push_back('[');
        put(list, exchange);
        list.push_back(',');
        put(list, static_cast<std::int64_t>(size));
        list.push_back(']');
    }
    list.push_back(']');
}

void put(std::string& out, const std::vector<vantrel::AggregatedLevel>& levels) {
    out.push_back('[');
    bool first = true;
    for (const auto& level : levels) {
        if (!first) out.push_back(',');
        first = false;
        put(out, level);
    }
    out.push_back(']');
}

template <class T>
void put(std::string& out, const std::optional<T>& value) {
    if (value) {
        put(out, *value);
    } else {
        out.append("null");
    }
}

template <class Record>
std::string write(const Record& record, void (*fields)(object_writer&, const Record&)) {
    std::string out;
    {
        object_writer o(out);
        fields(o, record);
    }
    return out;
}

}  // namespace

std::string to_json_text(const ConnectionStatusPayload& p) {
    return write<ConnectionStatusPayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("connected"), r.connected);
        put(o.key("symbol"), r.symbol);
        put(o.key("ibkr_rows"), r.ibkr_rows);
    });
}

std::string to_json_text(const LuldConnectionStatusPayload& p) {
    return write<LuldConnectionStatusPayload>(
        p, [](object_writer& o, const auto& r) { put(o.key("connected"), r.connected); });
}

std::string to_json_text(const RelayConnectionStatusPayload& p) {
    return write<RelayConnectionStatusPayload>(
        p, [](object_writer& o, const auto& r) { put(o.key("connected"), r.connected); });
}

std::string to_json_text(const CompanyInfoPayload& p) {
    std::string out;
    put(out, p);
    return out;
}

std::string to_json_text(const TradeUpdatePayload& p) {
    return write<TradeUpdatePayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("time"), r.time);
        put(o.key("price"), r.price);
        put(o.key("size"), r.size);
        put(o.key("exchange"), r.exchange);
    });
}

std::string to_json_text(const LuldUpdatePayload& p) {
    return write<LuldUpdatePayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("symbol"), r.symbol);
        put(o.key("limit_up"), r.limit_up);
        put(o.key("limit_down"), r.limit_down);
        put(o.key("indicator"), r.indicator);
    });
}

std::string to_json_text(const DepthUpdatePayload& p) {
    return write<DepthUpdatePayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("bids"), r.bids);
        put(o.key("asks"), r.asks);
        put(o.key("spread"), r.spread);
        put(o.key("best_bid"), r.best_bid);
        put(o.key("best_ask"), r.best_ask);
        put(o.key("update_count"), r.update_count);
        put(o.key("pressure"), r.pressure);
        put(o.key("pressure_z"), r.pressure_z);
        put(o.key("cumulative_delta"), r.cumulative_delta);
        put(o.key("upticks"), r.upticks);
        put(o.key("downticks"), r.downticks);
        put(o.key("total_volume"), r.total_volume);
        put(o.key("vwap"), r.vwap);
    });
}

std::string to_json_text(const StatePayload& p) {
    return write<StatePayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("symbol"), r.symbol);
        put(o.key("connected"), r.connected);
        put(o.key("depth"), r.depth);
        put(o.key("ibkr_rows"), r.ibkr_rows);
        put(o.key("company_info"), r.company_info);
        put(o.key("stats_visible"), r.stats_visible);
        put(o.key("always_on_top"), r.always_on_top);
        put(o.key("relay_connected"), r.relay_connected);
    });
}

std::string to_json_text(const SettingsPayload& p) {
    return write<SettingsPayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("remote"), r.remote);
        put(o.key("api_key"), r.api_key);
        put(o.key("luld_ws_url"), r.luld_ws_url);
    });
}

namespace {

// What the page script draws from each event, as parts of the page for the shell's queue. The
// queue drops an event once newer ones have set all its parts again, and gives what it still holds
// to a page loaded afresh; so every part an event touches on the page must be named here.
namespace page_part {
constexpr std::uint32_t session = 1u << 0;     // running or not, the symbol, the connect button
constexpr std::uint32_t relay_link = 1u << 1;  // whether the running session's relay is linked
constexpr std::uint32_t book = 1u << 2;        // book, top of book, footer, statistics
constexpr std::uint32_t volume = 1u << 3;      // kept from the last picture that carried one
constexpr std::uint32_t vwap = 1u << 4;        // likewise
constexpr std::uint32_t tape = 1u << 5;
constexpr std::uint32_t company = 1u << 6;
constexpr std::uint32_t luld_dot = 1u << 7;
constexpr std::uint32_t luld_band = 1u << 8;
// A session's start clears all the previous session drew.
constexpr std::uint32_t session_data = book | volume | vwap | tape | company | luld_band;
}  // namespace page_part

// The tape shows 200 rows and colours each against the trade before it.
constexpr std::uint32_t tape_rows = 201;

// Status changes reach the page every one, in order.
page_effect status_change(std::uint32_t parts) {
    return page_effect{.sets = parts, .every_one = true};
}

// The page shows the volume and the VWAP only when they are finite and above 0 (a non-finite one
// is written as null), and keeps the last one shown otherwise.
bool shown_as_figure(double value) {
    return std::isfinite(value) && value > 0.0;
}

vantrel::result<void> emit_with(const app_handle& app, std::string_view event, std::string payload_json,
                                const page_effect& effect) {
    if (!app) return vantrel::failure("no application");
    return app->emit(event, std::move(payload_json), effect);
}

}  // namespace

vantrel::result<void> emit_connection_status(const app_handle& app, ConnectionStatusPayload payload) {
    using namespace page_part;
    const std::uint32_t parts = payload.connected ? session | relay_link | session_data : session;
    return emit_with(app, connection_status_event, to_json_text(payload), status_change(parts));
}

vantrel::result<void> emit_luld_connection_status(const app_handle& app, bool connected) {
    // A lost feed also hides the band.
    const std::uint32_t parts = connected ? page_part::luld_dot : page_part::luld_dot | page_part::luld_band;
    return emit_with(app, luld_connection_status_event, to_json_text(LuldConnectionStatusPayload{connected}),
                     status_change(parts));
}

vantrel::result<void> emit_relay_connection_status(const app_handle& app, bool connected) {
    return emit_with(app, relay_connection_status_event, to_json_text(RelayConnectionStatusPayload{connected}),
                     status_change(page_part::relay_link));
}

vantrel::result<void> emit_depth_update(const app_handle& app, const DepthUpdatePayload& payload) {
    std::uint32_t parts = page_part::book;
    if (shown_as_figure(payload.total_volume)) parts |= page_part::volume;
    if (shown_as_figure(payload.vwap)) parts |= page_part::vwap;
    return emit_with(app, depth_update_event, to_json_text(payload), page_effect{.sets = parts});
}

vantrel::result<void> emit_trade_update(const app_handle& app, const TradeUpdatePayload& payload) {
    return emit_with(app, trade_update_event, to_json_text(payload),
                     page_effect{.adds_row_to = page_part::tape, .rows = tape_rows});
}

vantrel::result<void> emit_company_info(const app_handle& app, const CompanyInfoPayload& payload) {
    return emit_with(app, company_info_event, to_json_text(payload), page_effect{.sets = page_part::company});
}

vantrel::result<void> emit_luld_update(const app_handle& app, const LuldUpdatePayload& payload) {
    return emit_with(app, luld_update_event, to_json_text(payload), page_effect{.sets = page_part::luld_band});
}

window_ptr main_window(const app_handle& app) {
    if (!app) return nullptr;
    return app->get_window(main_window_label);
}

}  // namespace vantrel_gui
