#pragma once
// The URL's text check on its own, for the tests; parse_ws_url() makes it first.

#include <string_view>

#include "vantrel/result.hpp"

namespace vantrel {

// Whether a URL may be connected to, as far as the text itself shows: refused, with a text that
// says why, for a blank or a control character anywhere (C0, DEL, or C1 written in UTF-8), which
// would otherwise go raw into the request line, or for a "://" without a scheme of letters,
// digits, '+', '-' and '.' in front of it.
result<void> check_url_text(std::string_view url);

}  // namespace vantrel
