// One depth picture as the depth task draws it on a 100 ms tick: both sides aggregated to depth 50,
// the best bid and ask, and one statistics update. The "tick_pct" counter is the picture's share of
// the 100 ms tick in percent (the library prints it with an "s" suffix); it has to stay below 1.
//
// Arguments: rows per side, price levels per side. The book is built on a cent grid from eight
// exchanges, then churned by delete-and-reinsert updates so its rows sit in memory the way a live
// session leaves them, not in insertion order.
#include <benchmark/benchmark.h>

#include <random>

#include "vantrel/book.hpp"
#include "vantrel/stats.hpp"

namespace {

using namespace vantrel;

constexpr std::uint64_t display_depth = 50;

OrderBook make_book(std::int64_t rows_per_side, std::int64_t levels_per_side) {
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NITE", "CDEL"};
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> level(0, levels_per_side - 1);
    std::uniform_int_distribution<std::int64_t> size(1, 5000);

    OrderBook book;
    const auto row = [&](BookSide side, std::int32_t position) {
        const double offset = 0.01 * static_cast<double>(level(random));
        return DepthUpdate{position,     DepthOperation::Insert,
                           side,         side == BookSide::Bid ? 100.00 - offset : 100.01 + offset,
                           size(random), exchanges[random() % 8]};
    };
    for (std::int32_t position = 0; position < rows_per_side; ++position) {
        book.apply_update(row(BookSide::Bid, position));
        book.apply_update(row(BookSide::Ask, position));
    }
    std::uniform_int_distribution<std::int32_t> any_position(0, static_cast<std::int32_t>(rows_per_side - 1));
    for (std::int64_t i = 0; i < 5 * rows_per_side; ++i) {
        const auto side = i % 2 ? BookSide::Ask : BookSide::Bid;
        const auto position = any_position(random);
        book.apply_update(DepthUpdate{position, DepthOperation::Delete, side, 0.0, 0, {}});
        book.apply_update(row(side, position));
    }
    return book;
}

void picture(benchmark::State& state) {
    const OrderBook book = make_book(state.range(0), state.range(1));
    DepthStats stats;
    for (auto _ : state) {
        auto bids = aggregate_side(book.bids, display_depth, true);
        auto asks = aggregate_side(book.asks, display_depth, false);
        const auto best_bid = book.best_bid();
        const auto best_ask = book.best_ask();
        const auto result = stats.update(bids, asks, best_bid);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
        benchmark::DoNotOptimize(best_ask);
        benchmark::DoNotOptimize(result);
    }
    // elapsed / (0.001 s * iterations): the time of one picture as a percentage of 100 ms.
    state.counters["tick_pct"] =
        benchmark::Counter(0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["book_rows"] = static_cast<double>(book.bids.size() + book.asks.size());
}

BENCHMARK(picture)
    ->ArgNames({"rows_per_side", "levels_per_side"})
    ->Args({5000, 500})     // a 10,000-row book
    ->Args({10000, 1000})   // a 20,000-row book
    ->Args({10000, 10000})  // nearly every row at its own price
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
