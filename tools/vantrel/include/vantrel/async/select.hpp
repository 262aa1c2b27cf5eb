#pragma once

// Waits until one of several sources is ready and answers its index. Nothing is consumed: the
// caller then takes what the chosen source offers (try_receive(), mark_seen(), consume(), ...), so
// abandoning the other sources loses nothing.
//
// select() checks the sources in argument order, so the first ready one wins; select_random()
// starts each check at a randomly chosen source. When none is ready, one waiter is registered with
// every source (and times out at the earliest due time of the time sources), then all are checked
// again.
//
// A source has `bool ready() const` and either `void add_waiter(detail::wait_link&) const` (it
// wakes the link's waiter whenever it may have become ready) or `steady_clock::time_point due()
// const` (it becomes ready at that time). receiver<T>, watch_receiver, task_handle, interval and
// deadline are sources.
//
// Cancellation: an aborted select throws operation_aborted; its registrations are removed on
// every exit path. A source that stays ready (a closed watch, an ended channel) makes every
// select return at once, so the caller must stop selecting on it.
// Thread-safety: none; runtime thread only.

#include <vantrel/async/detail/wait.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <type_traits>

namespace vantrel::async {

namespace detail {

template <class S>
concept notifying_source = requires(const S& s, wait_link& l) {
    s.add_waiter(l);
};

template <class S>
concept timed_source = requires(const S& s) {
    { s.due() } -> std::convertible_to<std::chrono::steady_clock::time_point>;
};

template <class S>
concept select_source = requires(const S& s) {
    { s.ready() } -> std::convertible_to<bool>;
}
&&(notifying_source<S> || timed_source<S>);

// Uniform in [0, n); per-thread generator.
std::size_t random_index(std::size_t n);

template <class S>
void register_source(const S& s, wait_link& l, std::chrono::steady_clock::time_point& earliest) {
    if constexpr (notifying_source<S>) {
        s.add_waiter(l);
    }
    if constexpr (timed_source<S>) {
        const std::chrono::steady_clock::time_point d = s.due();
        if (d < earliest) {
            earliest = d;
        }
    }
}

template <select_source... S>
task<std::size_t> select_from(bool random_start, const S&... sources) {
    constexpr std::size_t n = sizeof...(S);
    static_assert(n > 0, "select needs at least one source");
    for (;;) {
        const std::array<bool, n> ready{static_cast<bool>(sources.ready())...};
        const std::size_t start = random_start ? random_index(n) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t index = (start + i) % n;
            if (ready[index]) {
                co_return index;
            }
        }
        waiter w(co_await net::this_coro::executor);
        std::array<wait_link, n> links;
        auto earliest = std::chrono::steady_clock::time_point::max();
        std::size_t k = 0;
        ((links[k].target = &w, register_source(sources, links[k], earliest), ++k), ...);
        w.expires_at(earliest);
        co_await w.wait();
        co_await throw_if_cancelled();
    }
}

}  // namespace detail

// The index of the first ready source, in argument order. The sources are held by reference until
// the select ends (a temporary such as a deadline lives until the end of the co_await).
template <class... S>
requires(detail::select_source<std::remove_cvref_t<S>>&&...) task<std::size_t> select(S&&... sources) {
    return detail::select_from<std::remove_cvref_t<S>...>(false, sources...);
}

// The index of a ready source, checking from a random start each time.
template <class... S>
requires(detail::select_source<std::remove_cvref_t<S>>&&...) task<std::size_t> select_random(S&&... sources) {
    return detail::select_from<std::remove_cvref_t<S>...>(true, sources...);
}

}  // namespace vantrel::async
