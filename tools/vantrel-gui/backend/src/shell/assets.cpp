#include "assets.hpp"

#include <array>
#include <utility>

namespace vantrel_gui::shell {

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    }};
    for (const auto& [ext, type] : types) {
        // The size check keeps a bare extension from matching: ".js" by itself falls through to
        // octet-stream.
        if (path.size() > ext.size() && path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

asset_response serve_asset(std::span<const embedded_file> files, std::string_view scheme, std::string_view uri) {
    asset_response not_found;
    if (!uri.starts_with(scheme)) return not_found;
    uri.remove_prefix(scheme.size());
    if (!uri.starts_with("://")) return not_found;
    uri.remove_prefix(3);
    if (!uri.starts_with(asset_host)) return not_found;
    uri.remove_prefix(asset_host.size());
    // Requiring '/' right after the host rejects longer hosts such as "apps".
    if (!uri.starts_with('/')) return not_found;
    // With no '?' or '#', npos keeps the whole remainder.
    const std::string_view path = uri.substr(0, uri.find_first_of("?#"));
    for (const auto& file : files) {
        if (file.path == path) {
            return asset_response{200, "OK", content_type_for(path), file.bytes};
        }
    }
    return not_found;
}

}  // namespace vantrel_gui::shell
