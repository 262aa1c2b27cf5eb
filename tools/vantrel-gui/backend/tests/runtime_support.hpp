#pragma once
// Small helpers for tests that touch runtime-thread-only objects (fields of AppState, channel and
// signal ends) from the test's thread: each runs its work on the harness's runtime and waits.

#include "recording_shell.hpp"

#include <vantrel/async/lock.hpp>
#include <vantrel/async/task.hpp>

#include <utility>

namespace vantrel_gui::testing {

template <class T>
vantrel::async::task<T> read_field(vantrel::async::locked<T>& field)
{
    auto guard = co_await field.lock();
    co_return *guard;
}

template <class T>
vantrel::async::task<void> write_field(vantrel::async::locked<T>& field, T value)
{
    auto guard = co_await field.lock();
    *guard = std::move(value);
}

// Runs `f` on the runtime thread and waits for it.
template <class F>
void on_runtime(shell_harness& h, F f)
{
    h.run([](F f) -> vantrel::async::task<void> {
        f();
        co_return;
    }(std::move(f)));
}

}  // namespace vantrel_gui::testing
