#pragma once

// The async runtime: one io_context run by one thread. Every primitive in vantrel::async lives on
// that thread; other threads reach it only by posting (net::post(rt.get_executor(), ...)) or
// through spawn(), which is safe from any thread.
//
// Thread-safety: get_executor() and in_runtime_thread() may be called from any thread; start(),
// stop() and the destructor from the thread that owns the runtime (never from the runtime thread).

#include <vantrel/async/detail/wait.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vantrel::async {

class runtime {
public:
    runtime();
    ~runtime();  // stops and joins; tasks still suspended are destroyed with the io_context
    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;

    executor get_executor();
    void start();  // starts the thread; idempotent
    void stop();   // stops the io_context and joins the thread; start() may run it again
    bool in_runtime_thread() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

namespace detail {

template <class T>
task<void> store_result(task<T> t, std::optional<T>* out) {
    out->emplace(co_await std::move(t));
}

inline task<void> store_result(task<void> t, std::optional<bool>* out) {
    co_await std::move(t);
    out->emplace(true);
}

}  // namespace detail

// Runs `t` on `io` from the calling thread until it ends, and returns its result or rethrows its
// exception. Other work queued on `io` runs meanwhile and may stay queued afterwards. For tests and
// tools; the calling thread must not be running `io` already.
template <class T>
T run_until_complete(net::io_context& io, task<T> t) {
    using slot_type = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<slot_type> result;
    std::exception_ptr error;
    bool done = false;
    net::co_spawn(io, detail::store_result(std::move(t), &result), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.restart();
    while (!done) {
        if (io.run_one() == 0) {
            throw std::logic_error("run_until_complete: the io_context ran out of work");
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace vantrel::async
