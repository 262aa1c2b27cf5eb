#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The URL as it may appear in a log line, without its secrets. The user information in front of
// the host goes, all of it with its '@' ("ws://TOKEN@host/..." is shown as "ws://host/..."): a
// token there is as secret as a password. Every query parameter whose name is `api_key` is
// removed together with its value (the name is compared after percent-decoding, so `api%5Fkey`
// goes too); the other parameters keep their order and their exact text, and a fragment is kept.
// A fragment loses such parameters as well (after its own '?', or as '&'-separated pieces when it
// has none), since a key hand-written after a fragment ends up there. When nothing of the query
// (or fragment) is left, the "?" (or "#") goes as well. A URL with neither secret comes back
// unchanged; a rewritten query also loses its empty pieces ("a=1&&b=2").
std::string url_for_log(std::string_view url);

// Why a URL cannot be connected to, for what the text itself shows: a blank or a control
// character anywhere (C0, DEL, or C1 written in UTF-8), which would otherwise go raw into the
// request line; or no scheme of letters, digits, '+', '-' and '.' in front of "://". None when
// the text passes; the rest is the connection's own parsing.
std::optional<std::string> url_refusal(std::string_view url);

}  // namespace vantrel
