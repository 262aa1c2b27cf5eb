/*
 * Runs the async layer on one Asio io_context: the runtime, task spawning and joining, a boolean
 * watch channel, an async mutex, sleeps and intervals, the service for parked waiters, and the
 * random index used by select. runtime drives the context on one background thread that a work
 * guard keeps alive. spawn posts the start of a task and records its end in a shared task_state,
 * which abort, join and done all read. Join, watch, mutex and timed waits all suspend through
 * detail::waiter objects linked into lists. Waiters are woken by notify_all, by unlock or by the
 * wait service's single steady_timer.
 */
#include <vantrel/async/channel.hpp>
#include <vantrel/async/lock.hpp>
#include <vantrel/async/runtime.hpp>
#include <vantrel/async/select.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/time.hpp>
#include <vantrel/async/watch.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <random>
#include <thread>

namespace vantrel::async {

// ---- runtime ----

struct runtime::impl {
    net::io_context io;
    // Optional so that stop can drop the guard; while it is held, run never returns for lack of
    // work.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
};

runtime::runtime() : impl_(std::make_unique<impl>()) {}

runtime::~runtime() {
    stop();
}

executor runtime::get_executor() {
    return impl_->io.get_executor();
}

void runtime::start() {
    if (impl_->thread.joinable()) {
        return;
    }
    // After a stop the context stays stopped, and run would return at once without this restart.
    impl_->io.restart();
    impl_->work.emplace(impl_->io.get_executor());
    // The thread uses this, so the runtime must outlive it; the destructor's stop joins the thread
    // before impl_ goes.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

void runtime::stop() {
    if (!impl_->thread.joinable()) {
        return;
    }
    impl_->work.reset();
    // Makes run return without draining its queue; handlers still queued wait for a later start.
    impl_->io.stop();
    impl_->thread.join();
}

bool runtime::in_runtime_thread() const {
    return impl_->io.get_executor().running_in_this_thread();
}

// ---- tasks ----

namespace {

// An abort followed by the body throwing gives cancelled, and a throw with no abort gives failed.
// A body that returns normally counts as finished even if an abort was requested.
task_outcome classify(const detail::task_state& s, const std::exception_ptr& e) {
    if (!e) {
        return task_outcome::finished;
    }
    // Once aborted, whatever the body ends with is the unwinding of that abort.
    return s.abort_requested ? task_outcome::cancelled : task_outcome::failed;
}

// The completion handler of a spawned task. A class of its own rather than a lambda bound with
// bind_cancellation_slot: with no associated executor, co_spawn forwards an abort straight into the
// task instead of dispatching it, so a wake that is already queued cannot overtake the abort.
struct spawn_completion {
    using cancellation_slot_type = net::cancellation_slot;
    // co_spawn reads this slot, and that is how the signal emitted by abort reaches the running
    // coroutine.
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }

    void operator()(std::exception_ptr e) {
        state->error = e;
        state->outcome = classify(*state, e);
        state->done = true;
        state->joiners.notify_all();
        // The signal must outlive the coroutine, which is still on its way out while this runs:
        // drop our share only on a later turn.
        net::post(ex, [s = std::move(state)] {});
    }

    std::shared_ptr<detail::task_state> state;
    executor ex;
};

}  // namespace

task_handle spawn(executor ex, task<void> body) {
    auto state = std::make_shared<detail::task_state>();
    net::post(ex, [ex, state, body = std::move(body)]() mutable {
        // Aborted before this posted start ran: the body is never run and the task ends as
        // cancelled.
        if (state->abort_requested) {
            state->outcome = task_outcome::cancelled;
            state->done = true;
            state->joiners.notify_all();
            return;
        }
        state->started = true;
        net::co_spawn(ex, std::move(body), spawn_completion{state, ex});
    });
    return task_handle(std::move(state));
}

void task_handle::abort() {
    if (!state_ || state_->done || state_->abort_requested) {
        return;
    }
    state_->abort_requested = true;
    // Before the start there is nothing connected to the signal; the flag alone stops the posted
    // start.
    if (state_->started) {
        state_->signal.emit(net::cancellation_type::terminal);
    }
}

task<task_outcome> task_handle::join() {
    std::shared_ptr<detail::task_state> s = state_;
    if (!s) {
        // A handle with no state counts as finished.
        co_return task_outcome::finished;
    }
    // done is tested again after every wake, and each pass registers a fresh waiter.
    while (!s->done) {
        detail::waiter w(co_await net::this_coro::executor);
        detail::wait_link link(&w);
        s->joiners.add(link);
        co_await w.wait();
    }
    co_return s->outcome;
}

bool task_handle::done() const {
    return !state_ || state_->done;
}

std::exception_ptr task_handle::error() const {
    return state_ ? state_->error : nullptr;
}

void task_handle::add_waiter(detail::wait_link& l) const {
    if (state_) {
        state_->joiners.add(l);
    }
}

// ---- watch ----

std::pair<watch_sender, watch_receiver> make_watch(bool initial) {
    auto s = std::make_shared<detail::watch_state>(initial);
    return {watch_sender(s), watch_receiver(s)};
}

watch_sender& watch_sender::operator=(watch_sender&& o) noexcept {
    if (this != &o) {
        // Closes the old channel first, so its receivers return false instead of waiting on a
        // sender that is gone.
        close();
        state_ = std::move(o.state_);
    }
    return *this;
}

watch_sender::~watch_sender() {
    close();
}

void watch_sender::close() noexcept {
    if (state_) {
        state_->closed = true;
        state_->waiters.notify_all();
        state_.reset();
    }
}

void watch_sender::set(bool value) {
    state_->value = value;
    // version counts sets, not changes: setting the same value again still wakes every receiver.
    ++state_->version;
    state_->waiters.notify_all();
}

watch_receiver watch_sender::subscribe() const {
    return watch_receiver(state_);
}

task<bool> watch_receiver::wait_changed() {
    std::shared_ptr<detail::watch_state> s = state_;
    for (;;) {
        // Version comes before closed, so a set just before close is still reported once before
        // false.
        if (seen_ != s->version) {
            seen_ = s->version;
            co_return true;
        }
        if (s->closed) {
            co_return false;
        }
        detail::waiter w(co_await net::this_coro::executor);
        detail::wait_link link(&w);
        s->waiters.add(link);
        co_await w.wait();
        // An abort that arrived during the wait ends the loop here.
        co_await detail::throw_if_cancelled();
    }
}

// ---- mutex ----

task<mutex_guard> async_mutex::lock() {
    // Uncontended: taken at once without suspending.
    if (!locked_) {
        locked_ = true;
        co_return mutex_guard(this);
    }
    detail::waiter w(co_await net::this_coro::executor);
    queued q(&w);
    queue_.push_back(q);
    co_await w.wait();  // when it returns, unlock() has granted us the mutex
    mutex_guard g(this);
    co_await detail::throw_if_cancelled();  // aborted as it was granted: g passes it on
    co_return g;
}

std::optional<mutex_guard> async_mutex::try_lock() {
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return mutex_guard(this);
}

void async_mutex::unlock() noexcept {
    // Ownership passes straight to the oldest queued waiter and locked_ stays true, so try_lock
    // cannot take the mutex between the unlock and the waiter's resumption.
    if (queued* next = queue_.pop_front()) {
        next->granted = true;
        next->target->wake();
        return;
    }
    locked_ = false;
}

// ---- time ----

task<void> sleep_until(steady_clock::time_point t) {
    net::steady_timer timer(co_await net::this_coro::executor, t);
    co_await timer.async_wait(net::use_awaitable);
}

task<void> sleep_for(steady_clock::duration d) {
    co_await sleep_until(steady_clock::now() + d);
}

interval::interval(steady_clock::duration period) : interval(steady_clock::now(), period) {}

// A zero or negative period becomes one clock tick, so consume_at never divides by zero.
interval::interval(steady_clock::time_point first, steady_clock::duration period)
    : due_(first), period_(period > steady_clock::duration::zero() ? period : steady_clock::duration(1)) {}

void interval::consume_at(steady_clock::time_point now) {
    // When late, missed ticks are skipped to the next due time after now. With due 100, period 10
    // and now 135, due moves by (35/10+1)*10 = 40 to 140; otherwise it steps one period to keep
    // the cadence.
    if (now - due_ > late_after) {
        due_ += ((now - due_) / period_ + 1) * period_;
    } else {
        due_ += period_;
    }
}

task<void> interval::tick() {
    if (!ready()) {
        co_await sleep_until(due_);
    }
    consume();
}

// ---- waiters ----

void detail::wait_service::park(waiter& w) {
    parked_.push_back(w.parked_);
    // An untimed wait is only parked; nothing arms the timer for it.
    if (w.due_ == steady_clock::time_point::max()) {
        return;
    }
    timed_.push_back(w.timed_);
    if (!timer_) {
        timer_.emplace(w.ex_);
    }
    // armed_ is the earliest time armed; a later due is picked up by the scan in on_timer.
    if (w.due_ < armed_) {
        arm(w.due_);
    }
}

void detail::wait_service::arm(steady_clock::time_point t) {
    armed_ = t;
    timer_->expires_at(t);  // a wait still pending completes with operation_aborted
    timer_->async_wait([this](const boost::system::error_code& ec) {
        // A wait that is replaced by a re-arm ends with an error and is ignored; the newer wait
        // takes over.
        if (!ec) {
            on_timer();
        }
    });
}

void detail::wait_service::on_timer() {
    // Cleared first, so that any re-arm made from here on compares against no pending time.
    armed_ = steady_clock::time_point::max();
    const steady_clock::time_point now = steady_clock::now();
    auto next = steady_clock::time_point::max();
    // One pass expires every waiter that is due and finds the earliest of the rest, which arms the
    // next timer.
    timed_.for_each([&](waiter_link& l) {
        if (l.owner->due_ <= now) {
            l.owner->expire();
        } else if (l.owner->due_ < next) {
            next = l.owner->due_;
        }
    });
    if (next != steady_clock::time_point::max()) {
        arm(next);
    }
}

void detail::wait_service::shutdown() {
    timed_.clear();
    // Dropping a parked handler unwinds its coroutine (through the context's own queue, which is
    // shut down after this service); the waiter must not be reached through its slot meanwhile.
    while (waiter_link* l = parked_.pop_front()) {
        waiter* w = l->owner;
        if (w->slot_.is_connected()) {
            w->slot_.clear();
        }
        // The handler is taken out and its member emptied before destruction, so unwinding the
        // coroutine finds the waiter already without a handler.
        std::optional<net::any_completion_handler<void()>> h = std::move(w->handler_);
        w->handler_.reset();
        h.reset();
    }
    timer_.reset();
}

// ---- select ----

std::size_t detail::random_index(std::size_t n) {
    // One generator per thread, seeded once, so calls from different threads share no state; n
    // must be at least one.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace vantrel::async
