// The vantrel-gui program: the Vemo depth viewer's window.
//
// Environment: HOME locates the settings file, NO_COLOR turns off colour in the log lines, and
// VEMO_AUTOMATION=1 lets a WebDriver session (WebKitWebDriver) drive the window, for the window
// tests; it does not change how the command line is read.

#include "shell/desktop_shell.hpp"

#include "vantrel_gui/commands.hpp"
#include "vantrel_gui/startup.hpp"

#include <vantrel/log.hpp>
#include <vantrel/result.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

namespace {

[[noreturn]] void end_with(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void run(int argc, char** argv) {
    const bool colour = vantrel::log::colour_from_environment();
    if (!vantrel::log::install(colour)) {
        std::fprintf(stderr, "Unable to install global subscriber: a subscriber is already installed\n");
        end_with(101);
    }
    vantrel_gui::shell::install_platform_log_bridge();

    auto decided = vantrel_gui::decide_command_line(argc, argv);
    if (auto* help = std::get_if<vantrel_gui::help_request>(&decided)) {
        std::fputs(help->text.c_str(), stdout);
        end_with(0);
    }
    const auto& args = std::get<vantrel::Args>(decided);

    auto options = vantrel_gui::startup_options(args, vantrel_gui::load_saved_settings());
    vantrel_gui::log_startup();

    vantrel_gui::shell::builder builder{
        [options = std::move(options)](const vantrel_gui::app_handle& app) mutable {
            vantrel_gui::setup(app, std::move(options));
        },
        vantrel_gui::invoke_handler,
    };

    std::optional<vantrel::result<vantrel_gui::shell::context>> built;
    const auto ran = vantrel_gui::run_on_thread_with_stack(vantrel_gui::context_thread_stack_size,
                                                           [&] { built = vantrel_gui::shell::generate_context(); });
    if (!ran) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
        end_with(101);
    }
    if (!*built) {
        std::fprintf(stderr, "error: the generated application context failed during creation: %s\n",
                     built->error().c_str());
        end_with(101);
    }
    vantrel_gui::shell::run(std::move(builder), built->value());
}

}  // namespace

int main(int argc, char** argv) {
    run(argc, argv);
}
