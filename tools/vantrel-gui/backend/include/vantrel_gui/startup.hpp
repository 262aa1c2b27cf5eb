#pragma once
// Start-up: what the command line and the settings file decide before the window opens, the
// set-up hook that builds the application state once the window exists, and the auto-connect it
// may start. The desktop shell itself is started by main.cpp.

#include "vantrel_gui/app_state.hpp"
#include "vantrel_gui/settings.hpp"
#include "vantrel_gui/shell.hpp"

#include <vantrel/args.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/result.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace vantrel_gui {

// A help request: the generated help, to be printed before the process ends with status 0.
struct help_request {
    std::string text;
};

// Parses the command line. Any failure other than a help request is dropped silently in favour of
// the built-in defaults: nothing of the failed command line is kept.
std::variant<vantrel::Args, help_request> decide_command_line(int argc, const char* const* argv);

// The saved settings, or all three absent when HOME gives no location or the file cannot be read.
// First removes what killed saves left beside the file (remove_leftover_temporaries).
SavedSettings load_saved_settings();

// Field by field, a saved value (an empty text included) wins over the command line's.
ConnectionSettings merge_settings(const vantrel::Args& args, const SavedSettings& saved);

// What the set-up hook gets: the merged settings, the command line's symbol as given, its depth,
// ibkr_rows and LULD switch.
StartupOptions startup_options(const vantrel::Args& args, const SavedSettings& saved);

// The INFO line that announces the start.
void log_startup();

// The set-up hook: builds AppState, registers it with the shell, and starts auto_connect on the
// shell's runtime when the symbol is not empty once trimmed. Main thread; never fails.
void setup(const app_handle& app, StartupOptions options);

// Starts a session for `symbol` (already trimmed and upper-cased); logs a failure at ERROR.
vantrel::async::task<void> auto_connect(app_handle app, std::shared_ptr<AppState> state, std::string symbol);

// The stack size of the thread that builds the shell's context.
inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Runs `work` on a new thread with the given stack size and waits for it to end. Done, or the
// operating system's error text when the thread cannot be created (then `work` has not run).
vantrel::result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace vantrel_gui
