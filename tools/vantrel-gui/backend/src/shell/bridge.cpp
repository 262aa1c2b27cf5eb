#include "bridge.hpp"

#include <vantrel/utf8.hpp>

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

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += hex_digits[(unit >> 12) & 0xf];
    out += hex_digits[(unit >> 8) & 0xf];
    out += hex_digits[(unit >> 4) & 0xf];
    out += hex_digits[unit & 0xf];
}

}  // namespace

std::string_view bridge_script() {
    return script;
}

void append_js_string(std::string& out, std::string_view text) {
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
        const vantrel::utf8_sequence sequence = vantrel::decode_utf8(text.substr(i));
        if (!sequence.valid) {
            append_u_escape(out, 0xfffd);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in older script grammars.
        if (sequence.code_point == 0x2028 || sequence.code_point == 0x2029) {
            append_u_escape(out, sequence.code_point);
        } else {
            out.append(text.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    out += '"';
}

std::string delivery_script(const std::vector<queued_event>& events) {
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

bool valid_payload(std::string_view payload_json) {
    return nlohmann::json::accept(payload_json);
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

vantrel::result<page_call> parse_page_call(std::string_view message) {
    auto value = nlohmann::json::parse(message, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return vantrel::failure("malformed command call");
    const auto command = value.find("command");
    if (command == value.end() || !command->is_string()) return vantrel::failure("malformed command call");
    page_call call;
    call.command = command->get<std::string>();
    const auto args = value.find("args");
    if (args != value.end()) {
        if (!args->is_object()) {
            return vantrel::failure("invalid arguments for command " + call.command + ": expected an object");
        }
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace vantrel_gui::shell
