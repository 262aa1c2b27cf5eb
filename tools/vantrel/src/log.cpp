#include "vantrel/log.hpp"

#include "log_testing.hpp"
#include "vantrel/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>

namespace vantrel::log {
namespace {

struct subscriber {
    std::function<void(std::string_view)> sink;  // empty: the standard output
    bool colour = false;
};

std::mutex mutex;
std::optional<subscriber> installed;  // guarded by mutex
// Lets the log functions skip formatting without the lock while nothing is installed.
std::atomic<bool> any_installed{false};
// Lowered only by the test subscriber that asks for DEBUG lines; max_level otherwise.
std::atomic<level> lowest_level{max_level};

// Tab stays as it is; every other C0 control goes, line feed and carriage return included, so that
// a message from the network can never start a line of its own.
bool must_escape(char32_t c) {
    return (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

void append_escaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const utf8_sequence sequence = decode_utf8(text);
        if (!sequence.valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
            text.remove_prefix(1);
            continue;
        }
        if (must_escape(sequence.code_point)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(sequence.code_point));
        } else {
            out.append(text.substr(0, sequence.length));
        }
        text.remove_prefix(sequence.length);
    }
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_text(level l) {
    switch (l) {
    case level::trace:
        return "TRACE";
    case level::debug:
        return "DEBUG";
    case level::info:
        return " INFO";
    case level::warn:
        return " WARN";
    case level::error:
        return "ERROR";
    }
    return "ERROR";
}

std::string_view level_colour(level l) {
    switch (l) {
    case level::trace:
        return "\x1b[35m";  // purple
    case level::debug:
        return "\x1b[34m";  // blue
    case level::info:
        return "\x1b[32m";  // green
    case level::warn:
        return "\x1b[33m";  // yellow
    case level::error:
        return "\x1b[31m";  // red
    }
    return "\x1b[31m";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(when.time_since_epoch());
    const auto secs = floor<seconds>(micros);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm utc{};
    gmtime_r(&t, &utc);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (micros - secs).count());
}

void write_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string format_line(level l, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour) {
    std::string out;
    out.reserve(64 + target.size() + message.size());
    if (colour) out += dim;
    append_timestamp(out, when);
    if (colour) out += reset;
    out += ' ';
    if (colour) out += level_colour(l);
    out += level_text(l);
    if (colour) out += reset;
    out += ' ';
    if (colour) out += dim;
    append_escaped(out, target);
    out += ':';
    if (colour) out += reset;
    out += ' ';
    append_escaped(out, message);
    out += '\n';
    return out;
}

bool enabled(level l) {
    return l >= lowest_level.load(std::memory_order_relaxed) && any_installed.load(std::memory_order_relaxed);
}

void write(level l, std::string_view target, std::string_view message) {
    if (l < lowest_level.load(std::memory_order_relaxed)) return;
    std::lock_guard lock{mutex};
    if (!installed) return;
    // The clock is read under the lock so that lines leave in the order of their timestamps.
    const std::string line = format_line(l, target, message, std::chrono::system_clock::now(), installed->colour);
    if (installed->sink) {
        installed->sink(line);
    } else {
        write_stdout(line);
    }
}

bool colour_from_environment() {
    const char* value = std::getenv("NO_COLOR");
    if (value == nullptr || *value == '\0') return true;
    return !vantrel::valid_utf8(value);
}

bool install(bool colour) {
    std::lock_guard lock{mutex};
    if (installed) return false;
    installed = subscriber{{}, colour};
    lowest_level = max_level;
    any_installed = true;
    return true;
}

bool install_for_test(std::function<void(std::string_view line)> sink, bool colour) {
    return install_for_test(std::move(sink), colour, max_level);
}

bool install_for_test(std::function<void(std::string_view line)> sink, bool colour, level lowest) {
    std::lock_guard lock{mutex};
    installed = subscriber{std::move(sink), colour};
    lowest_level = lowest;
    any_installed = true;
    return true;
}

void uninstall_for_test() {
    std::lock_guard lock{mutex};
    installed.reset();
    lowest_level = max_level;
    any_installed = false;
}

}  // namespace vantrel::log
