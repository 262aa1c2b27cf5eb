/*
 * Turns the command line and any saved settings into startup options, builds the shared app state,
 * and may start a connection in the background; it can also run work on a thread with a chosen
 * stack size. decide_command_line yields either parsed arguments or a help request.
 * load_saved_settings and startup_options then combine them, with saved values winning over
 * command-line ones. setup hands the state to the app and spawns auto_connect only when a symbol
 * is given and prepare_symbol returns it non-empty.
 */
#include "vantrel_gui/startup.hpp"

#include "replace_file.hpp"
#include "vantrel_gui/commands.hpp"
#include "vantrel_gui/session.hpp"

#include <vantrel/async/task.hpp>
#include <vantrel/log.hpp>

#include <pthread.h>

#include <cstring>
#include <utility>

namespace vantrel_gui {

std::variant<vantrel::Args, help_request> decide_command_line(int argc, const char* const* argv) {
    auto parsed = vantrel::parse_args(argc, argv);
    if (auto* args = std::get_if<vantrel::Args>(&parsed)) return std::move(*args);
    if (auto* help = std::get_if<vantrel::parse_help>(&parsed)) return help_request{std::move(help->text)};
    // Any parse outcome that is neither arguments nor help falls back to the default arguments
    // rather than failing.
    return vantrel::Args::defaults();
}

SavedSettings load_saved_settings() {
    const auto path = settings_path();
    if (!path) return {};
    // The last save may have been killed part-way; its copy of the API key goes now, not at the
    // next save.
    remove_leftover_temporaries(*path);
    return read_settings_file(*path);
}

// Each saved field wins over its command-line value; the saved API key is used whenever it tests
// true.
ConnectionSettings merge_settings(const vantrel::Args& args, const SavedSettings& saved) {
    return ConnectionSettings{
        saved.remote.value_or(args.remote),
        saved.api_key ? saved.api_key : args.api_key,
        saved.luld_ws_url.value_or(args.luld_ws_url),
    };
}

StartupOptions startup_options(const vantrel::Args& args, const SavedSettings& saved) {
    StartupOptions options;
    options.settings = merge_settings(args, saved);
    options.symbol = args.symbol;
    options.depth = args.depth;
    options.ibkr_rows = args.ibkr_rows;
    options.luld_enabled = args.luld_enabled;
    return options;
}

void log_startup() {
    vantrel::log::info(vantrel::log::gui_target, "Starting vantrel-gui (Vemo) on the GTK/WebKitGTK desktop shell");
}

void setup(const app_handle& app, StartupOptions options) {
    // The symbol is taken out first because the whole options value is moved into the state on the
    // next line.
    auto symbol = std::move(options.symbol);
    auto state = std::make_shared<AppState>(std::move(options));
    app->manage(state);
    if (!symbol) return;
    auto prepared = prepare_symbol(*symbol);
    if (prepared.empty()) return;
    // Nothing waits for the auto-connect and nothing stops it.
    vantrel::async::spawn(app->executor(), auto_connect(app, std::move(state), std::move(prepared)));
}

vantrel::async::task<void> auto_connect(app_handle app, std::shared_ptr<AppState> state, std::string symbol) {
    auto started = co_await start_session(std::move(app), std::move(state), std::move(symbol));
    if (!started) vantrel::log::error(vantrel::log::gui_target, "Auto-connect failed: {}", started.error());
}

// Blocks until work has finished on a new thread; a failure to set up or create the thread is
// returned as strerror text.
vantrel::result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return vantrel::failure(std::strerror(rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
        pthread_attr_destroy(&attr);
        return vantrel::failure(std::strerror(rc));
    }
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            (*static_cast<const std::function<void()>*>(arg))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return vantrel::failure(std::strerror(rc));
    // The thread gets only the address of work, so the join keeps work alive until it returns.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace vantrel_gui
