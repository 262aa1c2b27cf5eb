#include "vantrel_gui/events.hpp"

#include "json_text.hpp"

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

    std::string& key(std::string_view name)
    {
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

void put(std::string& out, bool value) { out.append(value ? "true" : "false"); }
void put(std::string& out, double value) { detail::append_json_double(out, value); }
void put(std::string& out, std::int64_t value) { detail::append_json_int(out, value); }
void put(std::string& out, std::int32_t value) { detail::append_json_int(out, value); }
void put(std::string& out, std::uint64_t value) { detail::append_json_uint(out, value); }
void put(std::string& out, std::uint32_t value) { detail::append_json_uint(out, value); }
void put(std::string& out, const std::string& value) { detail::append_json_string(out, value); }

void put(std::string& out, const CompanyInfoPayload& value)
{
    object_writer o(out);
    put(o.key("long_name"), value.long_name);
    put(o.key("industry"), value.industry);
    put(o.key("category"), value.category);
}

void put(std::string& out, const vantrel::AggregatedLevel& level)
{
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

void put(std::string& out, const std::vector<vantrel::AggregatedLevel>& levels)
{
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
void put(std::string& out, const std::optional<T>& value)
{
    if (value) {
        put(out, *value);
    } else {
        out.append("null");
    }
}

template <class Record>
std::string write(const Record& record, void (*fields)(object_writer&, const Record&))
{
    std::string out;
    {
        object_writer o(out);
        fields(o, record);
    }
    return out;
}

}  // namespace

std::string to_json_text(const ConnectionStatusPayload& p)
{
    return write<ConnectionStatusPayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("connected"), r.connected);
        put(o.key("symbol"), r.symbol);
        put(o.key("ibkr_rows"), r.ibkr_rows);
    });
}

std::string to_json_text(const LuldConnectionStatusPayload& p)
{
    return write<LuldConnectionStatusPayload>(
        p, [](object_writer& o, const auto& r) { put(o.key("connected"), r.connected); });
}

std::string to_json_text(const RelayConnectionStatusPayload& p)
{
    return write<RelayConnectionStatusPayload>(
        p, [](object_writer& o, const auto& r) { put(o.key("connected"), r.connected); });
}

std::string to_json_text(const CompanyInfoPayload& p)
{
    std::string out;
    put(out, p);
    return out;
}

std::string to_json_text(const TradeUpdatePayload& p)
{
    return write<TradeUpdatePayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("time"), r.time);
        put(o.key("price"), r.price);
        put(o.key("size"), r.size);
        put(o.key("exchange"), r.exchange);
    });
}

std::string to_json_text(const LuldUpdatePayload& p)
{
    return write<LuldUpdatePayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("symbol"), r.symbol);
        put(o.key("limit_up"), r.limit_up);
        put(o.key("limit_down"), r.limit_down);
        put(o.key("indicator"), r.indicator);
    });
}

std::string to_json_text(const DepthUpdatePayload& p)
{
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

std::string to_json_text(const StatePayload& p)
{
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

std::string to_json_text(const SettingsPayload& p)
{
    return write<SettingsPayload>(p, [](object_writer& o, const auto& r) {
        put(o.key("remote"), r.remote);
        put(o.key("api_key"), r.api_key);
        put(o.key("luld_ws_url"), r.luld_ws_url);
    });
}

shell_error emit_connection_status(const app_handle& app, ConnectionStatusPayload payload)
{
    if (!app) return std::string("no application");
    return app->emit(connection_status_event, to_json_text(payload));
}

shell_error emit_luld_connection_status(const app_handle& app, bool connected)
{
    if (!app) return std::string("no application");
    return app->emit(luld_connection_status_event,
                     to_json_text(LuldConnectionStatusPayload{connected}));
}

shell_error emit_relay_connection_status(const app_handle& app, bool connected)
{
    if (!app) return std::string("no application");
    return app->emit(relay_connection_status_event,
                     to_json_text(RelayConnectionStatusPayload{connected}));
}

window_ptr main_window(const app_handle& app)
{
    if (!app) return nullptr;
    return app->get_window(main_window_label);
}

}  // namespace vantrel_gui
