// GLib, GTK and WebKit log through GLib's structured logging; this writer hands their records to
// the program's own subscriber so that every line on the standard output has one format and one
// maximum level. The target is the record's GLib log domain ("Gtk", "GLib-GObject", ...).

#include "desktop_shell.hpp"

#include <vantrel/log.hpp>

#include <glib.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace vantrel_gui::shell {

namespace {

constexpr std::string_view no_domain_target = "glib";

vantrel::log::level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return vantrel::log::level::error;
    if (flags & G_LOG_LEVEL_WARNING) return vantrel::log::level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return vantrel::log::level::info;
    return vantrel::log::level::debug;
}

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr) return {};
    const auto* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, field.length);
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    const auto level = level_of(flags);
    if (!vantrel::log::enabled(level)) return G_LOG_WRITER_HANDLED;
    std::string_view message;
    std::string_view domain;
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
        else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    }
    vantrel::log::write(level, domain.empty() ? no_domain_target : domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_platform_log_bridge() {
    // GLib allows one writer per process and aborts on a second one.
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace vantrel_gui::shell
