#pragma once
// The GTK and WebKitGTK desktop shell as the program's entry sees it: the context fixed at build
// time, the builder (set-up hook and command dispatcher), the bridge from GLib's logging to the
// process-wide subscriber, and the event loop. No GTK or WebKit type appears here.

#include <vantrel_gui/shell.hpp>

#include <vantrel/result.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel_gui::shell {

// One file compiled into the binary.
struct embedded_file {
    std::string_view path;  // "/index.html"
    std::span<const unsigned char> bytes;
};

// The page's three assets; defined by the generated source that each executable links.
std::span<const embedded_file> app_assets();
// The window icons (PNG images of several sizes); defined by the generated source of the shell.
std::span<const embedded_file> app_icons();

struct window_config {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // What the window and its web view show until the page paints: the page's own ground.
    std::string background;
};

// Everything fixed at build time: the product, the one window, the page and its policy, the icons.
struct context {
    std::string product_name;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::string identifier;
    window_config window;
    std::string scheme;      // the program's own URI scheme
    std::string start_page;  // relative to the scheme's root
    std::string content_security_policy;
    std::span<const embedded_file> assets;
    std::span<const embedded_file> icons;
};

// Builds the context from the embedded files; an error text when the page is incomplete.
vantrel::result<context> generate_context();

struct builder {
    // Runs once on the main thread once the window exists, before the page can call anything.
    std::function<void(const app_handle&)> setup;
    // Called on the main thread for each call of the page; false means no such command.
    std::function<bool(invoke_call)> invoke_handler;
};

// Sends what GLib, GTK and WebKit log through GLib's structured logging to vantrel::log::write,
// the GLib log domain as the target. Call once, before GTK starts; later calls do nothing.
void install_platform_log_bridge();

// Builds the shell, creates the window, runs `setup` and then the event loop on the calling
// thread. Never returns: the process ends with status 0 when the window has closed, or with 101
// after a text on the standard error when the shell or its window cannot be built. Running tasks
// are not waited for.
[[noreturn]] void run(builder b, const context& ctx);

}  // namespace vantrel_gui::shell
