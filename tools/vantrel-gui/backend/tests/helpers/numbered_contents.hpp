#pragma once
// The contents the replace loop writes: replacement n holds numbered_content(n), so a file that
// reads as numbered_content(n) for some n is one whole replacement.

#include <string>
#include <string_view>

namespace vantrel_gui::testing {

inline constexpr std::string_view numbered_prefix = "replacement ";

inline std::string numbered_content(unsigned long n) {
    const std::string number = std::to_string(n);
    std::string content = std::string(numbered_prefix) + number + ":";
    while (content.size() < 100) content += " " + number;
    return content + "\n";
}

}  // namespace vantrel_gui::testing
