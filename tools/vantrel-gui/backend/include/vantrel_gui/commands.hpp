#pragma once
// The page's ten commands and their dispatcher.
//
// The dispatcher only matches the name and spawns the command as a detached task on the shell's
// runtime; everything else (reading the arguments, the body, the answer) happens in that task.
// A command whose state or arguments cannot be obtained is answered with a refusal text that
// names the command, the parameter and the reason, and its body does not run.

#include "vantrel_gui/shell.hpp"

#include <string>
#include <string_view>

namespace vantrel_gui {

// Takes one call of the page. On an exact, case-sensitive name match it moves the call into a new
// task on call.app->executor() and returns true; the task answers through call.respond exactly
// once. Otherwise it returns false and the shell answers command_not_found_text. Never blocks.
bool invoke_handler(invoke_call call);

// The symbol as sessions use it: Unicode White_Space trimmed at both ends, then upper-cased with
// the full, locale-independent mapping (one character may become several: "ß" gives "SS").
std::string prepare_symbol(std::string_view symbol);

}  // namespace vantrel_gui
