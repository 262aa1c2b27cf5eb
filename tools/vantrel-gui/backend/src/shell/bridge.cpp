#include "bridge.hpp"

#include <cstdint>

namespace vantrel_gui::shell {

namespace {

// The page's half of the bridge. Kept in one closure so the page cannot reach or replace the
// listener table, and defined non-writable so a page script cannot swap `window.vemo` either.
// A listener that throws is reported without stopping the rest of its batch.
//
// The shell holds its events until the page listens. A page subscribes as its script starts, all
// in one go, so the first microtask after its first `listen` finds every listener in place: that
// is when the shell is told to deliver.
constexpr std::string_view script = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.vemo;
  const ready = window.webkit.messageHandlers.vemo_ready;
  const listeners = new Map();
  let readySent = false;
  const reason = (e) => (e instanceof Error ? e.message : String(e));

  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({
        command: String(command),
        args: args === undefined || args === null ? {} : args,
      });
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return handler.postMessage(message).then(
      (text) => JSON.parse(text),
      (e) => { throw reason(e); });
  };

  const listen = (event, callback) => {
    const name = String(event);
    let list = listeners.get(name);
    if (list === undefined) {
      list = [];
      listeners.set(name, list);
    }
    list.push(callback);
    if (!readySent) {
      readySent = true;
      queueMicrotask(() => ready.postMessage(''));
    }
    return Promise.resolve();
  };

  const deliver = (batch) => {
    for (let i = 0; i + 1 < batch.length; i += 2) {
      const list = listeners.get(batch[i]);
      if (list === undefined) continue;
      const payload = batch[i + 1];
      for (const callback of list.slice()) {
        try {
          callback({ event: batch[i], payload });
        } catch (e) {
          queueMicrotask(() => { throw e; });
        }
      }
    }
  };

  Object.defineProperty(window, 'vemo', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
  Object.defineProperty(window, '__vemo_deliver', { value: deliver });
})();
)js";

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit)
{
    out += "\\u";
    out += hex_digits[(unit >> 12) & 0xf];
    out += hex_digits[(unit >> 8) & 0xf];
    out += hex_digits[(unit >> 4) & 0xf];
    out += hex_digits[unit & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xc2 && b0 <= 0xdf) { n = 2; min = 0x80; cp = b0 & 0x1f; }
    else if (b0 >= 0xe0 && b0 <= 0xef) { n = 3; min = 0x800; cp = b0 & 0x0f; }
    else if (b0 >= 0xf0 && b0 <= 0xf4) { n = 4; min = 0x10000; cp = b0 & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

}  // namespace

std::string_view bridge_script() { return script; }

void append_js_string(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c < 0x20 || c == 0x7f) append_u_escape(out, c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            append_u_escape(out, 0xfffd);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in older script grammars.
        if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
            append_u_escape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xa8));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string delivery_script(const std::vector<queued_event>& events)
{
    std::size_t size = 32;
    for (const auto& e : events) size += e.name.size() + e.payload_json.size() + 8;
    std::string out;
    out.reserve(size + size / 8);
    out += "window.__vemo_deliver([";
    bool first = true;
    for (const auto& e : events) {
        if (!first) out += ',';
        first = false;
        append_js_string(out, e.name);
        out += ',';
        // Valid JSON is a valid script expression, and emit() lets nothing else in.
        out += e.payload_json;
    }
    out += "]);";
    return out;
}

bool valid_payload(std::string_view payload_json)
{
    return nlohmann::json::accept(payload_json);
}

bool valid_event_name(std::string_view name)
{
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::variant<page_call, std::string> parse_page_call(std::string_view message)
{
    auto value = nlohmann::json::parse(message, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::string("malformed command call");
    const auto command = value.find("command");
    if (command == value.end() || !command->is_string()) return std::string("malformed command call");
    page_call call;
    call.command = command->get<std::string>();
    const auto args = value.find("args");
    if (args != value.end()) {
        if (!args->is_object()) {
            return "invalid arguments for command " + call.command + ": expected an object";
        }
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace vantrel_gui::shell
