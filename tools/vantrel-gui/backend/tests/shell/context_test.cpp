#include "desktop_shell.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vantrel_gui::shell {

// This test program embeds a page that lacks its style sheet.
namespace {
const unsigned char bytes[] = {'x'};
const std::array<embedded_file, 2> incomplete_page{{{"/index.html", bytes}, {"/main.js", bytes}}};
}  // namespace

std::span<const embedded_file> app_assets() {
    return incomplete_page;
}

namespace {

TEST(Context, RefusesAnIncompletePage) {
    auto ctx = generate_context();
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error(), "the embedded page has no /styles.css");
}

}  // namespace
}  // namespace vantrel_gui::shell
