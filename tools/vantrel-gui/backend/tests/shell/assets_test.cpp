/*
 * Tests serve_asset, which matches a URI under a given scheme and the host "app" against a table
 * of embedded files. A match gives status 200 with a content type chosen by extension and the
 * file's bytes; anything else gives 404 with an empty body. A three-file table is used.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vantrel_gui::shell {
namespace {

const unsigned char page[] = {'<', 'p', '>'};
const unsigned char script[] = {'1', ';'};
const unsigned char sheet[] = {'p', '{', '}'};
const std::array<embedded_file, 3> files{{
    {"/index.html", page},
    {"/main.js", script},
    {"/styles.css", sheet},
}};

// Copies the response bytes into a string so they can be compared with text.
std::string body(const asset_response& r) {
    return {r.body.begin(), r.body.end()};
}

// The query and fragment rows show that both are ignored when matching the path.
TEST(Assets, ServesEachFileWithItsType) {
    struct row {
        const char* uri;
        const char* type;
        const char* bytes;
    };
    const row rows[] = {
        {"vemo://app/index.html", "text/html", "<p>"},     {"vemo://app/main.js", "text/javascript", "1;"},
        {"vemo://app/styles.css", "text/css", "p{}"},      {"vemo://app/main.js?v=2", "text/javascript", "1;"},
        {"vemo://app/index.html#top", "text/html", "<p>"},
    };
    for (const auto& r : rows) {
        const auto found = serve_asset(files, "vemo", r.uri);
        EXPECT_EQ(found.status, 200) << r.uri;
        EXPECT_EQ(found.content_type, r.type) << r.uri;
        EXPECT_EQ(body(found), r.bytes) << r.uri;
    }
}

// Matching is exact. Case counts, the root is not mapped to index.html, and no extra slashes are
// allowed. The host must be "app" with no port, and the scheme must equal the one passed, followed
// by "//".
TEST(Assets, AnswersNotFoundForAnythingElse) {
    for (const auto* uri :
         {"vemo://app/", "vemo://app", "vemo://app/missing.js", "vemo://app/INDEX.html", "vemo://app/index.html/",
          "vemo://app//index.html", "vemo://other/index.html", "vemo://application/index.html",
          "vemo://app:1/index.html", "http://app/index.html", "vemox://app/index.html", "vemo:app/index.html"}) {
        const auto found = serve_asset(files, "vemo", uri);
        EXPECT_EQ(found.status, 404) << uri;
        EXPECT_TRUE(found.body.empty()) << uri;
    }
}

}  // namespace
}  // namespace vantrel_gui::shell
