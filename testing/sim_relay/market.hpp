// The simulated market of one symbol behind the simulated relay: the messages it sends, one at a
// time, all following from the seed and the symbol.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo_sim {

// The market of one symbol, one message at a time (each message is one frame's JSON text).
class market {
public:
    market(std::string symbol, std::uint64_t seed, bool trades = true);

    std::string contract_info() const;
    std::string snapshot() const;
    // The next message: usually one depth operation; now and then a trade, which is followed by its
    // running volume on the next call. `is_depth` tells which it was.
    std::string next(bool& is_depth);
    // A LULD band around the current price.
    std::string luld();

    double best_bid() const { return static_cast<double>(bid_ticks_) * tick_; }
    static constexpr int rows_per_side = 12;

private:
    struct row {
        std::string_view exchange;
        double price;
        std::int64_t size;
    };

    double row_price(bool bid, int position) const;
    std::string depth_text(int position, int operation, bool bid, const row& r) const;
    std::string trade_text();
    std::string volume_text() const;
    std::string clock_text();

    std::string symbol_;
    std::mt19937_64 rng_;
    bool trades_;
    double tick_ = 0.01;
    std::int64_t bid_ticks_ = 0;  // the best bid, in ticks
    std::int64_t spread_ticks_ = 1;
    std::vector<row> bids_;
    std::vector<row> asks_;
    std::vector<std::pair<int, bool>> repricing_;  // rows still to send after a price move
    bool volume_due_ = false;
    double total_volume_ = 0.0;
    double notional_ = 0.0;
    std::int64_t clock_ms_ = (9 * 3600 + 30 * 60) * 1000;  // simulated market time, from 09:30
};

}  // namespace vemo_sim
