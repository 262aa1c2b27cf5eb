// Order-flow statistics derived from each depth picture: book pressure and its z-score, the
// cumulative delta and the best bid's recent moves.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/book.hpp"

namespace vantrel {

// A fixed-capacity FIFO window stored inline, so appends never allocate. The contents, oldest
// first, are first_run() followed by second_run().
template <class T, std::size_t Capacity>
class ring_buffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Precondition: size() < Capacity.
    void push_back(T value) {
        assert(size_ < Capacity);
        storage_[(head_ + size_) % Capacity] = value;
        ++size_;
    }

    // Precondition: !empty().
    void pop_front() {
        assert(size_ > 0);
        head_ = (head_ + 1) % Capacity;
        --size_;
    }

    // 0 is the oldest entry.
    T operator[](std::size_t index) const { return storage_[(head_ + index) % Capacity]; }

    std::span<const T> first_run() const {
        const std::size_t n = size_ < Capacity - head_ ? size_ : Capacity - head_;
        return {storage_.data() + head_, n};
    }
    std::span<const T> second_run() const { return {storage_.data(), size_ - first_run().size()}; }

private:
    std::array<T, Capacity> storage_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Both windows keep the last 20 entries; one slot more than that lets an append precede the drop.
inline constexpr std::size_t stats_window = 20;
using pressure_window = ring_buffer<double, stats_window + 1>;
using tick_window = ring_buffer<std::int8_t, stats_window + 1>;

// Folds over a window, oldest first.
double sum_values(const pressure_window& window);
double sum_squared_deviations(const pressure_window& window, double mean);
std::uint32_t count_upticks(const tick_window& window);
std::uint32_t count_downticks(const tick_window& window);

struct DepthStatsResult {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;

    bool operator==(const DepthStatsResult&) const = default;
};

// A new state (default construction) is empty: no previous best bid, empty windows, delta 0.0.
struct DepthStats {
    std::optional<double> prev_best_bid;
    pressure_window pressure_history;
    tick_window tick_history;  // only ever +1 and -1
    double cumulative_delta = 0.0;

    // Advances the state by one picture: the levels shown on each side and the book's best bid.
    // Allocates nothing.
    DepthStatsResult update(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                            std::optional<double> best_bid);
};

}  // namespace vantrel
