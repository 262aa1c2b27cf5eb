/*
 * Keeps rolling statistics over successive depth snapshots. DepthStats::update totals each side's
 * sizes and turns them into a bid/ask pressure ratio, its z-score and a running delta. It also
 * records best-bid upticks and downticks in bounded windows. The windows, cumulative_delta and
 * prev_best_bid persist across calls, so each result depends on every earlier call. The helpers
 * visit a window's first_run and then its second_run.
 */
#include "vantrel/stats.hpp"

#include <cmath>

namespace vantrel {

namespace {

// Totals are summed in 128 bits: relay sizes are arbitrary 64-bit values, and a sum or
// difference of a few of them can leave the 64-bit range.
using wide_int = __int128;

// An empty side totals 0, which the callers below treat as no volume on that side.
wide_int total_of(const std::vector<AggregatedLevel>& levels) {
    wide_int total = 0;
    for (const AggregatedLevel& level : levels) total += level.total_size;
    return total;
}

template <class Window, class Fold>
void for_each_oldest_first(const Window& window, Fold fold) {
    for (const auto value : window.first_run()) fold(value);
    for (const auto value : window.second_run()) fold(value);
}

// The window grows by one entry and sheds its front entry once it passes stats_window, so a full
// window stays at stats_window entries.
template <class Window, class T>
void append_to_window(Window& window, T value) {
    window.push_back(value);
    if (window.size() > stats_window) window.pop_front();
}

}  // namespace

double sum_values(const pressure_window& window) {
    double sum = 0.0;
    for_each_oldest_first(window, [&](double value) { sum += value; });
    return sum;
}

double sum_squared_deviations(const pressure_window& window, double mean) {
    double sum = 0.0;
    for_each_oldest_first(window, [&](double value) {
        const double deviation = value - mean;
        sum += deviation * deviation;
    });
    return sum;
}

std::uint32_t count_upticks(const tick_window& window) {
    std::uint32_t count = 0;
    for_each_oldest_first(window, [&](std::int8_t tick) { count += tick > 0 ? 1 : 0; });
    return count;
}

std::uint32_t count_downticks(const tick_window& window) {
    std::uint32_t count = 0;
    for_each_oldest_first(window, [&](std::int8_t tick) { count += tick < 0 ? 1 : 0; });
    return count;
}

DepthStatsResult DepthStats::update(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                                    std::optional<double> best_bid) {
    const wide_int bid_total = total_of(bids);
    const wide_int ask_total = total_of(asks);

    // With no ask volume, pressure is a neutral 1.0 rather than a division by zero. For example,
    // bids of 300 against asks of 100 give 3.0.
    const double pressure = ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
    append_to_window(pressure_history, pressure);

    std::optional<double> pressure_z;
    const std::size_t n = pressure_history.size();
    // A z-score needs at least five samples. The deviation is the population one, dividing by n
    // rather than by n - 1.
    if (n >= 5) {
        const double mean = sum_values(pressure_history) / static_cast<double>(n);
        const double sd = std::sqrt(sum_squared_deviations(pressure_history, mean) / static_cast<double>(n));
        // When every sample is equal, sd is about 0, so the z-score is taken as 0 rather than
        // dividing by it.
        pressure_z = sd > 1e-9 ? (pressure - mean) / sd : 0.0;
    }

    const wide_int volume = bid_total + ask_total;
    if (volume > 0) {
        // Each call adds a share between -1 and 1. For example, 300 against 100 adds (300 - 100) /
        // 400 = 0.5.
        cumulative_delta += static_cast<double>(bid_total - ask_total) / static_cast<double>(volume);
    }

    if (best_bid) {
        if (prev_best_bid) {
            const double previous = *prev_best_bid;
            // Moves within 0.00001 count as unchanged and add no tick, so the tick window only
            // holds real moves.
            if (*best_bid > previous + 0.00001) {
                append_to_window(tick_history, std::int8_t{1});
            } else if (*best_bid < previous - 0.00001) {
                append_to_window(tick_history, std::int8_t{-1});
            }
        }
        // A snapshot without a best bid leaves the previous one in place, so the next comparison
        // spans the gap.
        prev_best_bid = best_bid;
    }

    return DepthStatsResult{
        .pressure = pressure,
        .pressure_z = pressure_z,
        .cumulative_delta = cumulative_delta,
        .upticks = count_upticks(tick_history),
        .downticks = count_downticks(tick_history),
    };
}

}  // namespace vantrel
