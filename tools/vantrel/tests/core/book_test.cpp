/*
 * Tests OrderBook::apply_update, which keeps rows keyed by position separately for bids and asks.
 * Insert and update store or replace the row at a position, while delete and any size-0 update
 * remove it. Every call adds one to update_count, whether or not a row changed. best_bid is the
 * highest stored bid price and best_ask the lowest ask price. The update helper fills a
 * DepthUpdate with the exchange defaulting to "X".
 */
#include "vantrel/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantrel {
namespace {

using enum DepthOperation;
using enum BookSide;

// Reorders the arguments into DepthUpdate's field order: position, operation, side, price, size,
// exchange.
DepthUpdate update(DepthOperation operation, BookSide side, std::int32_t position, double price, std::int64_t size,
                   std::string exchange = "X") {
    return DepthUpdate{position, operation, side, price, size, std::move(exchange)};
}

TEST(OrderBook, NewBookIsEmpty) {
    const OrderBook book;
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 0u);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
}

TEST(OrderBook, InsertAndUpdateStoreOrReplaceOneRow) {
    OrderBook book;
    book.apply_update(update(Insert, Bid, 1, 10.0, 100, "NSDQ"));
    book.apply_update(update(Insert, Bid, 2, 10.1, 200, "ARCA"));
    book.apply_update(update(Insert, Bid, 1, 9.9, 50, "EDGX"));  // taken position: replaced
    book.apply_update(update(Update, Bid, 7, 9.8, 70, "BATS"));  // free position: created
    // An empty exchange is stored as given.
    book.apply_update(update(Update, Bid, 2, 10.2, 300, ""));

    const BookSideRows expected = {
        {1, BookRow{"EDGX", 9.9, 50}},
        {2, BookRow{"", 10.2, 300}},
        {7, BookRow{"BATS", 9.8, 70}},
    };
    EXPECT_EQ(book.bids, expected);
    EXPECT_TRUE(book.asks.empty());
    // Five calls give five counts, whether a row was added or replaced.
    EXPECT_EQ(book.update_count, 5u);
}

TEST(OrderBook, RemovalsAndTheirCounting) {
    // Each step is applied to a book holding bid rows at 1 and 2 and an ask row at 1.
    const struct {
        const char* name;
        DepthUpdate step;
        std::vector<std::int32_t> bid_positions_left;
        std::vector<std::int32_t> ask_positions_left;
    } cases[] = {
        {"delete removes", update(Delete, Bid, 1, 0.0, 0), {2}, {1}},
        {"delete with a size removes", update(Delete, Bid, 1, 10.0, 500), {2}, {1}},
        {"delete of a free position", update(Delete, Bid, 9, 0.0, 0), {1, 2}, {1}},
        {"insert with size 0 removes", update(Insert, Bid, 2, 10.0, 0), {1}, {1}},
        {"update with size 0 removes", update(Update, Ask, 1, 10.0, 0), {1, 2}, {}},
        {"size 0 at a free position", update(Update, Ask, 5, 10.0, 0), {1, 2}, {1}},
        {"same position on the other side", update(Delete, Ask, 1, 0.0, 0), {1, 2}, {}},
        {"negative size is stored", update(Update, Bid, 3, 10.0, -5), {1, 2, 3}, {1}},
    };
    // Each case starts from three inserts, so the count is always 4, even when the step removes
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderBook book;
        book.apply_update(update(Insert, Bid, 1, 10.0, 100));
        book.apply_update(update(Insert, Bid, 2, 10.1, 100));
        book.apply_update(update(Insert, Ask, 1, 10.2, 100));
        book.apply_update(c.step);

        std::vector<std::int32_t> bids, asks;
        for (const auto& [position, row] : book.bids) bids.push_back(position);
        for (const auto& [position, row] : book.asks) asks.push_back(position);
        std::sort(bids.begin(), bids.end());
        std::sort(asks.begin(), asks.end());
        EXPECT_EQ(bids, c.bid_positions_left);
        EXPECT_EQ(asks, c.ask_positions_left);
        EXPECT_EQ(book.update_count, 4u);
        // No stored row has size 0, because size 0 removes a row instead of storing it.
        for (const auto& side : {book.bids, book.asks}) {
            for (const auto& [position, row] : side) EXPECT_NE(row.size, 0);
        }
    }
    OrderBook book;
    // A negative size at a free position is stored, unlike a size of 0.
    book.apply_update(update(Update, Bid, 3, 10.0, -5));
    EXPECT_EQ(book.bids.at(3).size, -5);
}

TEST(OrderBook, BestPricesScanEveryRow) {
    OrderBook book;
    book.apply_update(update(Insert, Bid, 0, 10.0, 1));
    book.apply_update(update(Insert, Bid, 1, 10.5, 1));
    book.apply_update(update(Insert, Ask, 0, 11.0, 1));
    book.apply_update(update(Insert, Ask, 1, 10.6, 1));
    EXPECT_EQ(book.best_bid(), 10.5);
    EXPECT_EQ(book.best_ask(), 10.6);

    book.apply_update(update(Delete, Bid, 1, 0.0, 0));
    book.apply_update(update(Insert, Ask, 9, 0.0, -3));  // a stored row with price 0.0 counts
    EXPECT_EQ(book.best_bid(), 10.0);
    // The 0.0 ask is below 10.6, so it becomes the best ask.
    EXPECT_EQ(book.best_ask(), 0.0);
    EXPECT_EQ(book.update_count, 6u);
}

TEST(OrderBook, EveryUpdateCountsOnce) {
    OrderBook book;
    for (int i = 0; i < 10; ++i) {
        // The cast cycles through operation values 0 to 2. i % 5 gives size 0 at i = 0 and i = 5,
        // and those calls still count.
        const auto operation = static_cast<DepthOperation>(i % 3);
        book.apply_update(update(operation, i % 2 ? Ask : Bid, i % 4, 1.0 + i, i % 5));
    }
    EXPECT_EQ(book.update_count, 10u);
}

}  // namespace
}  // namespace vantrel
