#pragma once

// Sleeps, a periodic interval that skips missed ticks, and a deadline. interval and deadline are
// select sources: select wakes for them at their due time.
//
// Missed ticks: a tick handled more than 5 ms after it was due makes the next one due at the
// first point after now on the grid of the first schedule (due + k * period), so missed ticks are
// dropped rather than delivered in a burst; a tick handled in time makes the next one due exactly
// one period later.
//
// Cancellation: sleep_for() and interval::tick() throw operation_aborted when the task is aborted;
// an aborted tick() leaves the tick due (nothing is consumed).
// Thread-safety: none; runtime thread only.

#include <vantrel/async/detail/wait.hpp>

#include <chrono>

namespace vantrel::async {

using steady_clock = std::chrono::steady_clock;

task<void> sleep_for(steady_clock::duration d);
task<void> sleep_until(steady_clock::time_point t);

class interval {
public:
    // A tick handled this late counts as missed.
    static constexpr steady_clock::duration late_after = std::chrono::milliseconds(5);

    explicit interval(steady_clock::duration period);  // first tick due now
    interval(steady_clock::time_point first, steady_clock::duration period);

    bool ready() const { return steady_clock::now() >= due_; }  // the tick is due
    void consume() { consume_at(steady_clock::now()); }         // handles the due tick
    void consume_at(steady_clock::time_point now);              // the skip rule with an explicit now
    task<void> tick();                                          // waits until due, then consume()

    steady_clock::time_point due() const { return due_; }

private:
    steady_clock::time_point due_;
    steady_clock::duration period_;
};

class deadline {
public:
    explicit deadline(steady_clock::duration from_now) : at_(steady_clock::now() + from_now) {}
    explicit deadline(steady_clock::time_point at) : at_(at) {}

    bool ready() const { return steady_clock::now() >= at_; }
    steady_clock::time_point due() const { return at_; }

private:
    steady_clock::time_point at_;
};

}  // namespace vantrel::async
