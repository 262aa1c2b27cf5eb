/*
 * Tests the watch channel from va::make_watch, which pairs a sender with a receiver sharing one
 * bool value. Each receiver copy keeps its own seen marker: every set counts as a change even when
 * the value is unchanged, and wait_changed or mark_seen clears the marker for that copy only.
 * Destroying the sender closes the channel and wakes any waiter. Once a pending change is
 * consumed, wait_changed yields false. The coroutines run through va::spawn and are driven by
 * settle or run_until_complete on a local io_context.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace async_test {
namespace {

TEST(Watch, EverySetIsAChangeSeenOncePerReceiver) {
    net::io_context io;
    auto [tx, rx] = va::make_watch(false);
    va::watch_receiver other = rx;
    EXPECT_FALSE(rx.changed());
    EXPECT_FALSE(rx.ready());

    tx.set(false);  // same value, still a change
    EXPECT_TRUE(rx.changed());
    EXPECT_TRUE(va::run_until_complete(io, rx.wait_changed()));
    EXPECT_FALSE(rx.changed());
    EXPECT_TRUE(other.changed());  // each copy tracks its own

    tx.set(true);
    tx.set(true);
    EXPECT_TRUE(rx.value());
    EXPECT_TRUE(rx.mark_seen());
    EXPECT_FALSE(rx.changed());
    EXPECT_TRUE(other.changed());

    // A receiver subscribed after the sets starts with the current value already seen, so it
    // reports no change but reads true.
    va::watch_receiver late = tx.subscribe();
    EXPECT_FALSE(late.changed());
    EXPECT_TRUE(late.value());
}

// Records the bool from wait_changed: true when a change arrived, false when the channel closed
// with nothing new. The receiver is taken by value, so each task holds its own copy and its own
// seen marker.
va::task<void> wait_into(va::watch_receiver rx, std::vector<bool>* answers) {
    answers->push_back(co_await rx.wait_changed());
}

TEST(Watch, SetWakesEveryWaitingReceiver) {
    net::io_context io;
    auto [tx, rx] = va::make_watch(false);
    std::vector<bool> answers;
    for (int i = 0; i < 3; ++i) {
        va::spawn(io.get_executor(), wait_into(rx, &answers));
    }
    // Runs the three spawned waiters until they block, so all are suspended before the set and
    // none has recorded anything.
    settle(io);
    EXPECT_TRUE(answers.empty());
    tx.set(true);
    settle(io);
    EXPECT_EQ(answers, std::vector<bool>(3, true));
}

TEST(Watch, ClosingWakesAWaiterWhichThenSeesNoChange) {
    net::io_context io;
    std::vector<bool> answers;
    std::optional<va::watch_receiver> rx;
    {
        auto [tx, r] = va::make_watch(false);
        rx = r;
        va::spawn(io.get_executor(), wait_into(r, &answers));
        settle(io);
        EXPECT_TRUE(answers.empty());
    }
    // Leaving the inner scope destroyed tx, which closed the channel; the suspended waiter wakes
    // and records false because nothing was set.
    settle(io);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(rx->closed());
    EXPECT_TRUE(rx->ready());
    EXPECT_FALSE(rx->value());
    // After the close a further wait completes at once with false instead of blocking.
    EXPECT_FALSE(va::run_until_complete(io, rx->wait_changed()));
}

TEST(Watch, AChangeMadeBeforeTheCloseIsStillSeen) {
    net::io_context io;
    std::optional<va::watch_receiver> rx;
    {
        auto [tx, r] = va::make_watch(false);
        rx = r;
        tx.set(true);
    }
    // The set made before the close is still unseen by rx, so the first wait yields true; only the
    // second one reports the close.
    EXPECT_TRUE(va::run_until_complete(io, rx->wait_changed()));
    EXPECT_TRUE(rx->value());
    EXPECT_FALSE(va::run_until_complete(io, rx->wait_changed()));
}

TEST(Watch, AStopIsRequestedBySettingOrClosing) {
    const struct {
        const char* name;
        bool set;
        bool value;
        bool close;
        bool stop;
    } cases[] = {
        {"set true", true, true, false, true},
        {"set false", true, false, false, false},
        {"closed, never set", false, false, true, true},
        {"set false, then closed", true, false, true, true},
    };
    // Per the table, stop_requested is true after a set of true or after a close, and false after
    // a set of false alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<va::watch_sender> tx;
        auto [sender, rx] = va::make_watch(false);
        // The sender lives in an optional so that reset() can destroy it mid-case, which closes
        // the channel.
        tx.emplace(std::move(sender));
        if (c.set) tx->set(c.value);
        if (c.close) tx.reset();
        // stop_requested also marks the pending change seen, which the next check relies on.
        EXPECT_EQ(rx.stop_requested(), c.stop);
        EXPECT_FALSE(rx.changed());  // the change is seen
    }
}

}  // namespace
}  // namespace async_test
