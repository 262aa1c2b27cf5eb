#include "vantrel/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vantrel {

void OrderBook::apply_update(DepthUpdate update) {
    BookSideRows& side = update.side == BookSide::Bid ? bids : asks;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        side.insert_or_assign(update.position, BookRow{std::move(update.exchange), update.price, update.size});
    } else {
        side.erase(update.position);
    }
    ++update_count;
}

std::optional<double> OrderBook::best_bid() const {
    std::optional<double> best;
    for (const auto& [position, row] : bids) {
        if (!best || row.price > *best) best = row.price;
    }
    return best;
}

std::optional<double> OrderBook::best_ask() const {
    std::optional<double> best;
    for (const auto& [position, row] : asks) {
        if (!best || row.price < *best) best = row.price;
    }
    return best;
}

std::int64_t price_key(double price) {
    const double product = price * 10000.0;
    if (std::isnan(product)) return 0;
    // 2^63 is exact as a double; everything strictly between the bounds fits.
    constexpr double two_63 = 9223372036854775808.0;
    if (product >= two_63) return std::numeric_limits<std::int64_t>::max();
    if (product <= -two_63) return std::numeric_limits<std::int64_t>::min();
    // Truncate, then step away from zero on a half or more. The fraction is exact: below 2^52
    // the subtraction of the integer part loses nothing, and above it every double is whole.
    const auto truncated = static_cast<std::int64_t>(product);
    const double fraction = product - static_cast<double>(truncated);
    if (fraction >= 0.5) return truncated + 1;
    if (fraction <= -0.5) return truncated - 1;
    return truncated;
}

namespace {

// A level's total is summed exactly and saturated once at the end, so it does not depend on the
// order the rows are visited in. 128 bits hold the sum of 2^32 rows of any 64-bit size.
using exact_total = __int128;

std::int64_t saturated(exact_total total) {
    if (total > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (total < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(total);
}

constexpr std::uint32_t no_index = std::numeric_limits<std::uint32_t>::max();

// A level while grouping: its rows form a singly linked list in visiting order.
struct level_scratch {
    double price;
    exact_total total_size;
    std::uint32_t first_row;
    std::uint32_t last_row;
    std::uint32_t row_count;
};

struct row_scratch {
    const BookRow* row;
    std::uint32_t next;
};

// Open addressing with linear probing from price key to level index, sized for every row to be
// its own level so it never grows while grouping. Slots carry the generation that filled them:
// starting a new grouping forgets every key without touching the table.
class level_index {
public:
    void reset(std::size_t rows) {
        const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, rows + rows / 2));
        if (slots_.size() < wanted) {
            slots_.assign(wanted, slot{});
            generation_ = 0;
        }
        mask_ = wanted - 1;
        shift_ = 64 - std::countr_zero(wanted);
        if (++generation_ == 0) {
            std::fill(slots_.begin(), slots_.end(), slot{});
            generation_ = 1;
        }
    }

    // The level index stored for `key`, or a reference to fill in (holding no_index) when the key
    // is new.
    std::uint32_t& find_or_insert(std::int64_t key) {
        // Fibonacci hashing: neighbouring price keys land far apart.
        std::size_t i = static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
        while (true) {
            slot& s = slots_[i];
            if (s.generation != generation_) {
                s = slot{key, no_index, generation_};
                return s.level;
            }
            if (s.key == key) return s.level;
            i = (i + 1) & mask_;
        }
    }

private:
    struct slot {
        std::int64_t key = 0;
        std::uint32_t level = no_index;
        std::uint32_t generation = 0;
    };

    std::vector<slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::uint32_t generation_ = 0;
};

// Kept per thread and reused, so a picture costs no allocation and touches no fresh memory
// beyond the levels it returns. It grows to the largest side seen.
struct grouping_scratch {
    std::vector<row_scratch> rows;
    std::vector<level_scratch> levels;
    level_index index;
};

// A stable sort by size, largest first. Levels rarely hold more than a handful of rows, where an
// insertion sort beats std::stable_sort and needs no temporary buffer.
void sort_pairs_by_size(std::vector<std::pair<std::string, std::int64_t>>& pairs) {
    const auto larger = [](const auto& a, const auto& b) { return a.second > b.second; };
    if (pairs.size() > 32) {
        std::stable_sort(pairs.begin(), pairs.end(), larger);
        return;
    }
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        auto moving = std::move(pairs[i]);
        std::size_t j = i;
        for (; j > 0 && larger(moving, pairs[j - 1]); --j) pairs[j] = std::move(pairs[j - 1]);
        pairs[j] = std::move(moving);
    }
}

}  // namespace

std::vector<AggregatedLevel> aggregate_side(const BookSideRows& side, std::uint64_t depth, bool descending) {
    if (depth == 0 || side.empty()) return {};

    // Group without copying any text: only the levels that survive the depth cut get copies.
    thread_local grouping_scratch scratch;
    auto& rows = scratch.rows;
    auto& levels = scratch.levels;
    rows.clear();
    levels.clear();
    rows.reserve(side.size());
    levels.reserve(side.size());
    scratch.index.reset(side.size());
    auto& index = scratch.index;
    for (const auto& [position, row] : side) {
        const auto row_number = static_cast<std::uint32_t>(rows.size());
        rows.push_back({&row, no_index});
        std::uint32_t& level_number = index.find_or_insert(price_key(row.price));
        if (level_number == no_index) {
            level_number = static_cast<std::uint32_t>(levels.size());
            levels.push_back({row.price, row.size, row_number, row_number, 1});
        } else {
            level_scratch& level = levels[level_number];
            level.total_size += row.size;
            rows[level.last_row].next = row_number;
            level.last_row = row_number;
            ++level.row_count;
        }
    }

    // Levels have distinct prices, so ordering only the kept ones gives the same result as
    // sorting them all. partial_sort is a heap sort: bounded work even for a bad comparison.
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(depth, levels.size()));
    const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(kept);
    const auto higher = [](const level_scratch& a, const level_scratch& b) { return a.price > b.price; };
    const auto lower = [](const level_scratch& a, const level_scratch& b) { return a.price < b.price; };
    if (descending) {
        std::partial_sort(levels.begin(), middle, levels.end(), higher);
    } else {
        std::partial_sort(levels.begin(), middle, levels.end(), lower);
    }

    std::vector<AggregatedLevel> result(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const level_scratch& grouped = levels[i];
        AggregatedLevel& level = result[i];
        level.price = grouped.price;
        level.total_size = saturated(grouped.total_size);
        level.exchanges.reserve(grouped.row_count);
        for (std::uint32_t r = grouped.first_row; r != no_index; r = rows[r].next) {
            level.exchanges.emplace_back(rows[r].row->exchange, rows[r].row->size);
        }
        sort_pairs_by_size(level.exchanges);
    }
    return result;
}

}  // namespace vantrel
