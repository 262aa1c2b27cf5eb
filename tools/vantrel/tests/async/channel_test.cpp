/*
 * Tests the bounded channel by spawning producer and consumer tasks on an io_context and running
 * them with settle until each one blocks. Each test then checks what it can see: the per-item send
 * results in send_log, the receiver's size, ready and ended flags, and the values received. The
 * order of the spawn and settle calls decides which sender blocks first, and the expected item
 * orders depend on it. Ends are dropped in inner scopes so that the stream ends, or the receiver
 * vanishes, at a chosen moment.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace async_test {
namespace {

// Sorts each sent item by what its send() gave back: an empty optional counts as delivered, and a
// returned value means the item came back unsent.
struct send_log {
    std::vector<int> delivered;  // items whose send() returned "delivered"
    std::vector<int> returned;   // items handed back because the receiver is gone
};

// Sends the items one at a time and awaits each send, so a blocked send suspends the whole loop
// and at most one item per producer waits at a time.
va::task<void> produce(va::sender<int> tx, std::vector<int> items, send_log* log) {
    for (int item : items) {
        std::optional<int> back = co_await tx.send(item);
        if (back) {
            log->returned.push_back(*back);
        } else {
            log->delivered.push_back(item);
        }
    }
}

// Loops until receive() yields an empty optional, the end of the stream, so saw_end proves the
// stream actually ended and did not just go quiet.
va::task<void> consume_all(va::receiver<int> rx, std::vector<int>* out, bool* saw_end) {
    while (std::optional<int> v = co_await rx.receive()) {
        out->push_back(*v);
    }
    *saw_end = true;
}

TEST(Channel, FullChannelMakesSendsWaitAndKeepsTheirOrder) {
    net::io_context io;
    // Capacity 2. The first producer buffers 1 and 2 and blocks on 3; the second is spawned after
    // that settle, so its 10 blocks behind 3.
    auto [tx, rx] = va::make_channel<int>(2);
    send_log first;
    send_log second;
    va::spawn(io.get_executor(), produce(tx, {1, 2, 3, 4}, &first));
    settle(io);
    va::spawn(io.get_executor(), produce(tx, {10, 11}, &second));
    settle(io);

    // Two buffered, and one blocked send per producer.
    EXPECT_EQ(first.delivered, (std::vector<int>{1, 2}));
    EXPECT_TRUE(second.delivered.empty());
    // The test expects size() to count the blocked sends' items as well: 2 buffered plus 3 and 10
    // gives 4.
    EXPECT_EQ(rx.size(), 4u);

    std::vector<int> received;
    // Each try_receive frees one place, and settle lets the woken sender finish and queue its next
    // send. Taking 1 admits 3, and the first producer then blocks on 4 behind 10. Taking 2 admits
    // 10, and 11 queues behind 4. This gives 1, 2, 3, 10, 4, 11.
    while (std::optional<int> v = rx.try_receive()) {
        received.push_back(*v);
        settle(io);
    }
    // Blocked senders are served in the order they blocked.
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 10, 4, 11}));
    EXPECT_EQ(first.delivered, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(second.delivered, (std::vector<int>{10, 11}));
    EXPECT_TRUE(first.returned.empty());
}

TEST(Channel, EndOfStreamComesOnlyAfterEveryBufferedItem) {
    net::io_context io;
    std::vector<int> received;
    bool saw_end = false;
    {
        auto [tx, rx] = va::make_channel<int>(3);
        // A second sender, so that tx can be dropped on its own while the producer still holds the
        // copy that is moved into it.
        va::sender<int> copy = tx;
        send_log log;
        // Five items into room for three: the producer is still blocked when the last copy goes.
        va::spawn(io.get_executor(), produce(std::move(copy), {1, 2, 3, 4, 5}, &log));
        settle(io);
        { va::sender<int> dropped = std::move(tx); }
        // Not ended while items are still buffered or a sender remains.
        EXPECT_FALSE(rx.ended());
        va::spawn(io.get_executor(), consume_all(std::move(rx), &received, &saw_end));
        settle(io);
        // The consumer drained the buffer and unblocked 4 and 5. The producer then returned and
        // destroyed the last sender, so the end comes only after all five items.
        EXPECT_EQ(log.delivered, (std::vector<int>{1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(saw_end);
}

TEST(Channel, EndedOnlyWhenDrained) {
    auto [tx, rx] = va::make_channel<std::string>(4);
    net::io_context io;
    // The buffer has room, so the send completes at once and returns no item.
    EXPECT_EQ(va::run_until_complete(io, tx.send("a")), std::nullopt);
    { va::sender<std::string> gone = std::move(tx); }
    // Ready because an item is buffered, even though no sender remains.
    EXPECT_TRUE(rx.ready());
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(rx.try_receive(), "a");
    // Once drained with no sender left, the receiver is ended, and an ended receiver still counts
    // as ready.
    EXPECT_TRUE(rx.ended());
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(va::run_until_complete(io, rx.receive()), std::nullopt);
}

TEST(Channel, ReceiverGoneFailsBlockedAndLaterSendsWithTheirItems) {
    net::io_context io;
    // Capacity 1: item 1 is buffered, the send of 2 blocks, and 3 is never reached.
    auto [tx, rx] = va::make_channel<int>(1);
    send_log log;
    va::spawn(io.get_executor(), produce(tx, {1, 2, 3}, &log));
    settle(io);
    EXPECT_EQ(log.delivered, (std::vector<int>{1}));
    EXPECT_TRUE(tx.receiver_alive());

    { va::receiver<int> gone = std::move(rx); }
    settle(io);
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_EQ(log.delivered, (std::vector<int>{1}));
    EXPECT_EQ(log.returned, (std::vector<int>{2, 3}));
    // Any later send returns its own item immediately.
    EXPECT_EQ(va::run_until_complete(io, tx.send(4)), std::optional<int>(4));
}

// select yields the index of the first ready source: 0 if the receiver goes, 1 if the deadline
// passes.
va::task<void> wait_for_gone(va::receiver_gone_source<int> gone, va::deadline limit, std::size_t* chosen) {
    *chosen = co_await va::select(gone, limit);
}

// A producer waiting for something else learns of the receiver's end at once; the source itself
// is no sender, so the stream still ends when the last sender goes.
TEST(Channel, ReceiverGoneWakesASelectAndKeepsNothingOpen) {
    net::io_context io;
    auto [tx, rx] = va::make_channel<int>(1);
    // 99 is a sentinel meaning select has not returned yet.
    std::size_t chosen = 99;
    va::spawn(io.get_executor(), wait_for_gone(tx.receiver_gone(), va::deadline(std::chrono::hours(1)), &chosen));
    settle(io);
    EXPECT_EQ(chosen, 99u);
    EXPECT_FALSE(tx.receiver_gone().ready());

    {
        // The gone source is held while the last sender is dropped; the stream still ends, so the
        // source does not act as a sender.
        va::receiver_gone_source<int> held = tx.receiver_gone();
        { va::sender<int> last = std::move(tx); }
        EXPECT_TRUE(rx.ended());
        (void)held;
    }
    { va::receiver<int> gone = std::move(rx); }
    settle(io);
    EXPECT_EQ(chosen, 0u);
}

TEST(Channel, ZeroCapacityHandsItemsOverDirectly) {
    net::io_context io;
    // Capacity 0: there is no buffer, so a send stays blocked until a receive takes its item.
    auto [tx, rx] = va::make_channel<int>(0);
    send_log log;
    va::spawn(io.get_executor(), produce(tx, {7, 8}, &log));
    settle(io);
    EXPECT_TRUE(log.delivered.empty());
    // The blocked send's offered item is enough to make the receiver ready.
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_receive(), 7);
    // The taken item completes the first send; settle lets the producer log 7 and block on 8,
    // which receive() then takes.
    settle(io);
    EXPECT_EQ(log.delivered, (std::vector<int>{7}));
    EXPECT_EQ(va::run_until_complete(io, rx.receive()), 8);
}

// Takes the receiver by pointer, so the test can still read from it after this task is aborted.
va::task<void> receive_into(va::receiver<int>* rx, std::optional<int>* out) {
    *out = co_await rx->receive();
}

// The abort follows the send in the same run of the io_context, so the receiver is woken but has
// not resumed when it is cancelled.
va::task<void> send_then_abort(va::sender<int> tx, int item, va::task_handle* receiving) {
    co_await tx.send(item);
    receiving->abort();
}

TEST(Channel, AbortedReceiveConsumesNothingEvenWhenAnItemArrivesAtTheSameMoment) {
    net::io_context io;
    auto [tx, rx] = va::make_channel<int>(4);
    std::optional<int> got;
    va::task_handle h = va::spawn(io.get_executor(), receive_into(&rx, &got));
    settle(io);
    EXPECT_FALSE(h.done());

    // The item wakes the receive, and the abort lands before the receive resumes.
    va::spawn(io.get_executor(), send_then_abort(tx, 42, &h));
    settle(io);
    // The join reports the receive as cancelled, and got stays empty.
    EXPECT_EQ(va::run_until_complete(io, h.join()), va::task_outcome::cancelled);
    EXPECT_FALSE(got);
    // The item that woke the aborted receive is still in the channel, not lost.
    EXPECT_EQ(rx.try_receive(), 42);
}

va::task<void> select_then_count(va::watch_receiver stop, va::receiver<int>* rx, std::size_t* chosen) {
    *chosen = co_await va::select(stop, *rx);
}

TEST(Channel, AbandoningAReceiveThroughSelectLosesNothing) {
    net::io_context io;
    auto [tx, rx] = va::make_channel<int>(4);
    auto [stop_tx, stop_rx] = va::make_watch(false);
    std::size_t chosen = 99;
    va::spawn(io.get_executor(), select_then_count(stop_rx, &rx, &chosen));
    settle(io);
    // The stop and an item arrive together; the stop is listed first and wins.
    stop_tx.set(true);
    EXPECT_EQ(va::run_until_complete(io, tx.send(5)), std::nullopt);
    settle(io);
    EXPECT_EQ(chosen, 0u);
    // select only reports readiness; the item stays buffered for a later receive.
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_receive(), 5);
}

va::task<void> pump(va::sender<int> tx, int count) {
    for (int i = 0; i < count; ++i) {
        co_await tx.send(i);
    }
}

// After each awaited receive, it empties whatever is already buffered with try_receive, without
// suspending.
va::task<void> drain(va::receiver<int> rx, long* sum, int* count) {
    while (std::optional<int> v = co_await rx.receive()) {
        *sum += *v;
        ++*count;
        while (std::optional<int> more = rx.try_receive()) {
            *sum += *more;
            ++*count;
        }
    }
}

TEST(Channel, ManyItemsThroughASmallChannelArriveComplete) {
    net::io_context io;
    long sum = 0;
    int count = 0;
    {
        // tx is copied into the first pump and moved into the second, and rx is moved into drain.
        // When the scope closes, the tasks hold the only ends, and the stream ends once both pumps
        // finish.
        auto [tx, rx] = va::make_channel<int>(16);
        va::spawn(io.get_executor(), pump(tx, 5000));
        va::spawn(io.get_executor(), pump(std::move(tx), 5000));
        va::spawn(io.get_executor(), drain(std::move(rx), &sum, &count));
    }
    // run() returns when no work is left, which is after drain has seen the end of the stream.
    io.run();
    EXPECT_EQ(count, 10000);
    // Each pump sends 0..4999, whose sum is 4999*5000/2 = 12,497,500, so the total is 24,995,000.
    EXPECT_EQ(sum, 2L * (4999L * 5000L / 2));
}

}  // namespace
}  // namespace async_test
