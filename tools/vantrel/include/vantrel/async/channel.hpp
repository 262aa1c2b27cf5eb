#pragma once

// Bounded multi-producer single-consumer channel.
//
// send() waits for room; blocked senders are served in the order they blocked, so items arrive in
// send order. The last sender copy gone ends the stream, but only after every buffered item (and
// every item of a still blocked send) has been received. The receiver gone: blocked senders wake
// and get their items back, later sends give theirs back at once, buffered items are dropped.
//
// A producer that must notice the receiver's end while it waits for something else selects on
// sender::receiver_gone().
//
// Cost: a send with room and a receive with an item buffered complete without suspending; the
// receiver can drain with try_receive() after one wait.
//
// Cancellation: an aborted receive consumes nothing (the item stays in the channel, also when the
// abort races an arriving item). An aborted send leaves the channel without its item; a send
// whose item was already taken into the channel reports it delivered.
//
// Thread-safety: none; runtime thread only.

#include <vantrel/async/detail/wait.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vantrel::async {

template <class T>
class sender;
template <class T>
class receiver;

namespace detail {

template <class T>
struct blocked_send : list_node {
    blocked_send(T&& v, waiter* w) : item(std::move(v)), target(w) {}
    T item;
    waiter* target;
    bool delivered = false;
};

template <class T>
struct channel_state {
    explicit channel_state(std::size_t cap) : capacity(cap) {}

    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    node_list<blocked_send<T>> blocked;
    wait_list receiver_waiters;
    wait_list gone_waiters;  // woken once, when the receiver goes

    bool has_item() const noexcept { return !buffer.empty() || !blocked.empty(); }
    bool ended() const noexcept { return senders == 0 && !has_item(); }

    std::optional<T> take() {
        if (!buffer.empty()) {
            std::optional<T> v(std::move(buffer.front()));
            buffer.pop_front();
            if (blocked_send<T>* b = blocked.pop_front()) {
                buffer.push_back(std::move(b->item));
                b->delivered = true;
                b->target->wake();
            }
            return v;
        }
        if (blocked_send<T>* b = blocked.pop_front()) {  // capacity 0: straight from the sender
            std::optional<T> v(std::move(b->item));
            b->delivered = true;
            b->target->wake();
            return v;
        }
        return std::nullopt;
    }

    void drop_receiver() {
        receiver_alive = false;
        buffer.clear();
        // The blocked senders keep their items (delivered stays false) and return them.
        while (blocked_send<T>* b = blocked.pop_front()) {
            b->target->wake();
        }
        receiver_waiters.notify_all();
        gone_waiters.notify_all();
    }
};

}  // namespace detail

// Select source: ready once the channel's receiver is gone. It holds no sender, so it keeps
// nothing open.
template <class T>
class receiver_gone_source {
public:
    bool ready() const noexcept { return !state_->receiver_alive; }
    void add_waiter(detail::wait_link& l) const { state_->gone_waiters.add(l); }

private:
    friend class sender<T>;
    explicit receiver_gone_source(std::shared_ptr<detail::channel_state<T>> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<detail::channel_state<T>> state_;
};

template <class T>
class sender {
public:
    sender(const sender& o) noexcept : state_(o.state_) {
        if (state_) {
            ++state_->senders;
        }
    }
    sender(sender&& o) noexcept = default;
    sender& operator=(const sender& o) noexcept {
        if (this != &o) {
            release();
            state_ = o.state_;
            if (state_) {
                ++state_->senders;
            }
        }
        return *this;
    }
    sender& operator=(sender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~sender() { release(); }

    // Waits for room. nullopt = delivered into the channel; the item back = the receiver is gone.
    task<std::optional<T>> send(T item) {
        std::shared_ptr<detail::channel_state<T>> s = state_;
        if (!s->receiver_alive) {
            co_return std::optional<T>(std::move(item));
        }
        if (s->blocked.empty() && s->buffer.size() < s->capacity) {
            s->buffer.push_back(std::move(item));
            s->receiver_waiters.notify_all();
            co_return std::nullopt;
        }
        detail::waiter w(co_await net::this_coro::executor);
        detail::blocked_send<T> node(std::move(item), &w);
        s->blocked.push_back(node);
        s->receiver_waiters.notify_all();  // capacity 0: the receiver takes straight from us
        co_await w.wait();
        if (node.delivered) {
            co_return std::nullopt;
        }
        co_return std::optional<T>(std::move(node.item));
    }

    bool receiver_alive() const noexcept { return state_->receiver_alive; }
    receiver_gone_source<T> receiver_gone() const { return receiver_gone_source<T>(state_); }

private:
    template <class U>
    friend std::pair<sender<U>, receiver<U>> make_channel(std::size_t capacity);
    explicit sender(std::shared_ptr<detail::channel_state<T>> s) noexcept : state_(std::move(s)) { ++state_->senders; }
    void release() noexcept {
        if (state_) {
            if (--state_->senders == 0) {
                state_->receiver_waiters.notify_all();
            }
            state_.reset();
        }
    }
    std::shared_ptr<detail::channel_state<T>> state_;
};

template <class T>
class receiver {
public:
    receiver(receiver&& o) noexcept = default;
    receiver& operator=(receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;
    ~receiver() { release(); }

    // The next item, or nullopt at the end of the stream. Throws operation_aborted when the task
    // is aborted; nothing is consumed then.
    task<std::optional<T>> receive() {
        std::shared_ptr<detail::channel_state<T>> s = state_;
        for (;;) {
            if (std::optional<T> v = s->take()) {
                co_return v;
            }
            if (s->senders == 0) {
                co_return std::nullopt;
            }
            detail::waiter w(co_await net::this_coro::executor);
            detail::wait_link link(&w);
            s->receiver_waiters.add(link);
            co_await w.wait();
            co_await detail::throw_if_cancelled();
        }
    }

    std::optional<T> try_receive() { return state_->take(); }
    bool ended() const noexcept { return state_->ended(); }
    std::size_t size() const noexcept { return state_->buffer.size() + state_->blocked.size(); }

    // Select source: an item can be taken now, or the stream has ended.
    bool ready() const noexcept { return state_->has_item() || state_->senders == 0; }
    void add_waiter(detail::wait_link& l) const { state_->receiver_waiters.add(l); }

private:
    template <class U>
    friend std::pair<sender<U>, receiver<U>> make_channel(std::size_t capacity);
    explicit receiver(std::shared_ptr<detail::channel_state<T>> s) noexcept : state_(std::move(s)) {}
    void release() noexcept {
        if (state_) {
            state_->drop_receiver();
            state_.reset();
        }
    }
    std::shared_ptr<detail::channel_state<T>> state_;
};

// capacity counts items; 0 makes every send wait until the receiver takes its item.
template <class T>
std::pair<sender<T>, receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::channel_state<T>>(capacity);
    return {sender<T>(s), receiver<T>(s)};
}

}  // namespace vantrel::async
