// Replaces the file at argv[1] over and over, replacement n holding numbered_content(n), until it
// is killed. With "named" after the path, every replacement takes the named temporary file. One
// byte on standard output says the first replacement is done, so a test that kills it knows the
// loop is under way. A failed replacement ends it with status 1.

#include "../../src/replace_file.hpp"
#include "../../src/replace_file_testing.hpp"
#include "numbered_contents.hpp"

#include <cstdio>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv) {
    const bool named = argc == 3 && std::string_view(argv[2]) == "named";
    if (argc != 2 && !named) {
        std::fprintf(stderr, "usage: %s FILE [named]\n", argv[0]);
        return 2;
    }
    if (named) vantrel_gui::detail::make_temp_files(vantrel_gui::detail::temp_files::named);
    const std::filesystem::path path(argv[1]);
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    for (unsigned long n = 1;; ++n) {
        auto replaced = vantrel_gui::replace_file(path, vantrel_gui::testing::numbered_content(n), owner_only);
        if (!replaced) {
            std::fprintf(stderr, "replacement %lu: %s\n", n, replaced.error().c_str());
            return 1;
        }
        if (n == 1 && ::write(STDOUT_FILENO, "s", 1) != 1) return 1;
    }
}
