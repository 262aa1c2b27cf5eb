// The Level II book of one symbol, kept by row position, and its aggregation by price.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/protocol.hpp"

namespace vantrel {

struct BookRow {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;  // never 0 in a stored row

    bool operator==(const BookRow&) const = default;
};

// Rows of one side keyed by their position. The visiting order is unspecified and nothing may
// depend on it.
using BookSideRows = std::unordered_map<std::int32_t, BookRow>;

// A new book (default construction) is empty with update_count 0. Only apply_update should
// change the fields; they are public because the depth task reads them directly.
struct OrderBook {
    BookSideRows bids;
    BookSideRows asks;
    std::uint64_t update_count = 0;

    // Insert and Update store (or replace) the row at the position; Delete, or any operation with
    // size 0, removes it if present. Every call counts, removals of absent rows included.
    void apply_update(DepthUpdate update);

    // Highest price among all bid rows / lowest among all ask rows; nothing for an empty side.
    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;
};

// One price level of one side: its price is the first visited row's price, and `exchanges` holds
// one (exchange, size) pair per row of the level, largest size first (equal sizes in visiting
// order). Pairs are never merged by exchange.
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;

    bool operator==(const AggregatedLevel&) const = default;
};

// The grouping key: price * 10000.0 rounded to the nearest integer, halves away from zero;
// saturated at the int64 limits, and 0 for NaN.
std::int64_t price_key(double price);

// Groups the rows by price key, sums their sizes (saturating at the int64 limits), orders the
// levels best price first (highest first when `descending`) and keeps the first `depth` levels.
// Only reads the side.
std::vector<AggregatedLevel> aggregate_side(const BookSideRows& side, std::uint64_t depth, bool descending);

}  // namespace vantrel
