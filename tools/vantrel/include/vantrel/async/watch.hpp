#pragma once

// A watched boolean, used as a stop signal.
//
// Every set() counts as a change (also when the value stays the same) and wakes every waiting
// receiver. Each receiver copy remembers the last change it has seen. Destroying the sender closes
// the signal: waiters wake, and wait_changed() then answers false once nothing unseen is left.
//
// A closed signal stays ready() for good, so a loop that selects on it must end (or stop selecting
// on it) once closed() is true, whatever the value, or it would go round without waiting.
//
// Cancellation: an aborted wait_changed() throws operation_aborted and marks nothing seen.
// Thread-safety: none; runtime thread only.

#include <vantrel/async/detail/wait.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace vantrel::async {

class watch_receiver;

namespace detail {

struct watch_state {
    explicit watch_state(bool v) : value(v) {}
    bool value;
    std::uint64_t version = 0;
    bool closed = false;
    wait_list waiters;
};

}  // namespace detail

class watch_sender {
public:
    watch_sender(watch_sender&& o) noexcept = default;
    watch_sender& operator=(watch_sender&& o) noexcept;
    watch_sender(const watch_sender&) = delete;
    watch_sender& operator=(const watch_sender&) = delete;
    ~watch_sender();

    void set(bool value);  // stores and wakes every receiver

    // A new receiver that has seen everything so far.
    watch_receiver subscribe() const;

private:
    friend std::pair<watch_sender, watch_receiver> make_watch(bool initial);
    explicit watch_sender(std::shared_ptr<detail::watch_state> s) noexcept : state_(std::move(s)) {}
    void close() noexcept;
    std::shared_ptr<detail::watch_state> state_;
};

class watch_receiver {
public:
    bool value() const { return state_->value; }
    bool closed() const { return state_->closed; }
    bool changed() const { return seen_ != state_->version; }
    bool ready() const { return changed() || closed(); }
    bool mark_seen() {
        seen_ = state_->version;
        return state_->value;
    }

    // For a loop that selected on its stop signal: marks it seen and says whether the loop is to
    // end. Only a set signal is meant to stop it, but a closed one ends it too: it stays ready for
    // good and nothing can set it any more, so carrying on would spin.
    bool stop_requested() {
        const bool value = mark_seen();
        return value || closed();
    }

    // true on a change (which is then marked seen); false when closed with nothing unseen.
    task<bool> wait_changed();

    // Select source hook.
    void add_waiter(detail::wait_link& l) const { state_->waiters.add(l); }

private:
    friend class watch_sender;
    friend std::pair<watch_sender, watch_receiver> make_watch(bool initial);
    explicit watch_receiver(std::shared_ptr<detail::watch_state> s) noexcept
        : state_(std::move(s)), seen_(state_->version) {}
    std::shared_ptr<detail::watch_state> state_;
    std::uint64_t seen_;
};

std::pair<watch_sender, watch_receiver> make_watch(bool initial);

}  // namespace vantrel::async
