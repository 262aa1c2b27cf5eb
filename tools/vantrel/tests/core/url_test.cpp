/*
 * Checks three URL helpers. url_for_log rewrites a URL for logging by dropping the user
 * information and every api_key parameter from the query and fragment. check_url_text refuses text
 * with blanks, control characters or a malformed scheme. parse_ws_url splits a ws or wss URL into
 * what a connection needs and refuses the rest. Each test is a table of inputs with the exact text
 * or error expected, compared case by case. The two helpers that read the authority differ on user
 * information: url_for_log strips it, while parse_ws_url refuses it.
 */
#include "vantrel/url.hpp"

#include "url_testing.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UrlForLog, RemovesEveryApiKeyParameter) {
    // Traced from the table: a parameter matches on its whole name after percent-decoding, with
    // hex in either case. It is removed up to the next '&', so an '=' or an encoded '&' in its
    // value goes with it. The fragment is searched as well, both directly and after a '?'. A query
    // or fragment left empty loses its '?' or '#', and empty parameters beside a removed one
    // vanish. A URL with nothing to remove comes back unchanged, including its empty parameters
    // and a bare '?'.
    const std::pair<const char*, const char*> cases[] = {
        {"ws://127.0.0.1:30083/api/ws/l2", "ws://127.0.0.1:30083/api/ws/l2"},
        {"ws://h/l2?api_key=secret", "ws://h/l2"},
        {"ws://h/l2?api_key=", "ws://h/l2"},
        {"ws://h/l2?api_key", "ws://h/l2"},
        {"ws://h/l2?a=1&api_key=secret&b=2", "ws://h/l2?a=1&b=2"},
        {"ws://h/l2?api_key=secret&a=1", "ws://h/l2?a=1"},
        {"ws://h/l2?a=1&api_key=secret", "ws://h/l2?a=1"},
        {"ws://h/l2?api_key=1&z=2&api_key=3&a=4", "ws://h/l2?z=2&a=4"},
        {"ws://h/l2?api_key=a=b&c=d", "ws://h/l2?c=d"},
        {"ws://h/l2?api_key=a%26b&c=1", "ws://h/l2?c=1"},
        {"ws://h/l2?api%5Fkey=secret&c=1", "ws://h/l2?c=1"},
        {"ws://h/l2?api%5fkey=secret", "ws://h/l2"},
        {"ws://h/l2?a=1&&api_key=secret", "ws://h/l2?a=1"},
        {"wss://h/l2?api_key=secret#frag", "wss://h/l2#frag"},
        {"wss://h/l2?a=1&api_key=s#x?api_key=y", "wss://h/l2?a=1#x"},
        // A fragment can carry a key too: one appended after it lands there.
        {"ws://h/l2#top?api_key=secret", "ws://h/l2#top"},
        {"ws://h/l2?a=1#top&api_key=secret", "ws://h/l2?a=1#top"},
        {"ws://h/l2#?api_key=secret", "ws://h/l2"},
        {"ws://h/l2#top?x=1&api_key=secret", "ws://h/l2#top?x=1"},
        {"ws://h/l2?api_key=s#top", "ws://h/l2#top"},
        {"ws://h/l2#top?x=1", "ws://h/l2#top?x=1"},
        {"ws://h/l2#a&&b", "ws://h/l2#a&&b"},
        // Look-alikes and other places stay untouched.
        {"ws://h/l2?my_api_key=1&api_key2=2&API_KEY=3&apikey=4&x=api_key",
         "ws://h/l2?my_api_key=1&api_key2=2&API_KEY=3&apikey=4&x=api_key"},
        {"ws://h/api_key=1", "ws://h/api_key=1"},
        {"ws://h/l2#api_key=1", "ws://h/l2"},
        {"ws://h/l2#my_api_key=1", "ws://h/l2#my_api_key=1"},
        {"ws://h/l2?a=1&&b=2", "ws://h/l2?a=1&&b=2"},
        {"ws://h/l2?", "ws://h/l2?"},
        {"", ""},
    };
    // Streaming the input after a failed expectation names the case that broke.
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(vantrel::url_for_log(url), expected) << url;
    }
}

// The key travels as "?api_key=" or "&api_key=" appended to whatever URL was configured (a '?'
// anywhere, even in a fragment, selects '&'); whatever the URL, the key must not reach the log.
TEST(UrlForLog, NeverShowsAnAppendedKey) {
    // These cover a URL with and without a query, a fragment before or after the '?', a trailing
    // '&', an empty fragment, and one already carrying an old key.
    const char* const urls[] = {
        "ws://h/l2",         "ws://h/l2?a=1",   "ws://h/l2#top",
        "ws://h/l2?a=1#top", "ws://h/l2#top?x", "ws://h/l2?#",
        "ws://h/l2?a=1&",    "ws://h/l2#",      "wss://h:1/l2?api_key=old&b=2#f?g=h",
    };
    const std::string key = "S3CRET";
    for (const std::string url : urls) {
        const std::string connect_url = url + (url.find('?') == std::string::npos ? "?" : "&") + "api_key=" + key;
        SCOPED_TRACE(connect_url);
        const std::string shown = vantrel::url_for_log(connect_url);
        // Both the key's value and the parameter name must be gone.
        EXPECT_EQ(shown.find(key), std::string::npos) << shown;
        EXPECT_EQ(shown.find("api_key"), std::string::npos) << shown;
    }
}

// A token is as secret as a password: the whole user information goes, whatever it holds.
TEST(UrlForLog, LeavesOutTheUserInformation) {
    // Traced from the table: the user information runs to the last '@' before the authority ends
    // at '/', '?' or '#', so "user:pa:55@word@h" keeps only h. An '@' after that point stays. With
    // no scheme, the text is read as starting with the authority.
    const std::pair<const char*, const char*> cases[] = {
        {"ws://TOKEN@127.0.0.1:1/l2", "ws://127.0.0.1:1/l2"},
        {"ws://user:pa55word@h:1/l2", "ws://h:1/l2"},
        {"wss://TOKEN@h", "wss://h"},
        {"ws://user:pa:55@word@h/l2?api_key=k", "ws://h/l2"},
        {"ws://:pa55word@h/l2", "ws://h/l2"},
        {"ws://@h/l2", "ws://h/l2"},
        {"ws://TOKEN@[::1]:1/l2", "ws://[::1]:1/l2"},
        {"ws://h:1/l2?next=a:b@c", "ws://h:1/l2?next=a:b@c"},  // an '@' past the authority is not one
        {"ws://h#TOKEN@x", "ws://h#TOKEN@x"},
        {"ws://[::1]:1/l2", "ws://[::1]:1/l2"},
        {"user:pa55word@h/l2", "h/l2"},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(vantrel::url_for_log(url), expected) << url;
    }
}

TEST(CheckUrlText, RefusesBlanksControlsAndMalformedSchemes) {
    // U+0085 encoded in UTF-8 counts as a control character, as do DEL and NUL, so the check reads
    // UTF-8 sequences and not only single bytes. The "\r\n" case also holds a space, yet it is
    // reported for its control characters. A "://" must follow a scheme that starts with a letter,
    // so "1ws", an empty scheme, or one placed after a '?' is refused.
    const std::pair<std::string, const char*> refused[] = {
        {"ws://h/a b", "invalid URL: it contains a blank"},
        {" ws://h/l2", "invalid URL: it contains a blank"},
        {"ws://h/l2?api_key=a b", "invalid URL: it contains a blank"},
        {"ws://h/l2\t", "invalid URL: it contains a control character"},
        {"ws://h/l2\r\nX-Injected: 1", "invalid URL: it contains a control character"},
        {std::string("ws://h/l2") + '\0', "invalid URL: it contains a control character"},
        {"ws://h/l2\x7f", "invalid URL: it contains a control character"},
        {"ws://h/l2\xc2\x85", "invalid URL: it contains a control character"},
        {"x?api_key=SECRET://h/l2", "invalid URL: no scheme"},
        {"://h/l2", "invalid URL: no scheme"},
        {"1ws://h/l2", "invalid URL: no scheme"},
    };
    for (const auto& [url, error] : refused) {
        const vantrel::result<void> checked = vantrel::check_url_text(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error(), error) << url;
    }
    // A non-breaking space (U+00A0) counts as neither blank nor control, and an encoded blank
    // (%20) passes. Text with no "://" at all is not checked for a scheme, so "noscheme" and the
    // empty string pass.
    const char* const passed[] = {"ws://127.0.0.1:30083/api/ws/l2?api_key=k%20y#top",
                                  "wss://h",
                                  "svn+ssh.x-y://h",
                                  "ws://h/caf\xc3\xa9\xc2\xa0",
                                  "noscheme",
                                  ""};
    for (const char* url : passed) {
        EXPECT_TRUE(vantrel::check_url_text(url)) << url;
    }
}

// What a connection is made of: where it goes, what the Host field says and what the request
// asks for.
TEST(ParseWsUrl, TakesTheUrlApartForTheConnection) {
    // host is what gets resolved, port is a decimal string, host_header is what the Host field
    // carries, and target is the request's path and query.
    struct case_t {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    // Traced from the table: the scheme matches in any case and picks TLS. A missing or empty port
    // becomes 80 for ws and 443 for wss, and leading zeros are dropped. host_header carries the
    // port only when it differs from the scheme's default, so wss on port 80 keeps ":80". IPv6
    // brackets are removed from host but kept in host_header. target keeps the query and drops the
    // fragment, even one holding a '?', and is "/" when the path is empty.
    const case_t cases[] = {
        {"ws://127.0.0.1:30083/api/ws/l2?api_key=k%20y&x=1", false, "127.0.0.1", "30083", "127.0.0.1:30083",
         "/api/ws/l2?api_key=k%20y&x=1"},
        {"ws://relay", false, "relay", "80", "relay", "/"},
        {"WSS://Relay.Example:443/l2", true, "Relay.Example", "443", "Relay.Example", "/l2"},
        {"wss://relay:80/", true, "relay", "80", "relay:80", "/"},
        {"ws://relay:/x", false, "relay", "80", "relay", "/x"},
        {"ws://relay:0080/x", false, "relay", "80", "relay", "/x"},
        {"ws://relay?api_key=k", false, "relay", "80", "relay", "/?api_key=k"},
        {"ws://relay/path#frag?api_key=k", false, "relay", "80", "relay", "/path"},
        {"ws://relay#top", false, "relay", "80", "relay", "/"},
        {"ws://[::1]:9000/v6", false, "::1", "9000", "[::1]:9000", "/v6"},
        {"wss://[fe80::1]", true, "fe80::1", "443", "[fe80::1]", "/"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.url);
        const vantrel::result<vantrel::ws_url> u = vantrel::parse_ws_url(c.url);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->host_header, c.host_header);
        EXPECT_EQ(u->target, c.target);
    }
}

TEST(ParseWsUrl, RefusesWhatCannotBeConnectedTo) {
    // The port must be plain decimal digits in 1..65535 with no sign. "relay:30083" has no "://"
    // and so is reported as having no scheme. User information is refused outright here, where
    // url_for_log only hides it.
    const std::pair<const char*, const char*> refused[] = {
        {"http://relay/", "unsupported URL scheme: http"},
        {"relay:30083", "invalid URL: no scheme"},
        {"ws://relay/a b", "invalid URL: it contains a blank"},
        {"ws:///api/ws/l2", "invalid URL: no host"},
        {"ws://:30083/", "invalid URL: no host"},
        {"ws://relay:99999/", "invalid URL: bad port 99999"},
        {"ws://relay:0/", "invalid URL: bad port 0"},
        {"ws://relay:12ab/", "invalid URL: bad port 12ab"},
        {"ws://relay:-1/", "invalid URL: bad port -1"},
        {"ws://relay:+80/", "invalid URL: bad port +80"},
        {"ws://[::1/", "invalid URL: unclosed IPv6 address"},
        {"ws://[::1]x/", "invalid URL: bad authority"},
        {"ws://user:secret@relay/", "invalid URL: user information is not supported"},
    };
    for (const auto& [url, error] : refused) {
        const vantrel::result<vantrel::ws_url> u = vantrel::parse_ws_url(url);
        ASSERT_FALSE(u) << url;
        EXPECT_EQ(u.error(), error) << url;
    }
}

}  // namespace
