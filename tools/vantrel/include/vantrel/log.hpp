#pragma once

// Process-wide logging: one subscriber, fixed at INFO, that writes one line per event.
//
//   2026-03-01T09:05:07.012345Z  INFO vantrel_gui: message
//
// The timestamp is UTC with microseconds, the level five characters right-aligned, then the target,
// a colon and the message. Control characters in the target and the message are written as escape
// text (`\u{1b}`: a backslash, "u", and the code point in lower-case hex between braces), so a
// message can neither colour the terminal nor forge a second line: every C0 control except tab
// (line feed and carriage return included), DEL and the C1 controls U+0080 to U+009F. A byte that
// is not part of valid UTF-8 is written as U+FFFD.
//
// Every function here is safe to call from any thread; lines never interleave.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantrel::log {

enum class level { trace, debug, info, warn, error };

inline constexpr std::string_view ws_client_target = "vantrel::ws_client";
inline constexpr std::string_view gui_target = "vantrel_gui";

// The subscriber's fixed maximum level: DEBUG and TRACE are dropped.
inline constexpr level max_level = level::info;

// True when an event of this level would be written (a subscriber is installed and the level is at
// or above INFO). Events logged before any subscriber is installed are dropped.
bool enabled(level l);

// Writes one event through the installed subscriber; dropped when !enabled(l). Also the entry for
// records coming from other logging facades (GLib), which bring their own target.
void write(level l, std::string_view target, std::string_view message);

// Colour is off only when NO_COLOR holds a non-empty value that is valid UTF-8.
bool colour_from_environment();

// Installs the process-wide subscriber writing to the standard output, each line flushed at once.
// Returns false (and changes nothing) when a subscriber is already installed.
bool install(bool colour);

// The exact bytes of one line, as the subscriber writes them.
std::string format_line(level l, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour);

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level::trace)) write(level::trace, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level::debug)) write(level::debug, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level::info)) write(level::info, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level::warn)) write(level::warn, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level::error)) write(level::error, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace vantrel::log
