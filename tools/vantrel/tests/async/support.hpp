#pragma once

#include <vantrel/async/channel.hpp>
#include <vantrel/async/lock.hpp>
#include <vantrel/async/runtime.hpp>
#include <vantrel/async/select.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/time.hpp>
#include <vantrel/async/watch.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

namespace async_test {

namespace va = vantrel::async;
namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs every handler that is ready now, and those they make ready, without waiting for timers.
inline void settle(net::io_context& io) {
    io.restart();
    while (io.poll() != 0) {}
}

// Lets the other ready tasks run before this one goes on.
inline va::task<void> yield() {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

// Sets a flag when destroyed: shows that a task released what it owned.
struct probe {
    explicit probe(bool* f) : flag(f) {}
    probe(const probe&) = delete;
    ~probe() { *flag = true; }
    bool* flag;
};

}  // namespace async_test
