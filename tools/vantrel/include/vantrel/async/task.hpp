#pragma once

// Spawned tasks and their handles.
//
// abort() emits terminal cancellation into the task: the wait it is suspended in (a channel
// receive, a sleep, a lock, a select, a socket operation, in nested coroutines too) ends by
// throwing operation_aborted, the frames unwind and their locals (receivers, guards, shared
// state) are destroyed. A task aborted while running (or before it started) ends at its next
// co_await: Asio rethrows at every co_await of a cancelled task, so a task that catches the error
// cannot keep waiting. A task aborted before it started never runs its body.
//
// Dropping every handle leaves the task running; its shared state (and the cancellation signal
// bound to it) is co-owned by the task's completion handler.
//
// Thread-safety: spawn() may be called from any thread (the start is posted to the executor). The
// handle's members are runtime-thread only.

#include <vantrel/async/detail/wait.hpp>

#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <memory>

namespace vantrel::async {

enum class task_outcome { finished, cancelled, failed };

namespace detail {

struct task_state {
    net::cancellation_signal signal;
    wait_list joiners;
    std::exception_ptr error;
    task_outcome outcome = task_outcome::finished;
    bool started = false;
    bool abort_requested = false;
    bool done = false;
};

}  // namespace detail

class task_handle {
public:
    task_handle() = default;  // empty: done(), join() answers finished at once, abort() does nothing

    // Terminal cancellation; the task ends at its next wait. Does nothing once the task has ended.
    void abort();

    // Waits for the end: finished (the body returned), cancelled (aborted, and the body ended by an
    // exception), failed (any other exception; see error()). Any number of joiners; immediate when
    // the task has already ended. The join itself is abortable like any other wait.
    task<task_outcome> join();

    bool done() const;
    explicit operator bool() const { return state_ != nullptr; }

    // The exception a failed (or cancelled) task ended with; null otherwise.
    std::exception_ptr error() const;

    // Select source: ready once the task has ended.
    bool ready() const { return done(); }
    void add_waiter(detail::wait_link& l) const;

private:
    friend task_handle spawn(executor ex, task<void> body);
    explicit task_handle(std::shared_ptr<detail::task_state> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::task_state> state_;
};

// Starts `body` on `ex` (posted: it starts at the executor's next turn, also when called from the
// runtime thread). Safe from any thread. The task runs on when the handle is dropped.
task_handle spawn(executor ex, task<void> body);

}  // namespace vantrel::async
