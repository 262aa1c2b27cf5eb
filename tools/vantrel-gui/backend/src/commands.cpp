#include "vantrel_gui/commands.hpp"

#include "commands_testing.hpp"
#include "json_text.hpp"
#include "vantrel_gui/app_state.hpp"
#include "vantrel_gui/events.hpp"
#include "vantrel_gui/luld.hpp"
#include "vantrel_gui/session.hpp"
#include "vantrel_gui/settings.hpp"

#include <vantrel/async/task.hpp>
#include <vantrel/result.hpp>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel_gui {

namespace {

using json = nlohmann::json;
using vantrel::async::task;

constexpr std::uint64_t minimum_depth = 10;
constexpr std::string_view product_title = "Vemo";

// How a refusal names the value it could not take.
std::string describe(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
        std::string text = "floating point `";
        detail::append_json_double(text, value.get<double>());
        return text + "`";
    }
    case json::value_t::string: {
        std::string text = "string ";
        detail::append_json_string(text, value.get_ref<const std::string&>());
        return text;
    }
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// Obtains a command's parameters in the order of its row; the first one that cannot be obtained
// leaves its refusal text behind and every later one is not looked at.
class parameters {
public:
    parameters(const invoke_call& call, std::string_view command) : call_(call), command_(command) {}

    std::shared_ptr<AppState> state() {
        auto state = call_.app->state<AppState>();
        if (!state) {
            refuse("state not managed for field `state` on command `" + std::string(command_) +
                   "`: the AppState was never registered with the shell");
        }
        return state;
    }

    window_ptr calling_window() {
        if (!call_.calling_window) {
            refuse("no calling window for field `window` on command `" + std::string(command_) + "`");
        }
        return call_.calling_window;
    }

    std::optional<std::string> text(std::string_view key) {
        const json* value = member(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) {
            refuse_value(key, "invalid type: " + describe(*value) + ", expected a string");
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    std::optional<bool> boolean(std::string_view key) {
        const json* value = member(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_boolean()) {
            refuse_value(key, "invalid type: " + describe(*value) + ", expected a boolean");
            return std::nullopt;
        }
        return value->get<bool>();
    }

    // Only a number written as an integer: 15.0 and 1e3 are floats to the JSON reader and stay
    // refused even though their values are whole.
    std::optional<std::uint64_t> u64(std::string_view key) {
        const json* value = member(key);
        if (value == nullptr) return std::nullopt;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        if (value->is_number_integer()) {
            const auto n = value->get<std::int64_t>();
            if (n >= 0) return static_cast<std::uint64_t>(n);
            refuse_value(key, "invalid value: " + describe(*value) + ", expected u64");
            return std::nullopt;
        }
        refuse_value(key, "invalid type: " + describe(*value) + ", expected u64");
        return std::nullopt;
    }

    answer refusal() const { return answer::error(refusal_); }

private:
    const json* member(std::string_view key) {
        if (call_.args.is_object()) {
            auto it = call_.args.find(key);
            if (it != call_.args.end()) return &*it;
        }
        refuse_value(key, "missing required key " + std::string(key));
        return nullptr;
    }

    void refuse_value(std::string_view key, const std::string& reason) {
        refuse("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
    }

    void refuse(std::string text) {
        if (refusal_.empty()) refusal_ = std::move(text);
    }

    const invoke_call& call_;
    std::string_view command_;
    std::string refusal_;
};

answer from_result(const vantrel::result<void>& done) {
    return done ? answer::null() : answer::error(done.error());
}

// --- Session commands ---------------------------------------------------------------------------

task<answer> connect(const invoke_call& call) {
    parameters p(call, "connect");
    auto state = p.state();
    if (!state) co_return p.refusal();
    auto symbol = p.text("symbol");
    if (!symbol) co_return p.refusal();
    auto depth = p.u64("depth");
    if (!depth) co_return p.refusal();

    std::string prepared = prepare_symbol(*symbol);
    if (prepared.empty()) co_return answer::error("Symbol cannot be empty");
    co_await state->depth.store(std::max(*depth, minimum_depth));
    co_return from_result(co_await start_session(call.app, state, std::move(prepared)));
}

task<answer> disconnect(const invoke_call& call) {
    parameters p(call, "disconnect");
    auto state = p.state();
    if (!state) co_return p.refusal();

    // Held like start_session holds it: a disconnect that arrives while a start is under way
    // waits for that start to finish and then stops its session, so it can never leave session
    // tasks running behind a `connected` false that the page was told.
    auto session = co_await state->session_lock.lock();
    co_await stop_session(state);
    std::optional<std::string> symbol = co_await state->symbol.load();
    const std::int32_t ibkr_rows = co_await state->ibkr_rows.load();
    (void)emit_connection_status(call.app, ConnectionStatusPayload{false, std::move(symbol), ibkr_rows});
    if (auto window = main_window(call.app)) (void)window->set_title(std::string(product_title));
    co_return answer::null();
}

// --- Window and display commands ----------------------------------------------------------------

task<answer> set_depth(const invoke_call& call) {
    parameters p(call, "set_depth");
    auto state = p.state();
    if (!state) co_return p.refusal();
    auto depth = p.u64("depth");
    if (!depth) co_return p.refusal();

    co_await state->depth.store(std::max(*depth, minimum_depth));
    // Raised only after the depth is released: the depth task swaps the flag before it locks the
    // depth, so a tick that sees the flag reads the new value.
    state->depth_changed.raise();
    co_return answer::null();
}

task<answer> set_stats_visible(const invoke_call& call) {
    parameters p(call, "set_stats_visible");
    auto state = p.state();
    if (!state) co_return p.refusal();
    auto visible = p.boolean("visible");
    if (!visible) co_return p.refusal();

    co_await state->stats_visible.store(*visible);
    co_return answer::null();
}

task<answer> set_always_on_top(const invoke_call& call) {
    parameters p(call, "set_always_on_top");
    auto window = p.calling_window();
    if (!window) co_return p.refusal();
    auto state = p.state();
    if (!state) co_return p.refusal();
    auto enabled = p.boolean("enabled");
    if (!enabled) co_return p.refusal();

    co_await state->always_on_top.store(*enabled);
    // The flag stays stored even when the window refuses.
    co_return from_result(window->set_always_on_top(*enabled));
}

task<answer> set_luld_enabled(const invoke_call& call) {
    parameters p(call, "set_luld_enabled");
    auto state = p.state();
    if (!state) co_return p.refusal();
    auto enabled = p.boolean("enabled");
    if (!enabled) co_return p.refusal();

    co_await state->luld_enabled.store(*enabled);
    // The flag is stored first, so a session start that has not read it yet sees the new value;
    // the stop and restart below then wait for any start under way, which would otherwise start
    // or keep a feed against the new flag (or a feed for a session that is being replaced).
    auto session = co_await state->session_lock.lock();
    if (!*enabled) {
        co_await stop_luld(state);
        (void)emit_luld_connection_status(call.app, false);
        co_return answer::null();
    }
    if (!co_await state->connected.load()) co_return answer::null();  // the next session starts the feed
    std::optional<std::string> symbol = co_await state->symbol.load();
    if (!symbol) co_return answer::null();
    co_await stop_luld(state);
    co_await start_luld(call.app, state, std::move(*symbol));
    co_return answer::null();
}

task<answer> close_window(const invoke_call& call) {
    parameters p(call, "close_window");
    auto window = p.calling_window();
    if (!window) co_return p.refusal();
    co_return from_result(window->close());
}

// --- State and settings commands ----------------------------------------------------------------

task<answer> get_state(const invoke_call& call) {
    parameters p(call, "get_state");
    auto state = p.state();
    if (!state) co_return p.refusal();

    // All eight stay locked until the answer is built, so it is one picture of them; the guards
    // go in the reverse order of their declaration.
    auto symbol = co_await state->symbol.lock();
    auto connected = co_await state->connected.lock();
    auto depth = co_await state->depth.lock();
    auto ibkr_rows = co_await state->ibkr_rows.lock();
    auto company_info = co_await state->company_info.lock();
    auto stats_visible = co_await state->stats_visible.lock();
    auto always_on_top = co_await state->always_on_top.lock();
    auto relay_connected = co_await state->relay_connected.lock();
    StatePayload payload{*symbol,       *connected,     *depth,         *ibkr_rows,
                         *company_info, *stats_visible, *always_on_top, *relay_connected};
    co_return answer::value(to_json_text(payload));
}

task<answer> get_settings(const invoke_call& call) {
    parameters p(call, "get_settings");
    auto state = p.state();
    if (!state) co_return p.refusal();

    ConnectionSettings settings = co_await state->settings.load();
    co_return answer::value(to_json_text(
        SettingsPayload{std::move(settings.remote), settings.api_key.value_or(""), std::move(settings.luld_ws_url)}));
}

task<answer> save_settings(const invoke_call& call) {
    parameters p(call, "save_settings");
    auto state = p.state();
    if (!state) co_return p.refusal();
    auto remote = p.text("remote");
    if (!remote) co_return p.refusal();
    auto api_key_text = p.text("apiKey");
    if (!api_key_text) co_return p.refusal();
    auto luld_ws_url = p.text("luldWsUrl");
    if (!luld_ws_url) co_return p.refusal();

    std::optional<std::string> api_key;
    if (!api_key_text->empty()) api_key = std::move(*api_key_text);
    const SavedSettings saved{*remote, api_key, *luld_ws_url};
    const std::optional<std::filesystem::path> path = settings_path();
    // Settings the next start could not read back are refused before anything changes: a save
    // answered as failed for them leaves the settings as they were, in memory too.
    if (path) {
        auto fits = check_settings_size(saved);
        if (!fits) co_return answer::error(std::move(fits).error());
    }
    co_await state->settings.store(*remote, api_key, *luld_ws_url);
    if (path) {
        auto written = write_settings_file(*path, saved);
        if (!written) co_return answer::error(std::move(written).error());
    }

    // Held like disconnect holds it, from the reads to the restart: a disconnect that is under way
    // finishes first, and the restart then sees it and does not start the session again.
    auto session = co_await state->session_lock.lock();
    std::optional<std::string> symbol = co_await state->symbol.load();
    if (!symbol) co_return answer::null();
    if (!co_await state->connected.load()) co_return answer::null();
    co_return from_result(co_await start_session(call.app, state, std::move(*symbol), session));
}

// --- Dispatch -----------------------------------------------------------------------------------

using command_body = task<answer> (*)(const invoke_call&);

struct named_command {
    std::string_view name;
    command_body body;
};

// In the dispatcher's order of comparison.
constexpr std::array<named_command, 10> command_table = {{
    {"connect", connect},
    {"disconnect", disconnect},
    {"set_depth", set_depth},
    {"set_stats_visible", set_stats_visible},
    {"set_always_on_top", set_always_on_top},
    {"set_luld_enabled", set_luld_enabled},
    {"get_state", get_state},
    {"get_settings", get_settings},
    {"save_settings", save_settings},
    {"close_window", close_window},
}};

task<void> run_command(command_body body, invoke_call call) {
    answer reply;
    try {
        reply = co_await body(call);
    } catch (const std::exception& e) {
        // Nothing cancels a command task; an exception here is a fault, but the page's promise
        // must still settle.
        reply = answer::error(e.what());
    }
    if (call.respond) call.respond(std::move(reply));
}

}  // namespace

bool invoke_handler(invoke_call call) {
    for (const auto& [name, body] : command_table) {
        if (call.command != name) continue;
        if (!call.app) {
            if (call.respond) {
                call.respond(answer::error("no application for command `" + call.command + "`"));
            }
            return true;
        }
        auto executor = call.app->executor();
        vantrel::async::spawn(std::move(executor), run_command(body, std::move(call)));
        return true;
    }
    return false;
}

std::vector<std::string_view> detail::command_names() {
    std::vector<std::string_view> names;
    for (const auto& command : command_table) names.push_back(command.name);
    return names;
}

std::string prepare_symbol(std::string_view symbol) {
    const auto length =
        static_cast<std::int32_t>(std::min<std::size_t>(symbol.size(), std::numeric_limits<std::int32_t>::max()));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(symbol.data(), length));
    std::int32_t start = 0;
    std::int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!u_isUWhiteSpace(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        const UChar32 c = text.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    icu::UnicodeString trimmed(text, start, end - start);
    trimmed.toUpper(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

}  // namespace vantrel_gui
