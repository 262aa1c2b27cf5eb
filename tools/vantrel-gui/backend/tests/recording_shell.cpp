/*
 * A recording test double for the desktop shell. recording_window appends each operation to a list
 * under its own mutex and fails it while a failure text is set. recording_shell logs every
 * emission, wakes waiters through a condition variable and keeps windows by label. shell_harness
 * starts a runtime, builds the shell on that runtime's executor and sends commands through
 * invoke_handler, blocking until an answer arrives or a timeout fails the test.
 */
#include "recording_shell.hpp"

#include "vantrel_gui/commands.hpp"

#include <utility>

namespace vantrel_gui::testing {

// The operation is appended before the failure check, so failed operations still show in
// operations(). The failure text is read under the same lock.
vantrel::result<void> recording_window::record(std::string operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
    if (failure_) return vantrel::failure(*failure_);
    return {};
}

vantrel::result<void> recording_window::set_title(std::string title) {
    // record takes mutex_ itself, so the lock for title_ is taken only after it returns. Holding
    // it across the call would deadlock on the non-recursive mutex.
    auto done = record("set_title:" + title);
    // The title is stored only on success, so a failed set_title leaves title() at its previous
    // value.
    if (done) {
        std::lock_guard lock(mutex_);
        title_ = std::move(title);
    }
    return done;
}

vantrel::result<void> recording_window::set_always_on_top(bool on_top) {
    // For example, set_always_on_top(true) records "set_always_on_top:true".
    return record(std::string("set_always_on_top:") + (on_top ? "true" : "false"));
}

vantrel::result<void> recording_window::close() {
    return record("close");
}

std::vector<std::string> recording_window::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::optional<std::string> recording_window::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}

void recording_window::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

// The map starts with the main window, so main() and get_window find it before any test adds
// windows.
recording_shell::recording_shell(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
    windows_.emplace(std::string(main_window_label),
                     std::make_shared<recording_window>(std::string(main_window_label)));
}

vantrel::result<void> recording_shell::emit(std::string_view event, std::string payload_json,
                                            const page_effect& effect) {
    // The hook and the failure text are copied under the lock and used after it is released. A
    // hook that calls back into the shell, such as emissions(), therefore does not deadlock.
    std::function<void(const emission&)> hook;
    emission recorded{std::string(event), std::move(payload_json), effect};
    std::optional<std::string> failure_text;
    {
        std::lock_guard lock(mutex_);
        // The emission is recorded and waiters are woken even when emit_failure_ makes this call
        // fail.
        emissions_.push_back(recorded);
        changed_.notify_all();
        hook = hook_;
        failure_text = emit_failure_;
    }
    if (hook) hook(recorded);
    if (failure_text) return vantrel::failure(std::move(*failure_text));
    return {};
}

void recording_shell::on_emission(std::function<void(const emission&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

window_ptr recording_shell::get_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown or removed label gives null.
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<emission> recording_shell::emissions() const {
    std::lock_guard lock(mutex_);
    return emissions_;
}

std::vector<emission> recording_shell::emissions_of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<emission> out;
    for (const auto& e : emissions_) {
        if (e.event == event) out.push_back(e);
    }
    return out;
}

std::size_t recording_shell::emission_count() const {
    std::lock_guard lock(mutex_);
    return emissions_.size();
}

std::optional<emission> recording_shell::wait_for_emission(const std::function<bool(const emission&)>& match,
                                                           std::size_t from, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<emission> found;
    // The search scans only from index `from`. For example, with three emissions and from = 2,
    // only the third one is tested.
    const auto search = [&] {
        for (std::size_t i = from; i < emissions_.size(); ++i) {
            if (match(emissions_[i])) {
                found = emissions_[i];
                return true;
            }
        }
        return false;
    };
    // wait_for checks the predicate before sleeping, so an emission already recorded returns at
    // once. On timeout `found` stays empty and the failure is non-fatal, so the test goes on.
    if (!changed_.wait_for(lock, timeout, search)) {
        ADD_FAILURE() << "no matching emission within " << timeout.count() << " ms";
    }
    return found;
}

std::optional<emission> recording_shell::wait_for_event(std::string_view event, std::size_t from,
                                                        std::chrono::milliseconds timeout) {
    const std::string name(event);
    return wait_for_emission([&](const emission& e) { return e.event == name; }, from, timeout);
}

void recording_shell::fail_emissions(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(text);
}

std::shared_ptr<recording_window> recording_shell::main() const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(main_window_label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<recording_window> recording_shell::add_window(std::string label) {
    // The window is built outside the lock. An existing window with the same label is replaced.
    auto w = std::make_shared<recording_window>(label);
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = w;
    return w;
}

void recording_shell::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // Removing a label that is absent does nothing.
    if (it != windows_.end()) windows_.erase(it);
}

StartupOptions default_startup_options() {
    StartupOptions options;
    // Port 1 on loopback refuses at once, so a session or LULD feed started by a test that does
    // not care about the wire only retries quietly in the background.
    options.settings.remote = "ws://127.0.0.1:1";
    options.settings.luld_ws_url = "ws://127.0.0.1:1";
    options.depth = 10;
    options.ibkr_rows = 10;
    options.luld_enabled = false;
    return options;
}

shell_harness::shell_harness(std::optional<StartupOptions> options)
    : runtime_(std::make_unique<vantrel::async::runtime>()) {
    // The runtime is started before the shell takes its executor.
    runtime_->start();
    shell_ = std::make_shared<recording_shell>(runtime_->get_executor());
    // Without options, state_ stays null and nothing is registered with the shell.
    if (options) {
        state_ = std::make_shared<AppState>(std::move(*options));
        shell_->manage(state_);
    }
}

shell_harness::~shell_harness() {
    // Tasks still suspended hold the shell and the state; destroying the runtime destroys them.
    runtime_.reset();
}

bool shell_harness::invoke(std::string command, nlohmann::json args, std::function<void(answer)> respond,
                           window_ptr calling) {
    invoke_call call;
    call.command = std::move(command);
    call.args = std::move(args);
    call.app = shell_;
    // A null window falls back to main(), which is itself null once the main window has been
    // removed.
    call.calling_window = calling ? std::move(calling) : shell_->main();
    call.respond = std::move(respond);
    return invoke_handler(std::move(call));
}

answer shell_harness::call(std::string command, nlohmann::json args, window_ptr calling,
                           std::chrono::milliseconds timeout) {
    // The slot is shared with the respond callback, so the callback can still run safely after
    // call() has returned on a timeout.
    struct pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<answer> reply;
        int answers = 0;
    };
    auto slot = std::make_shared<pending>();
    const std::string name = command;
    const bool handled = invoke(
        std::move(command), std::move(args),
        [slot, name](answer a) {
            std::lock_guard lock(slot->mutex);
            // Only the first answer is kept. A later one reports a failure but still notifies.
            if (++slot->answers == 1) {
                slot->reply = std::move(a);
            } else {
                ADD_FAILURE() << "command " << name << " answered more than once";
            }
            slot->done.notify_all();
        },
        std::move(calling));
    // When invoke_handler returns false, the callback is not waited for.
    if (!handled) {
        ADD_FAILURE() << "command " << name << " was not handled";
        return answer::error("<not handled>");
    }
    std::unique_lock lock(slot->mutex);
    // Waiting on reply.has_value() covers both spurious wakeups and an answer that came before the
    // wait began.
    if (!slot->done.wait_for(lock, timeout, [&] { return slot->reply.has_value(); })) {
        ADD_FAILURE() << "command " << name << " gave no answer within " << timeout.count() << " ms";
        return answer::error("<no answer>");
    }
    return *slot->reply;
}

}  // namespace vantrel_gui::testing
