#pragma once

// Building blocks shared by the primitives: an intrusive list whose nodes live in coroutine frames
// (so registering a waiter allocates nothing and a node leaves its list on every exit path, an
// abort included, simply by being destroyed), and a one-shot waiter.
//
// The waiter keeps the suspended coroutine's completion handler itself and posts it when woken, so
// a wake costs no system call. Timed waits (a select with a time source) share one timer per
// execution context, which is moved only when the earliest deadline moves earlier: a select that
// is woken by data and waits again for the same tick leaves the timer alone. Parked handlers are
// also known to that per-context service, so an io_context destroyed with tasks still suspended
// tears them down like any other pending operation.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace vantrel::async {

namespace net = boost::asio;
using executor = net::any_io_executor;
template <class T = void>
using task = net::awaitable<T>;

namespace detail {

class node_list_base;

class list_node {
public:
    list_node() = default;
    list_node(const list_node&) = delete;
    list_node& operator=(const list_node&) = delete;
    ~list_node() { unlink(); }

    bool linked() const noexcept { return owner_ != nullptr; }
    inline void unlink() noexcept;

private:
    friend class node_list_base;
    node_list_base* owner_ = nullptr;
    list_node* prev_ = nullptr;
    list_node* next_ = nullptr;
};

class node_list_base {
public:
    node_list_base() = default;
    node_list_base(const node_list_base&) = delete;
    node_list_base& operator=(const node_list_base&) = delete;
    ~node_list_base() { clear(); }

    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }

    void push_back(list_node& n) noexcept {
        n.unlink();
        n.owner_ = this;
        n.prev_ = tail_;
        n.next_ = nullptr;
        if (tail_ != nullptr) {
            tail_->next_ = &n;
        } else {
            head_ = &n;
        }
        tail_ = &n;
        ++size_;
    }

    void remove(list_node& n) noexcept {
        if (n.owner_ != this) {
            return;
        }
        if (n.prev_ != nullptr) {
            n.prev_->next_ = n.next_;
        } else {
            head_ = n.next_;
        }
        if (n.next_ != nullptr) {
            n.next_->prev_ = n.prev_;
        } else {
            tail_ = n.prev_;
        }
        n.owner_ = nullptr;
        n.prev_ = nullptr;
        n.next_ = nullptr;
        --size_;
    }

    // Detaches every node without touching what the nodes stand for.
    void clear() noexcept {
        while (head_ != nullptr) {
            remove(*head_);
        }
    }

protected:
    list_node* head_ = nullptr;
    list_node* tail_ = nullptr;
    std::size_t size_ = 0;

    static list_node* next_of(list_node* n) noexcept { return n->next_; }
};

inline void list_node::unlink() noexcept {
    if (owner_ != nullptr) {
        owner_->remove(*this);
    }
}

// A FIFO of nodes of type Node (which derives from list_node).
template <class Node>
class node_list : public node_list_base {
public:
    Node* front() noexcept { return static_cast<Node*>(head_); }

    Node* pop_front() noexcept {
        Node* n = front();
        if (n != nullptr) {
            remove(*n);
        }
        return n;
    }

    template <class F>
    void for_each(F&& f) {
        for (list_node* n = head_; n != nullptr;) {
            list_node* next = next_of(n);
            f(*static_cast<Node*>(n));
            n = next;
        }
    }
};

class waiter;

// A waiter's place in one of the wait service's lists.
struct waiter_link : list_node {
    explicit waiter_link(waiter* w) noexcept : owner(w) {}
    waiter* owner;
};

// Per execution context: every parked waiter, and the one timer behind all timed waits. The timer
// is armed for the earliest deadline and re-armed only when a new deadline is earlier than the
// one it is armed for; a waiter that leaves early leaves the timer as it is, and the timer, once it
// fires, wakes the waiters that are due and arms itself for the next deadline, if any.
class wait_service final : public net::execution_context::service {
public:
    static inline net::execution_context::id id;

    explicit wait_service(net::execution_context& ctx) : net::execution_context::service(ctx) {}

    static wait_service& of(const executor& ex) {
        return net::use_service<wait_service>(net::query(ex, net::execution::context));
    }

    void park(waiter& w);

private:
    void shutdown() override;
    void arm(std::chrono::steady_clock::time_point t);
    void on_timer();

    node_list<waiter_link> parked_;
    node_list<waiter_link> timed_;
    std::optional<net::steady_timer> timer_;
    std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::max();
};

// One suspension of one coroutine. Created in the waiting coroutine's frame, woken at most once.
class waiter {
public:
    explicit waiter(const executor& ex) : ex_(ex) {}
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    // Wakes the wait (now or, when it has not started yet, as soon as it starts). Idempotent.
    void wake() noexcept {
        if (!woken_) {
            woken_ = true;
            resume();
        }
    }

    bool woken() const noexcept { return woken_; }

    // Makes the wait end by itself at `t` (used by select for time sources).
    void expires_at(std::chrono::steady_clock::time_point t) noexcept { due_ = t; }

    // Returns when woken or when the expiry time has come; throws operation_aborted when the
    // awaiting task is cancelled first. A wake that races the cancellation wins: whoever woke us
    // may already have handed us something (a delivered item, the lock), so the caller must see it.
    task<void> wait() {
        if (woken_ ||
            (due_ != std::chrono::steady_clock::time_point::max() && due_ <= std::chrono::steady_clock::now())) {
            co_return;
        }
        co_await net::async_initiate<decltype(net::use_awaitable), void()>(initiate{}, net::use_awaitable, this);
        if (woken_ || expired_) {
            co_return;
        }
        throw boost::system::system_error(net::error::operation_aborted, "wait");
    }

private:
    friend class wait_service;

    struct initiate {
        template <class Handler>
        void operator()(Handler&& handler, waiter* w) const {
            net::cancellation_slot slot = net::get_associated_cancellation_slot(handler);
            w->handler_.emplace(std::forward<Handler>(handler));
            if (slot.is_connected()) {
                // The coroutine's own handler clears the slot when it runs, so this never
                // outlives the wait.
                slot.assign([w](net::cancellation_type) { w->resume(); });
                w->slot_ = slot;
            }
            wait_service::of(w->ex_).park(*w);
        }
    };

    // Hands the parked handler to its executor; nothing when no wait is parked.
    void resume() noexcept {
        parked_.unlink();
        timed_.unlink();
        if (handler_) {
            net::any_completion_handler<void()> h = std::move(*handler_);
            handler_.reset();
            net::post(ex_, std::move(h));
        }
    }

    void expire() noexcept {
        expired_ = true;
        resume();
    }

    executor ex_;
    std::optional<net::any_completion_handler<void()>> handler_;
    net::cancellation_slot slot_;
    std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::time_point::max();
    waiter_link parked_{this};
    waiter_link timed_{this};
    bool woken_ = false;
    bool expired_ = false;
};

// A registration of a waiter with one source. Unregisters itself when destroyed.
struct wait_link : list_node {
    explicit wait_link(waiter* w = nullptr) noexcept : target(w) {}
    waiter* target;
};

class wait_list {
public:
    void add(wait_link& l) noexcept { links_.push_back(l); }
    bool empty() const noexcept { return links_.empty(); }

    void notify_all() noexcept {
        links_.for_each([](wait_link& l) {
            if (l.target != nullptr) {
                l.target->wake();
            }
        });
    }

private:
    node_list<wait_link> links_;
};

// Throws operation_aborted when the calling task has been cancelled. Used after a wake so that a
// task aborted at the same moment takes nothing more (an item stays in its channel).
inline task<void> throw_if_cancelled() {
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) {
        throw boost::system::system_error(net::error::operation_aborted, "cancelled");
    }
}

}  // namespace detail
}  // namespace vantrel::async
