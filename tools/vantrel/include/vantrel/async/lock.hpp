#pragma once

// FIFO async mutex, and a value behind one.
//
// lock() takes the mutex at once when it is free and nobody queues; otherwise it queues. unlock
// (destroying the guard) hands the mutex straight to the front of the queue, so nobody can
// overtake a queued waiter.
//
// Cancellation: a waiter aborted while queued leaves the queue and throws operation_aborted; one
// aborted at the moment it was granted the mutex releases it at once (to the next in line) and
// throws too. A mutex must outlive its guards and its queued waiters. Not re-entrant.
// Thread-safety: none; runtime thread only.

#include <vantrel/async/detail/wait.hpp>

#include <optional>
#include <utility>

namespace vantrel::async {

class async_mutex;

class mutex_guard {
public:
    mutex_guard() = default;  // holds nothing
    mutex_guard(mutex_guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    mutex_guard& operator=(mutex_guard&& o) noexcept {
        if (this != &o) {
            unlock();
            mutex_ = std::exchange(o.mutex_, nullptr);
        }
        return *this;
    }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;
    ~mutex_guard() { unlock(); }

    inline void unlock() noexcept;  // releases early; the destructor then does nothing

private:
    friend class async_mutex;
    explicit mutex_guard(async_mutex* m) noexcept : mutex_(m) {}
    async_mutex* mutex_ = nullptr;
};

class async_mutex {
public:
    using guard = mutex_guard;

    async_mutex() = default;
    async_mutex(const async_mutex&) = delete;
    async_mutex& operator=(const async_mutex&) = delete;

    task<guard> lock();
    std::optional<guard> try_lock();
    bool is_locked() const noexcept { return locked_; }
    std::size_t waiting() const noexcept { return queue_.size(); }

private:
    friend class mutex_guard;
    struct queued : detail::list_node {
        explicit queued(detail::waiter* w) noexcept : target(w) {}
        detail::waiter* target;
        bool granted = false;
    };
    void unlock() noexcept;

    bool locked_ = false;
    detail::node_list<queued> queue_;
};

inline void mutex_guard::unlock() noexcept {
    if (mutex_ != nullptr) {
        std::exchange(mutex_, nullptr)->unlock();
    }
}

template <class T>
class locked_guard {
public:
    locked_guard(mutex_guard g, T* value) noexcept : guard_(std::move(g)), value_(value) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

private:
    mutex_guard guard_;
    T* value_;
};

template <class T>
class locked {
public:
    explicit locked(T initial = T{}) : value_(std::move(initial)) {}
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;

    task<locked_guard<T>> lock() {
        mutex_guard g = co_await mutex_.lock();
        co_return locked_guard<T>(std::move(g), &value_);
    }

    // A copy of the value, and replacing it with T{args...} (store() for a fresh one): each waits
    // for the mutex like lock() and holds it only for the copy or the assignment. Aborted while
    // queued, neither touches the value.
    //
    // The new value is built here from its parts rather than handed over built: g++ 12 mishandles
    // an aggregate temporary written inside a co_await expression, and members that point into
    // themselves (short strings, hash tables) end up pointing into a freed coroutine frame. So
    // store(a, b) or store(), never store(Record{a, b}).
    task<T> load() {
        locked_guard<T> g = co_await lock();
        co_return *g;
    }
    template <class... A>
    task<void> store(A&&... args) {
        locked_guard<T> g = co_await lock();
        *g = T{std::forward<A>(args)...};
    }

private:
    async_mutex mutex_;
    T value_;
};

}  // namespace vantrel::async
