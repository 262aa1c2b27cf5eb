#pragma once

#include <string>
#include <string_view>

#include "vantrel/result.hpp"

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

// A ws:// or wss:// URL taken apart for connecting to it.
struct ws_url {
    bool tls = false;         // wss
    std::string host;         // without brackets: what is resolved, verified and sent by SNI
    std::string port;         // digits, without leading zeros: 80 and 443 when the URL has none
    std::string host_header;  // the Host field: brackets for IPv6, the port when not the default
    std::string target;       // path and query, verbatim; "/" when both are empty; never a fragment
};

// ws://host[:port]/path?query or wss://... (the scheme in any case); an IPv6 literal is written in
// brackets. Refused, with a text that says why: a blank or a control character anywhere (C0, DEL,
// or C1 written in UTF-8), which would otherwise go raw into the request line, a "://" without a
// scheme of letters, digits, '+', '-' and '.' in front of it, another scheme, user information (it
// would go nowhere: the handshake sends no credentials), no host, and a port that is not 1 to 65535
// in digits. An empty port ("host:") is the default one.
result<ws_url> parse_ws_url(std::string_view url);

}  // namespace vantrel
