#pragma once
// Subscribers that hand the log's lines to the tests instead of the standard output. The program
// itself never calls these.

#include "vantrel/log.hpp"

#include <functional>
#include <string_view>

namespace vantrel::log {

// Installs (or replaces) a subscriber that hands each complete line, line end included, to `sink`
// instead of the standard output. Calls into `sink` are serialised (made under the logger's lock,
// so the sink must not log itself). Always returns true.
bool install_for_test(std::function<void(std::string_view line)> sink, bool colour);
// The same, but also writes the events below INFO down to `lowest` (for tests of DEBUG lines).
// Any later install or uninstall goes back to the fixed INFO level.
bool install_for_test(std::function<void(std::string_view line)> sink, bool colour, level lowest);

// Removes whatever subscriber is installed; later events are dropped until the next install.
void uninstall_for_test();

}  // namespace vantrel::log
