/*
 * Simulates the order book of one symbol, twelve rows a side, and renders each event as one JSON
 * text. The generator is seeded from the seed mixed with a hash of the symbol, and the messages
 * draw from it in call order, so the same symbol and seed give the same stream. Between calls,
 * next() keeps a queue of rows to requote after a price move and a flag for the volume message
 * owed after a trade, and it empties both before drawing a new event. luld() moves the same best
 * bid that next() prices rows from, but touches no row.
 */
#include "sim_relay/market.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vemo_sim {

namespace {

constexpr std::array<std::string_view, 10> exchanges = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX",
                                                        "MEMX", "NYSE", "BYX",  "EDGA", "PHLX"};

// The name suffix, industry and category that contract_info reports for a symbol.
struct company_kind {
    std::string_view suffix;
    std::string_view industry;
    std::string_view category;
};
constexpr std::array<company_kind, 6> companies = {{
    {"Technologies Inc.", "Technology", "Semiconductors"},
    {"Energy Corp.", "Energy", "Batteries"},
    {"Therapeutics Inc.", "Healthcare", "Biotechnology"},
    {"Industries Ltd.", "Industrials", "Machinery"},
    {"Software Holdings", "Technology", "Software"},
    {"Bancorp", "Financial Services", "Banks"},
}};

// Folds each byte of the symbol into a 64-bit hash, which is mixed into the seed and also picks
// the company kind, so different symbols get different markets under one seed.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// Rows per price level vary between one and two: positions 0,1 share the best level, 2 is alone...
int level_of(int position) {
    // Integer division: positions 3 and 4 share level 2 and 5 is level 3, so twelve rows span
    // levels 0 to 7.
    return position * 2 / 3;
}

}  // namespace

// symbol_ is declared before rng_, so it is already set when the hash is taken; the parameter has
// been moved from by then.
market::market(std::string symbol, std::uint64_t seed, bool trades)
    : symbol_(std::move(symbol)), rng_(seed ^ fnv1a(symbol_)), trades_(trades) {
    // A best bid from 1.00 to 50.00 and a spread of one to three ticks.
    bid_ticks_ = static_cast<std::int64_t>(100 + rng_() % 4900);
    spread_ticks_ = static_cast<std::int64_t>(1 + rng_() % 3);
    // Each row gets a random exchange and a size of 100 to 3000 in lots of 100; the bid and ask
    // draws interleave, so any change here shifts the whole later stream.
    for (int p = 0; p < rows_per_side; ++p) {
        bids_.push_back({exchanges[rng_() % exchanges.size()], row_price(true, p),
                         static_cast<std::int64_t>(100 * (1 + rng_() % 30))});
        asks_.push_back({exchanges[rng_() % exchanges.size()], row_price(false, p),
                         static_cast<std::int64_t>(100 * (1 + rng_() % 30))});
    }
}

// Prices follow the current best bid and spread, not the row: bids step down and asks step up by
// level_of(position) ticks. Example: bid 100 ticks, spread 2, ask at position 3 gives 100 + 2 + 2
// = 104 ticks, 1.04. The one-tick floor keeps deep bids positive.
double market::row_price(bool bid, int position) const {
    const std::int64_t ticks = bid ? bid_ticks_ - level_of(position) : bid_ticks_ + spread_ticks_ + level_of(position);
    return static_cast<double>(std::max<std::int64_t>(ticks, 1)) * tick_;
}

// The company kind depends on the symbol alone, never on the seed, and the replace handler turns
// invalid UTF-8 in the symbol into replacement characters instead of throwing.
std::string market::contract_info() const {
    const company_kind& k = companies[fnv1a(symbol_) % companies.size()];
    nlohmann::ordered_json j;
    j["type"] = "contract_info";
    j["long_name"] = symbol_ + " " + std::string(k.suffix);
    j["industry"] = k.industry;
    j["category"] = k.category;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Built by hand with fmt; positions are the row indices, and rows emptied earlier are listed with
// size 0.
std::string market::snapshot() const {
    std::string out = R"({"type":"snapshot","bids":[)";
    const auto side = [&](const std::vector<row>& rows, const char* name) {
        for (std::size_t p = 0; p < rows.size(); ++p) {
            if (p) out += ',';
            fmt::format_to(std::back_inserter(out),
                           R"({{"position":{},"side":"{}","price":{:.2f},"size":{},"exchange":"{}"}})", p, name,
                           rows[p].price, rows[p].size, rows[p].exchange);
        }
    };
    side(bids_, "bid");
    out += R"(],"asks":[)";
    side(asks_, "ask");
    out += "]}";
    return out;
}

std::string market::depth_text(int position, int operation, bool bid, const row& r) const {
    // Operation 0 is sent where an empty row is filled, 1 where a row is requoted and 2 where a
    // row is emptied; a 2 always reports size 0.
    return fmt::format(
        R"({{"type":"depth","position":{},"operation":{},"side":"{}","price":{:.2f},"size":{},"exchange":"{}"}})",
        position, operation, bid ? "bid" : "ask", r.price, operation == 2 ? 0 : r.size, r.exchange);
}

std::string market::clock_text() {
    // Each call moves simulated time forward by 1 to 40 ms, and the modulo wraps it after 24
    // hours.
    clock_ms_ += static_cast<std::int64_t>(1 + rng_() % 40);
    const std::int64_t ms = clock_ms_ % (24 * 3600 * 1000);
    // Whole seconds, as a tape shows them: the page's time column holds eight characters.
    return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

std::string market::trade_text() {
    // A buy prints at the best ask and a sell at the best bid; volume and notional accumulate for
    // the VWAP of volume_text.
    const bool buy = rng_() % 2 == 0;
    const double price = row_price(!buy, 0);
    const std::int64_t size = static_cast<std::int64_t>(100 * (1 + rng_() % 10));
    total_volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    return fmt::format(R"({{"type":"trade","time":"{}","price":{:.2f},"size":{},"exchange":"{}"}})", clock_text(),
                       price, size, exchanges[rng_() % exchanges.size()]);
}

std::string market::volume_text() const {
    // Before the first trade the VWAP is reported as 0 instead of dividing by zero.
    return fmt::format(R"({{"type":"rt_volume","total_volume":{:.0f},"vwap":{:.4f}}})", total_volume_,
                       total_volume_ > 0 ? notional_ / total_volume_ : 0.0);
}

std::string market::next(bool& is_depth) {
    // Precedence: an owed volume message, then queued requotes, then a fresh roll from 0 to 99.
    is_depth = true;
    if (volume_due_) {
        volume_due_ = false;
        is_depth = false;
        return volume_text();
    }
    if (!repricing_.empty()) {
        // Popped from the back, so positions come out from 0 outward, ask before bid at each; a
        // requote keeps the row's size and exchange.
        const auto [position, bid] = repricing_.back();
        repricing_.pop_back();
        row& r = (bid ? bids_ : asks_)[static_cast<std::size_t>(position)];
        r.price = row_price(bid, position);
        return depth_text(position, 1, bid, r);
    }
    const unsigned roll = static_cast<unsigned>(rng_() % 100);
    // Rolls 0-2 (3%) move the price, 3-11 (9%) make a trade when trades are on, 12-19 (8%) empty
    // or refill a row, and the rest (80%) requote one row; with trades off, 3-11 fall through to
    // the empty-or-refill case.
    if (roll < 3) {
        // The price moves a tick (the spread may change with it): every row is quoted anew.
        bid_ticks_ = std::max<std::int64_t>(bid_ticks_ + ((rng_() % 2 == 0) ? 1 : -1), 20);
        spread_ticks_ = static_cast<std::int64_t>(1 + rng_() % 3);
        for (int p = rows_per_side - 1; p >= 0; --p) {
            repricing_.emplace_back(p, true);
            repricing_.emplace_back(p, false);
        }
        // The recursion returns the first queued requote, so a price move sends no message of its
        // own.
        return next(is_depth);
    }
    if (roll < 12 && trades_) {
        is_depth = false;
        // The flag makes the very next call return the running volume.
        volume_due_ = true;
        return trade_text();
    }
    const bool bid = rng_() % 2 == 0;
    // Activity clusters at the inside of the book.
    const int position = static_cast<int>(std::min(rng_() % rows_per_side, rng_() % rows_per_side));
    std::vector<row>& side = bid ? bids_ : asks_;
    row& r = side[static_cast<std::size_t>(position)];
    if (roll < 20) {
        // A market maker leaves the row; the next quote at that position inserts a new one.
        if (r.size == 0) {
            r = {exchanges[rng_() % exchanges.size()], row_price(bid, position),
                 static_cast<std::int64_t>(100 * (1 + rng_() % 30))};
            return depth_text(position, 0, bid, r);
        }
        r.size = 0;
        return depth_text(position, 2, bid, r);
    }
    // A requote of an empty row counts as an insert and takes a new exchange; a live row keeps its
    // exchange and gets a new size and the current price.
    const int operation = r.size == 0 ? 0 : 1;
    if (r.size == 0) r.exchange = exchanges[rng_() % exchanges.size()];
    r.size = static_cast<std::int64_t>(100 * (1 + rng_() % 30));
    r.price = row_price(bid, position);
    return depth_text(position, operation, bid, r);
}

std::string market::luld() {
    // The LULD feed drifts the price by -1, 0 or +1 tick per band, with the same 20-tick floor.
    bid_ticks_ = std::max<std::int64_t>(bid_ticks_ + static_cast<std::int64_t>(rng_() % 3) - 1, 20);
    // The reference is the midpoint. Example: 999 ticks and a spread of 2 give 10.00, so the 5%
    // band is 9.50 to 10.50; below 3.00 the band widens to 20%, and both limits are rounded to
    // cents.
    const double reference = (static_cast<double>(bid_ticks_) + static_cast<double>(spread_ticks_) / 2.0) * tick_;
    const double pct = reference >= 3.0 ? 0.05 : 0.20;
    nlohmann::ordered_json j;
    j["type"] = "Luld";
    j["data"]["symbol"] = symbol_;
    j["data"]["limit_up"] = std::round(reference * (1 + pct) * 100.0) / 100.0;
    j["data"]["limit_down"] = std::round(reference * (1 - pct) * 100.0) / 100.0;
    j["data"]["indicator"] = "B";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vemo_sim
