#pragma once
// A stand-in for the desktop shell, for driving the back end the way the page does.
//
//   recording_shell   an `application` that records every emission (event name and JSON text, in
//                     emission order) and owns recording windows, one labelled "main" at the start.
//                     Emissions and window operations can be made to fail with a given text.
//   recording_window  a `window` that records set_title / set_always_on_top / close.
//   shell_harness     owns a one-thread vantrel::async::runtime (the shell's executor), the shell,
//                     and an AppState registered with it; calls commands through invoke_handler and
//                     waits for their answers; runs a task on the runtime and waits for its result.
//
// Everything here may be used from the test's thread while the runtime works. Waits take a
// timeout and report a test failure when it passes; the timeouts are generous on purpose.
//
// Teardown: the harness stops its runtime first, which destroys every task still suspended on it
// (and with them their references to the shell and the state), then drops shell and state.

#include "vantrel_gui/app_state.hpp"
#include "vantrel_gui/shell.hpp"

#include <vantrel/async/runtime.hpp>
#include <vantrel/result.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_gui::testing {

inline constexpr std::chrono::milliseconds default_timeout{10000};

struct emission {
    std::string event;
    std::string payload;  // the JSON text exactly as emitted
    page_effect effect;   // what the emitter said the event changes on the page

    nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class recording_window final : public window {
public:
    explicit recording_window(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    vantrel::result<void> set_title(std::string title) override;
    vantrel::result<void> set_always_on_top(bool on_top) override;
    vantrel::result<void> close() override;

    // The operations so far, in call order: "set_title:{title}", "set_always_on_top:true|false",
    // "close". Failed operations are recorded too.
    std::vector<std::string> operations() const;
    // The last title set successfully, if any.
    std::optional<std::string> title() const;

    // Every later operation fails with `text` (none: they succeed again).
    void fail_with(std::optional<std::string> text);

private:
    vantrel::result<void> record(std::string operation);

    const std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
    std::optional<std::string> title_;
    std::optional<std::string> failure_;
};

class recording_shell final : public application {
public:
    explicit recording_shell(boost::asio::any_io_executor executor);

    using application::emit;
    vantrel::result<void> emit(std::string_view event, std::string payload_json, const page_effect& effect) override;
    window_ptr get_window(std::string_view label) override;
    boost::asio::any_io_executor executor() override { return executor_; }

    // Every emission so far, in order (failed ones included).
    std::vector<emission> emissions() const;
    std::vector<emission> emissions_of(std::string_view event) const;
    std::size_t emission_count() const;

    // Waits until an emission at index `from` or later satisfies `match`, and returns it; none
    // (and a test failure) when `timeout` passes first.
    std::optional<emission> wait_for_emission(const std::function<bool(const emission&)>& match, std::size_t from = 0,
                                              std::chrono::milliseconds timeout = default_timeout);
    // Shorthand: the first emission of `event` from index `from` on.
    std::optional<emission> wait_for_event(std::string_view event, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = default_timeout);

    // Every later emission fails with `text` (none: they succeed again); they are still recorded.
    void fail_emissions(std::optional<std::string> text);

    // Runs `hook` with each later emission once it is recorded, on the emitting thread (for
    // something that happens at the very moment of an emission); none removes it.
    void on_emission(std::function<void(const emission&)> hook);

    // The window labelled "main" (null once removed), and window management.
    std::shared_ptr<recording_window> main() const;
    std::shared_ptr<recording_window> add_window(std::string label);
    void remove_window(std::string_view label);

private:
    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<emission> emissions_;
    std::optional<std::string> emit_failure_;
    std::function<void(const emission&)> hook_;
    std::map<std::string, std::shared_ptr<recording_window>, std::less<>> windows_;
};

// Start-up options pointing both feeds at a closed loopback port, with depth 10 and ibkr_rows 10.
StartupOptions default_startup_options();

class shell_harness {
public:
    // Builds the runtime, the shell and an AppState from `options`, registered with the shell.
    // With no options, no state is registered.
    explicit shell_harness(std::optional<StartupOptions> options = default_startup_options());
    ~shell_harness();
    shell_harness(const shell_harness&) = delete;
    shell_harness& operator=(const shell_harness&) = delete;

    recording_shell& shell() { return *shell_; }
    app_handle app() { return shell_; }
    std::shared_ptr<AppState> state() { return state_; }
    vantrel::async::executor executor() { return runtime_->get_executor(); }

    // Hands one call to invoke_handler as the shell would and returns its result; `respond` gets
    // the answer. The calling window is the main window unless `calling` is given.
    bool invoke(std::string command, nlohmann::json args, std::function<void(answer)> respond,
                window_ptr calling = nullptr);

    // Dispatches one call and waits for its answer. A name the dispatcher refuses, an answer that
    // does not come in time, or a second answer to one call fails the test (the returned answer
    // is then an error describing it).
    answer call(std::string command, nlohmann::json args = nlohmann::json::object(), window_ptr calling = nullptr,
                std::chrono::milliseconds timeout = default_timeout);

    // Runs `t` on the runtime thread and waits for its result (rethrows its exception).
    template <class T>
    T run(vantrel::async::task<T> t, std::chrono::milliseconds timeout = default_timeout) {
        auto future = boost::asio::co_spawn(executor(), std::move(t), boost::asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) {
            throw std::runtime_error("task on the runtime did not finish in time");
        }
        return future.get();
    }

private:
    std::unique_ptr<vantrel::async::runtime> runtime_;
    std::shared_ptr<recording_shell> shell_;
    std::shared_ptr<AppState> state_;
};

}  // namespace vantrel_gui::testing
