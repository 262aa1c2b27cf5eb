/*
 * Checks DepthStats::update, which turns one picture of aggregated bid and ask levels plus an
 * optional best bid into a pressure ratio, a z-score of that ratio over recent pictures, a running
 * cumulative delta and counts of up- and downticks. Each test drives a fresh DepthStats through
 * update calls in order, then reads both the returned DepthStatsResult and the state the object
 * keeps between calls: prev_best_bid, cumulative_delta and the two fixed windows pressure_history
 * and tick_history. The helpers build level lists from bare totals so only the sizes matter. A
 * last test checks the window folds directly on a window whose contents have wrapped.
 */
#include "vantrel/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel {
namespace {

// A window's contents, oldest first.
template <class T, std::size_t Capacity>
std::vector<T> to_vector(const ring_buffer<T, Capacity>& window) {
    // Index 0 is the oldest element and size()-1 the newest, so the vector keeps arrival order
    // even after the window has wrapped.
    std::vector<T> out;
    for (std::size_t i = 0; i < window.size(); ++i) out.push_back(window[i]);
    return out;
}

// Levels whose totals are the given sizes; the prices play no part in the statistics.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> totals) {
    std::vector<AggregatedLevel> out;
    // Each level gets the next price (10.01, 10.02 and so on), so no two levels in one list share
    // a price; each carries a single entry holding its total.
    double price = 10.0;
    for (const auto total : totals) out.push_back({price += 0.01, total, {{"X", total}}});
    return out;
}

// Bid and ask totals that give the wanted pressure (ask total 1000).
DepthStatsResult update_with_pressure(DepthStats& stats, double pressure) {
    // Pressure is bid total over ask total, so 2.0 becomes 2000 against 1000; lround turns 0.5
    // into exactly 500. No best bid is passed, so no tick is recorded.
    return stats.update(levels({static_cast<std::int64_t>(std::lround(pressure * 1000))}), levels({1000}),
                        std::nullopt);
}

TEST(DepthStats, FirstUpdate) {
    DepthStats stats;
    // 300 over 100 gives pressure 3.0, and (300 - 100) / (300 + 100) = 0.5 is added to the delta.
    // There is no z-score yet and no tick, because the first best bid only sets prev_best_bid.
    const auto result = stats.update(levels({100, 200}), levels({60, 40}), 10.0);
    EXPECT_EQ(result, (DepthStatsResult{3.0, std::nullopt, 0.5, 0, 0}));
    EXPECT_EQ(stats.prev_best_bid, 10.0);
    EXPECT_EQ(to_vector(stats.pressure_history), std::vector<double>{3.0});
    EXPECT_TRUE(stats.tick_history.empty());
}

TEST(DepthStats, PressureAndDeltaGuards) {
    const struct {
        const char* name;
        std::vector<AggregatedLevel> bids, asks;
        double pressure;
        double delta;
    } cases[] = {
        {"no asks", levels({500}), {}, 1.0, 1.0},
        {"both empty", {}, {}, 1.0, 0.0},
        {"negative ask total", levels({100}), levels({-40}), 1.0, 140.0 / 60.0},
        {"totals cancel out", levels({50}), levels({-50}), 1.0, 0.0},
        {"negative sum", levels({-80}), levels({20}), -4.0, 0.0},
        {"only shown levels count", levels({1, 2, 3}), levels({6}), 1.0, 0.0},
    };
    // Traced from the table: pressure falls back to 1.0 whenever the ask total is zero or
    // negative, and is otherwise bid over ask (-80 / 20 = -4). The delta added is (bid - ask) /
    // (bid + ask), but only when that sum is positive: 100 against -40 adds 140 / 60, while a sum
    // of zero or below adds nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DepthStats stats;
        // A non-zero starting delta shows that update adds to the stored value instead of
        // replacing it.
        stats.cumulative_delta = 2.0;
        const auto result = stats.update(c.bids, c.asks, std::nullopt);
        EXPECT_DOUBLE_EQ(result.pressure, c.pressure);
        EXPECT_DOUBLE_EQ(result.cumulative_delta, 2.0 + c.delta);
        EXPECT_EQ(stats.cumulative_delta, result.cumulative_delta);
        EXPECT_EQ(to_vector(stats.pressure_history), std::vector<double>{c.pressure});
    }
}

TEST(DepthStats, TotalsBeyondSixtyFourBitsStayExact) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    DepthStats stats;
    // Two bid levels at the int64 maximum m sum past 64 bits, yet pressure is exactly 2 and the
    // delta (2m - m) / 3m is 1/3, so the totals are not summed in int64.
    const auto result = stats.update(levels({max, max}), levels({max}), std::nullopt);
    EXPECT_DOUBLE_EQ(result.pressure, 2.0);
    EXPECT_DOUBLE_EQ(result.cumulative_delta, 1.0 / 3.0);
}

TEST(DepthStats, ZScoreFromTheFifthPicture) {
    DepthStats stats;
    // The z-score needs five pressures in the window, so the first four updates give none.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(update_with_pressure(stats, 1.0).pressure_z, std::nullopt);
    const auto fifth = update_with_pressure(stats, 2.0);
    ASSERT_TRUE(fifth.pressure_z);
    EXPECT_NEAR(*fifth.pressure_z, 2.0, 1e-12);  // mean 1.2, population sd 0.4

    DepthStats flat;
    std::optional<double> z;
    // With five equal pressures the standard deviation is zero, and the z-score comes back as 0
    // instead of empty.
    for (int i = 0; i < 5; ++i) z = update_with_pressure(flat, 0.5).pressure_z;
    EXPECT_EQ(z, 0.0);
}

TEST(DepthStats, PressureWindowKeepsTheLastTwenty) {
    DepthStats stats;
    // Pressures 1 to 25 go in; the window holds 20, so 1 to 5 are dropped, oldest first.
    for (int i = 1; i <= 25; ++i) update_with_pressure(stats, i);
    std::vector<double> expected;
    for (int i = 6; i <= 25; ++i) expected.push_back(i);
    EXPECT_EQ(to_vector(stats.pressure_history), expected);

    // The z-score of the last picture is over updates 6 to 25 only.
    DepthStats again;
    std::optional<double> z;
    for (int i = 1; i <= 25; ++i) z = update_with_pressure(again, i).pressure_z;
    // The mean of 6..25 is (6 + 25) / 2 = 15.5; dividing the squares by 20 makes this the
    // population deviation.
    const double mean = 15.5;
    double squares = 0.0;
    for (int i = 6; i <= 25; ++i) squares += (i - mean) * (i - mean);
    ASSERT_TRUE(z);
    EXPECT_NEAR(*z, (25 - mean) / std::sqrt(squares / 20), 1e-12);
}

TEST(DepthStats, TicksFollowTheBestBid) {
    const struct {
        const char* name;
        std::vector<std::optional<double>> best_bids;
        std::vector<std::int8_t> ticks;
        std::optional<double> prev;
    } cases[] = {
        {"up, down, flat", {10.00, 10.01, 10.005, 10.005}, {1, -1}, 10.005},
        {"a gap keeps the previous bid", {10.0, std::nullopt, 10.5}, {1}, 10.5},
        {"no best bid ever", {std::nullopt, std::nullopt}, {}, std::nullopt},
        {"moves within the bounds", {10.0, 10.000009, 10.000004}, {}, 10.000004},
        {"exactly at the upper bound", {10.0, 10.0 + 0.00001}, {}, 10.0 + 0.00001},
        {"just above the upper bound",
         {10.0, std::nextafter(10.0 + 0.00001, 11.0)},
         {1},
         std::nextafter(10.0 + 0.00001, 11.0)},
        {"exactly at the lower bound", {10.0, 10.0 - 0.00001}, {}, 10.0 - 0.00001},
        {"just below the lower bound",
         {10.0, std::nextafter(10.0 - 0.00001, 9.0)},
         {-1},
         std::nextafter(10.0 - 0.00001, 9.0)},
        // Small steps move prev_best_bid along, so a drift never adds up to a tick.
        {"creeping up", {10.0, 10.000008, 10.000016, 10.000024}, {}, 10.000024},
    };
    // A tick is recorded only when the best bid moves more than 0.00001 from prev_best_bid:
    // exactly 0.00001 gives none, while the next double past it gives one. Every present best bid
    // replaces prev_best_bid, ticked or not. A nullopt leaves it alone and records nothing, and
    // the first present bid only sets it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DepthStats stats;
        DepthStatsResult result;
        // Empty level lists keep pressure out of the way, so only the best bid drives the ticks.
        for (const auto& best_bid : c.best_bids) result = stats.update({}, {}, best_bid);
        EXPECT_EQ(to_vector(stats.tick_history), c.ticks);
        EXPECT_EQ(stats.prev_best_bid, c.prev);
        EXPECT_EQ(result.upticks, static_cast<std::uint32_t>(std::count(c.ticks.begin(), c.ticks.end(), 1)));
        EXPECT_EQ(result.downticks, static_cast<std::uint32_t>(std::count(c.ticks.begin(), c.ticks.end(), -1)));
    }
}

TEST(DepthStats, TickWindowKeepsTheLastTwenty) {
    DepthStats stats;
    DepthStatsResult result;
    // Bids 10 to 40 make 30 upticks after the first; only the last 20 are kept.
    for (int i = 0; i <= 30; ++i) result = stats.update({}, {}, 10.0 + i);
    EXPECT_EQ(result.upticks, 20u);
    EXPECT_EQ(result.downticks, 0u);

    // Five falling bids push out the five oldest upticks, leaving 15 up and 5 down with the window
    // still at 20.
    for (int i = 1; i <= 5; ++i) result = stats.update({}, {}, 40.0 - i);
    EXPECT_EQ(result.upticks, 15u);
    EXPECT_EQ(result.downticks, 5u);
    EXPECT_EQ(stats.tick_history.size(), 20u);
}

TEST(WindowFolds, ContinueAcrossTheWrap) {
    // After 30 appends of which the oldest are dropped, the window's contents wrap around the
    // end of its storage.
    pressure_window values;
    tick_window ticks;
    // Each window is trimmed by hand to stats_window (20) after every push, the way update keeps
    // its windows. After 30 pushes each holds 11 to 30, split across the two storage runs.
    for (int i = 1; i <= 30; ++i) {
        values.push_back(i);
        if (values.size() > stats_window) values.pop_front();
        ticks.push_back(i % 3 == 0 ? -1 : 1);
        if (ticks.size() > stats_window) ticks.pop_front();
    }
    ASSERT_FALSE(values.second_run().empty());
    ASSERT_EQ(values.first_run().size() + values.second_run().size(), 20u);

    double sum = 0.0;
    double squares = 0.0;
    std::uint32_t ups = 0;
    // Expected folds over 11..30: the mean is 20.5, and i % 3 == 0 marks the seven downticks 12,
    // 15, ..., 30, leaving 13 upticks.
    for (int i = 11; i <= 30; ++i) {
        sum += i;
        squares += (i - 20.5) * (i - 20.5);
        ups += i % 3 == 0 ? 0 : 1;
    }
    EXPECT_EQ(sum_values(values), sum);
    EXPECT_DOUBLE_EQ(sum_squared_deviations(values, 20.5), squares);
    EXPECT_EQ(count_upticks(ticks), ups);
    EXPECT_EQ(count_downticks(ticks), 20u - ups);

    // Windows with no contents fold to zero.
    EXPECT_EQ(sum_values(pressure_window{}), 0.0);
    EXPECT_EQ(count_upticks(tick_window{}), 0u);
}

}  // namespace
}  // namespace vantrel
