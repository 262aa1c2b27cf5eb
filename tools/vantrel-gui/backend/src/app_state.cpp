#include "vantrel_gui/app_state.hpp"

#include <utility>

namespace vantrel_gui {

std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key)
{
    std::string out(url);
    if (!api_key) return out;
    out.append(url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=");
    out.append(*api_key);
    return out;
}

AppState::AppState(StartupOptions options)
    : ibkr_rows(options.ibkr_rows),
      depth(options.depth),
      luld_enabled(options.luld_enabled),
      settings(std::move(options.settings))
{
}

}  // namespace vantrel_gui
