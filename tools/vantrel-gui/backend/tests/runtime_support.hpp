#pragma once
// Small helpers for tests that touch runtime-thread-only objects (fields of AppState, channel and
// signal ends) from the test's thread: each runs its work on the harness's runtime and waits.

#include "recording_shell.hpp"

#include "vantrel_gui/tasks.hpp"

#include <vantrel/async/lock.hpp>
#include <vantrel/async/task.hpp>

#include <chrono>
#include <thread>
#include <utility>

namespace vantrel_gui::testing {

template <class T>
vantrel::async::task<T> read_field(vantrel::async::locked<T>& field) {
    auto guard = co_await field.lock();
    co_return *guard;
}

template <class T>
vantrel::async::task<void> write_field(vantrel::async::locked<T>& field, T value) {
    auto guard = co_await field.lock();
    *guard = std::move(value);
}

// Asks `holds` again every few milliseconds until it is true: for state that signals nothing when
// it changes. False (and a test failure) when `timeout` passes first.
template <class Holds>
bool eventually(Holds holds, const char* what, std::chrono::milliseconds timeout = default_timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "never true: " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A tick of the depth task that finds no change draws nothing, and a tick shows only by drawing.
// So a test lets one pass with nothing changed and then makes a change: the picture of that change
// must be the next one. One and a half periods hold at least one tick.
inline void let_a_tick_pass() {
    std::this_thread::sleep_for(depth_picture_period * 3 / 2);
}

// Runs `f` on the runtime thread and waits for it.
template <class F>
void on_runtime(shell_harness& h, F f) {
    h.run([](F f) -> vantrel::async::task<void> {
        f();
        co_return;
    }(std::move(f)));
}

}  // namespace vantrel_gui::testing
