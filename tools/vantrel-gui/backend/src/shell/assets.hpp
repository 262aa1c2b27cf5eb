#pragma once
// Answers the web view's requests on the program's scheme from the embedded files. GTK-free.

#include "desktop_shell.hpp"

#include <span>
#include <string_view>

namespace vantrel_gui::shell {

// The host under which the page's files live: "<scheme>://app/index.html".
inline constexpr std::string_view asset_host = "app";

struct asset_response {
    int status = 404;
    std::string_view reason = "Not Found";
    std::string_view content_type = "text/plain";
    std::span<const unsigned char> body;
};

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

// The answer for a request URI: the file when `uri` names one under the asset host (query and
// fragment ignored), else 404 with an empty body.
asset_response serve_asset(std::span<const embedded_file> files, std::string_view scheme, std::string_view uri);

}  // namespace vantrel_gui::shell
