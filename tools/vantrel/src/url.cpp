#include "vantrel/url.hpp"

#include "url_testing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

namespace vantrel {
namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A server reads "api%5Fkey" as "api_key" too, so the name is compared the way it would see it.
bool is_api_key_name(std::string_view name) {
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size()) {
            auto high = hex_value(name[i + 1]);
            auto low = hex_value(name[i + 2]);
            if (high && low) {
                decoded += static_cast<char>(*high * 16 + *low);
                i += 2;
                continue;
            }
        }
        decoded += name[i];
    }
    return decoded == "api_key";
}

// The '&'-separated pieces of `query` without those named api_key; nothing when none was named
// so. Empty pieces go too once something was removed ("a=1&&b=2" has one between the '&'s).
std::optional<std::string> without_api_key(std::string_view query) {
    std::vector<std::string_view> kept;
    bool removed = false;
    std::size_t start = 0;
    while (true) {
        const auto amp = query.find('&', start);
        const std::string_view parameter = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (is_api_key_name(parameter.substr(0, parameter.find('=')))) {
            removed = true;
        } else if (!parameter.empty()) {
            kept.push_back(parameter);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    if (!removed) return std::nullopt;

    std::string rest;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) rest += '&';
        rest += kept[i];
    }
    return rest;
}

// `text` up to its first '?', then what is left of the parameters after it; with no '?' at all
// (only in a fragment) the whole text counts as parameters. The "?" goes when nothing follows it.
std::optional<std::string> strip_parameters(std::string_view text, bool whole_text_is_query) {
    const auto question = text.find('?');
    const bool has_query = question != std::string_view::npos;
    if (!has_query && !whole_text_is_query) return std::nullopt;
    const std::string_view head = has_query ? text.substr(0, question) : std::string_view{};
    const auto rest = without_api_key(has_query ? text.substr(question + 1) : text);
    if (!rest) return std::nullopt;
    std::string out{head};
    if (has_query && !rest->empty()) out += '?';
    out += *rest;
    return out;
}

// Drops the user information ("user@", "user:password@", "TOKEN@") in front of the host: any of it
// may be a secret. It ends at the last '@' of the authority, which itself ends at the first '/',
// '?' or '#'.
std::string without_user_information(std::string url) {
    const auto scheme_end = url.find("://");
    const auto authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
    const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < authority_start) return url;
    url.erase(authority_start, at + 1 - authority_start);
    return url;
}

std::string strip_parameters_of(std::string_view url) {
    const auto hash = url.find('#');
    const std::string_view before_fragment = url.substr(0, hash);
    const auto stripped = strip_parameters(before_fragment, false);
    std::string out = stripped ? *stripped : std::string{before_fragment};
    if (hash == std::string_view::npos) return stripped ? out : std::string{url};

    // A key appended to a URL that has a fragment lands inside the fragment ("#top?api_key=..." or
    // "#top&api_key=..."); it never reaches the server there, but it must not reach the log either.
    const std::string_view fragment = url.substr(hash + 1);
    const auto stripped_fragment = strip_parameters(fragment, true);
    if (!stripped && !stripped_fragment) return std::string{url};
    if (!stripped_fragment) {
        out += '#';
        out += fragment;
    } else if (!stripped_fragment->empty()) {
        out += '#';
        out += *stripped_fragment;
    }
    return out;
}

}  // namespace

std::string url_for_log(std::string_view url) {
    return without_user_information(strip_parameters_of(url));
}

result<void> check_url_text(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const auto next = i + 1 < url.size() ? static_cast<unsigned char>(url[i + 1]) : 0;
        if (c == ' ') return failure("invalid URL: it contains a blank");
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            return failure("invalid URL: it contains a control character");
        }
    }
    // Only a well-formed scheme is ever named in an error text, so nothing of a query can be.
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::string_view scheme = url.substr(0, scheme_end);
        const auto scheme_char = [](unsigned char c) {
            return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '+' || c == '-' ||
                   c == '.';
        };
        if (scheme.empty() || ((scheme.front() | 0x20) < 'a' || (scheme.front() | 0x20) > 'z') ||
            !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
            return failure("invalid URL: no scheme");
        }
    }
    return {};
}

result<ws_url> parse_ws_url(std::string_view url) {
    if (result<void> checked = check_url_text(url); !checked) return failure(std::move(checked).error());
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return failure("invalid URL: no scheme");
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ws_url out;
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return failure("unsupported URL scheme: " + scheme);
    }

    const std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    if (authority.find('@') != std::string_view::npos) {
        return failure("invalid URL: user information is not supported");
    }
    std::string_view host;
    std::string_view port;
    bool ipv6 = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return failure("invalid URL: unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        ipv6 = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return failure("invalid URL: bad authority");
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return failure("invalid URL: no host");

    const std::string_view default_port = out.tls ? "443" : "80";
    unsigned port_number = 0;
    if (port.empty()) {
        port = default_port;
    }
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    const bool digits_only = std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits_only || ec != std::errc{} || end != port.data() + port.size() || port_number == 0 ||
        port_number > 65535) {
        return failure("invalid URL: bad port " + std::string(port));
    }

    out.host = std::string(host);
    out.port = std::to_string(port_number);
    out.host_header = ipv6 ? "[" + out.host + "]" : out.host;
    if (out.port != default_port) out.host_header += ":" + out.port;
    // A fragment never goes on the wire.
    tail = tail.substr(0, tail.find('#'));
    out.target = (tail.empty() || tail.front() != '/') ? "/" + std::string(tail) : std::string(tail);
    return out;
}

}  // namespace vantrel
