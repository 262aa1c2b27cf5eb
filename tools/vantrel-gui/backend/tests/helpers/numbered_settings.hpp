#pragma once
// The values the save loop writes: save number n puts n in every field, so a file that reads back
// as numbered_settings(n) for some n is one whole save.

#include "vantrel_gui/settings.hpp"

#include <string>

namespace vantrel_gui::testing {

inline SavedSettings numbered_settings(unsigned long n)
{
    const std::string number = std::to_string(n);
    return SavedSettings{"wss://relay.example/" + number, "key-" + number, "wss://luld.example/" + number};
}

}  // namespace vantrel_gui::testing
