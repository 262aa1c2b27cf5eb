#include "vantrel_gui/app_state.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vantrel_gui {

std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key) {
    if (!api_key) return std::string(url);
    // The key goes at the end of the query: before a fragment, which never reaches the relay.
    const std::size_t fragment = std::min(url.find('#'), url.size());
    const std::string_view before = url.substr(0, fragment);
    std::string out(before);
    out.append(before.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=");
    // Everything but the unreserved characters is percent-encoded, so '&', '=', '#' or a blank in
    // a key cannot end the parameter early; keys made of unreserved characters stay as typed.
    constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : *api_key) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    out.append(url.substr(fragment));
    return out;
}

AppState::AppState(StartupOptions options)
    : ibkr_rows(options.ibkr_rows),
      depth(options.depth),
      luld_enabled(options.luld_enabled),
      settings(std::move(options.settings)) {}

}  // namespace vantrel_gui
