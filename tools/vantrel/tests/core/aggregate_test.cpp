/*
 * Tests price_key and aggregate_side. aggregate_side groups one side's rows into levels keyed by
 * price_key, sums their sizes with saturation, and keeps every row as an exchange/size pair
 * ordered largest first, with ties in visiting order. It then sorts the levels best first and cuts
 * them to a depth. reference_aggregate restates those rules plainly, and the randomised and
 * small-side tests require exact agreement with it.
 */
#include "vantrel/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace vantrel {
namespace {

using pairs = std::vector<std::pair<std::string, std::int64_t>>;

// Gives the rows positions 0, 1, 2, ... in list order.
BookSideRows side_of(std::initializer_list<BookRow> rows) {
    BookSideRows side;
    std::int32_t position = 0;
    for (const auto& row : rows) side.emplace(position++, row);
    return side;
}

// The straightforward reading of the rules: group every row in visiting order, sort every level,
// then cut. aggregate_side must agree with it exactly.
std::vector<AggregatedLevel> reference_aggregate(const BookSideRows& side, std::uint64_t depth, bool descending) {
    // The map only groups rows by key; the final order comes from the later sort on price.
    std::map<std::int64_t, AggregatedLevel> by_key;
    for (const auto& [position, row] : side) {
        // The first row visited at a key fixes the level's price; later rows at that key only add
        // their size and a pair.
        auto [it, added] = by_key.try_emplace(price_key(row.price));
        if (added) it->second.price = row.price;
        it->second.total_size += row.size;
        it->second.exchanges.emplace_back(row.exchange, row.size);
    }
    std::vector<AggregatedLevel> levels;
    for (auto& [key, level] : by_key) {
        // stable_sort keeps visiting order among pairs of equal size, which aggregate_side must
        // reproduce.
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        levels.push_back(std::move(level));
    }
    // Levels are compared by their stored price, not their key. Descending is the order the tests
    // use for bids.
    std::sort(levels.begin(), levels.end(), [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
        return descending ? a.price > b.price : a.price < b.price;
    });
    // A depth at or above the level count leaves the list whole, and a depth of 0 empties it.
    if (levels.size() > depth) levels.resize(depth);
    return levels;
}

// A key is the price times 10000, rounded half away from zero. NaN and both zeros give 0, and
// anything beyond the int64 range saturates to max or min.
TEST(PriceKey, RoundsHalvesAwayFromZeroAndSaturates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        double price;
        std::int64_t key;
    } cases[] = {
        {10.5, 105000},
        {2.00005, 20001},  // 20000.5 exactly
        {2.0001, 20001},
        {2.00004, 20000},
        {12.34565, 123456},  // the product is just below 123456.5
        {-2.00005, -20001},
        {-0.00005, -1},
        {0.00004, 0},
        {0.0, 0},
        {-0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {1e300, max},
        {-1e300, min},
        {922337203685477.5807, max},   // 2^63 / 10000: the product rounds to 2^63
        {-922337203685477.5808, min},  // the product rounds to -2^63
    };
    // For example, 10.5 gives exactly 105000, and 2.0001 gives 20001, the same key as 2.00005.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(price_key(c.price), c.key);
    }
}

TEST(AggregateSide, GroupsByPriceAndOrdersBestFirst) {
    // For bids, 10.5 totals 100 + 300 = 400 with Y's 300 first. The asks reverse the level order
    // but keep the pair order inside each level.
    const auto side = side_of({{"X", 10.5, 100}, {"Y", 10.5, 300}, {"Z", 10.4, 50}});

    const std::vector<AggregatedLevel> bids = {
        {10.5, 400, pairs{{"Y", 300}, {"X", 100}}},
        {10.4, 50, pairs{{"Z", 50}}},
    };
    EXPECT_EQ(aggregate_side(side, 10, true), bids);

    const std::vector<AggregatedLevel> asks = {bids[1], bids[0]};
    EXPECT_EQ(aggregate_side(side, 10, false), asks);
}

TEST(AggregateSide, DepthCutsTheList) {
    const auto side = side_of({{"A", 1.0, 1}, {"B", 2.0, 2}, {"C", 3.0, 3}});
    // An empty side and a depth of 0 both give no levels.
    EXPECT_TRUE(aggregate_side({}, 50, true).empty());
    EXPECT_TRUE(aggregate_side(side, 0, true).empty());
    EXPECT_TRUE(aggregate_side(side, 0, false).empty());

    const auto one_bid = aggregate_side(side, 1, true);
    ASSERT_EQ(one_bid.size(), 1u);
    EXPECT_EQ(one_bid[0].price, 3.0);
    const auto two_asks = aggregate_side(side, 2, false);
    ASSERT_EQ(two_asks.size(), 2u);
    EXPECT_EQ(two_asks[0].price, 1.0);
    EXPECT_EQ(two_asks[1].price, 2.0);
    // The largest depth keeps all three levels.
    EXPECT_EQ(aggregate_side(side, std::numeric_limits<std::uint64_t>::max(), true).size(), 3u);
}

TEST(AggregateSide, KeepsEveryRowAsItsOwnPair) {
    // Same exchange twice, negative sizes, a zero total, and prices that differ below the key's
    // resolution.
    const auto side = side_of({{"X", 5.0, 100},
                               {"X", 5.0, 100},
                               {"Y", 4.0, -30},
                               {"Z", 4.0, 30},
                               {"W", 2.00005, 7},
                               {"V", 2.0001, 8},
                               {"U", 2.00004, 9}});
    // At 5.0 both X rows stay as separate pairs. At 4.0 the total is -30 + 30 = 0, yet the level
    // is kept, with Z's 30 ahead of Y's -30.
    const auto levels = aggregate_side(side, 10, true);
    ASSERT_EQ(levels.size(), 4u);

    EXPECT_EQ(levels[0], (AggregatedLevel{5.0, 200, pairs{{"X", 100}, {"X", 100}}}));
    EXPECT_EQ(levels[1], (AggregatedLevel{4.0, 0, pairs{{"Z", 30}, {"Y", -30}}}));

    // 2.00005 and 2.0001 share one level priced by whichever row was visited first.
    double first_visited = 0.0;
    // 2.00005 and 2.0001 both key to 20001 while 2.00004 keys to 20000, so W and V merge and U
    // stands alone. The merged price is found by walking the side in its visiting order.
    for (const auto& [position, row] : side) {
        if (row.exchange == "W" || row.exchange == "V") {
            first_visited = row.price;
            break;
        }
    }
    EXPECT_EQ(levels[2], (AggregatedLevel{first_visited, 15, pairs{{"V", 8}, {"W", 7}}}));
    EXPECT_EQ(levels[3], (AggregatedLevel{2.00004, 9, pairs{{"U", 9}}}));
}

TEST(AggregateSide, EqualSizesKeepVisitingOrder) {
    BookSideRows side;
    for (std::int32_t i = 0; i < 40; ++i) {
        // Every third row (i = 0, 3, ..., 39) has size 500, which makes 14 rows; the other 26 have
        // size 100. All share price 10.0, so they form one level.
        side.emplace(i * 7919, BookRow{"E" + std::to_string(i), 10.0, i % 3 == 0 ? 500 : 100});
    }
    pairs expected_big, expected_small;
    // The expected order is taken from how the side iterates, not from the order of insertion.
    for (const auto& [position, row] : side) {
        (row.size == 500 ? expected_big : expected_small).emplace_back(row.exchange, row.size);
    }
    pairs expected = expected_big;
    expected.insert(expected.end(), expected_small.begin(), expected_small.end());

    const auto levels = aggregate_side(side, 5, false);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].exchanges, expected);

    // The same below the size where a level's pairs are sorted differently.
    BookSideRows small_side;
    for (const auto& [position, row] : side) {
        // Keeps the first six visited rows.
        if (small_side.size() < 6) small_side.emplace(position, row);
    }
    // Compared with the model rather than a hand-written list, so the check holds whichever rows
    // were picked.
    EXPECT_EQ(aggregate_side(small_side, 5, true), reference_aggregate(small_side, 5, true));
}

TEST(AggregateSide, TotalsSaturateInsteadOfOverflowing) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // max + max overflows int64, so the total stops at max; likewise min + -1 stops at min.
    const auto high = aggregate_side(side_of({{"A", 1.0, max}, {"B", 1.0, max}}), 1, true);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].total_size, max);
    const auto low = aggregate_side(side_of({{"A", 1.0, min}, {"B", 1.0, -1}}), 1, true);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].total_size, min);
}

// The total is the exact sum, saturated once: whatever order the rows are visited in, max + max +
// min is max - 1 and min - 1 + max is -2 (saturating at each step would give -1 for some orders).
TEST(AggregateSide, TotalIsTheSaturatedExactSumInAnyOrder) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::vector<std::int64_t> sizes;
        std::int64_t total;
    } cases[] = {
        {{max, max, min}, max - 1},
        {{min, -1, max}, -2},
        {{max, max, 1, min}, max},
        {{min, min, -1, max}, min},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> sizes = c.sizes;
        // Sorting first lets next_permutation walk every distinct order of the sizes exactly once.
        std::sort(sizes.begin(), sizes.end());
        do {
            BookSideRows side;
            std::int32_t position = 0;
            for (const std::int64_t size : sizes) side.emplace(position++, BookRow{"X", 1.0, size});
            const auto levels = aggregate_side(side, 1, true);
            ASSERT_EQ(levels.size(), 1u);
            EXPECT_EQ(levels[0].total_size, c.total) << ::testing::PrintToString(sizes);
        } while (std::next_permutation(sizes.begin(), sizes.end()));
    }
}

// Random sides of several sizes are compared with the model at each depth and in both directions.
TEST(AggregateSide, AgreesWithFullSortOnLargeSides) {
    std::mt19937_64 random(20240601);
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "a-long-market-maker-code"};
    // Larger sides first, so the smaller ones reuse a table holding stale keys.
    for (const std::size_t rows : {700u, 5000u, 1u, 30u}) {
        BookSideRows side;
        // The tick range grows with the row count, so larger sides hold more levels while each
        // level still gets about four rows on average.
        std::uniform_int_distribution<int> tick(0, static_cast<int>(rows / 4 + 3));
        std::uniform_int_distribution<std::int64_t> size(-50, 2000);
        while (side.size() < rows) {
            // Prices on a cent grid plus occasional sub-resolution noise, so some levels hold
            // rows with slightly different prices.
            double price = 10.0 + 0.01 * tick(random);
            // About one row in ten is nudged by 0.00001, less than the key step of 0.0001, so rows
            // with slightly different prices can share a level.
            if (random() % 10 == 0) price += 0.00001;
            // Random positions can repeat; insert_or_assign then replaces the row, and the loop
            // runs until the side reaches the wanted size.
            side.insert_or_assign(static_cast<std::int32_t>(random()),
                                  BookRow{exchanges[random() % 6], price, size(random)});
        }
        // A depth of 100000 is above the level count of every side here, so that pass checks the
        // uncut list.
        for (const std::uint64_t depth : {1u, 10u, 50u, 100000u}) {
            for (const bool descending : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << rows << " rows, depth " << depth << (descending ? " descending" : " ascending"));
                EXPECT_EQ(aggregate_side(side, depth, descending), reference_aggregate(side, depth, descending));
            }
        }
    }
}

TEST(AggregateSide, LeavesTheBookUnchanged) {
    const auto side = side_of({{"X", 10.5, 100}, {"Y", 10.5, 300}});
    const BookSideRows before = side;
    (void)aggregate_side(side, 10, true);
    // The copy taken before the call must still equal the side afterwards.
    EXPECT_EQ(side, before);
}

}  // namespace
}  // namespace vantrel
