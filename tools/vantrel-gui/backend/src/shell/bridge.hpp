#pragma once
// The page side of the script bridge and the texts the shell sends into the page. GTK-free, so the
// escaping and batching can be tested without a display.

#include <vantrel/result.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel_gui::shell {

// Name of the script message handler through which the page calls commands.
inline constexpr std::string_view message_handler_name = "vemo";
// Name of the handler through which the page says that its listeners are in place.
inline constexpr std::string_view ready_handler_name = "vemo_ready";

// The user script injected at document start: defines `window.vemo` with `invoke` and `listen`,
// and the private entry through which the shell delivers events. It posts to the ready handler
// once, right after the page's script has registered its listeners.
std::string_view bridge_script();

// Appends `text` as a JavaScript string literal: quotes, backslashes, control characters and the
// two line separators U+2028/U+2029 escaped, and every byte that is not valid UTF-8 replaced by
// U+FFFD, so that no payload can end the literal or make the whole script undecodable.
void append_js_string(std::string& out, std::string_view text);

struct queued_event {
    std::string name;
    std::string payload_json;
};

// One script call that delivers `events` to the page's listeners in order. The payloads go in as
// they are, as script values: each must be valid JSON (valid_payload).
std::string delivery_script(const std::vector<queued_event>& events);

// A payload is one JSON value in valid UTF-8.
bool valid_payload(std::string_view payload_json);

// Event names are letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// What the page posts for one invoke: the command name and its argument object.
struct page_call {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// Parses the page's message ({"command": text, "args": object}); the error text for the page when
// it is not that shape.
vantrel::result<page_call> parse_page_call(std::string_view message);

}  // namespace vantrel_gui::shell
