#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The URL as it may appear in a log line: every query parameter whose name is `api_key` is
// removed together with its value (the name is compared after percent-decoding, so `api%5Fkey`
// goes too); the other parameters keep their order and their exact text, and a fragment is kept.
// When nothing of the query is left, the "?" goes as well. A URL without such a parameter comes
// back unchanged; a rewritten query also loses its empty pieces ("a=1&&b=2").
std::string strip_api_key(std::string_view url);

}  // namespace vantrel
