#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The URL as it may appear in a log line: every query parameter whose name is `api_key` is
// removed together with its value (the name is compared after percent-decoding, so `api%5Fkey`
// goes too); the other parameters keep their order and their exact text, and a fragment is kept.
// A fragment loses such parameters as well (after its own '?', or as '&'-separated pieces when it
// has none), since a key appended to a URL with a fragment ends up there. When nothing of the
// query (or fragment) is left, the "?" (or "#") goes as well. A URL without such a parameter comes
// back unchanged; a rewritten query also loses its empty pieces ("a=1&&b=2").
std::string strip_api_key(std::string_view url);

}  // namespace vantrel
