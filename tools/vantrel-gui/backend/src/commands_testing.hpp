#pragma once
// The dispatcher's command names, in its order of comparison, for the tests that go through every
// command. The program itself never calls it.

#include <string_view>
#include <vector>

namespace vantrel_gui::detail {

std::vector<std::string_view> command_names();

}  // namespace vantrel_gui::detail
