/*
 * Fills the build-time context with fixed product, version, window, scheme, start page and policy
 * values, plus the linked assets and icons. It refuses to return a context whose page lacks any of
 * its three required files.
 */
#include "desktop_shell.hpp"

#include <algorithm>
#include <array>

namespace vantrel_gui::shell {

vantrel::result<context> generate_context() {
    context ctx;
    ctx.product_name = "Vemo";
    ctx.version_major = 0;
    ctx.version_minor = 1;
    ctx.version_patch = 0;
    ctx.identifier = "com.quorvane.vantrel";
    // In field order: label, title, 760 by 450 default size, 500 by 300 minimum, background
    // colour.
    ctx.window = window_config{std::string(main_window_label), "Vemo", 760, 450, 500, 300, "#0e0e0e"};
    ctx.scheme = "vemo";
    ctx.start_page = "index.html";
    ctx.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    ctx.assets = app_assets();
    ctx.icons = app_icons();

    const auto has = [&](std::string_view path) {
        return std::any_of(ctx.assets.begin(), ctx.assets.end(),
                           [&](const embedded_file& f) { return f.path == path; });
    };
    // Fails on the first missing path in this order, naming it in the error text.
    for (const std::string_view required : {"/index.html", "/main.js", "/styles.css"}) {
        if (!has(required)) return vantrel::failure("the embedded page has no " + std::string(required));
    }
    return ctx;
}

}  // namespace vantrel_gui::shell
