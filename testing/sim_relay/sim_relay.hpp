// A simulated L2 relay and LULD feed on loopback, for trying the program without a market-data
// service, for the window tests and for the benchmarks. Not part of the product.
//
// Paths: /api/ws/l2 and /api/ws/luld (any query, api_key included, is accepted). After a client's
// subscribe message the L2 path sends the company details, a snapshot of the book, then depth
// operations by row position on several exchanges around a moving price, with trades and the
// running volume and VWAP; the LULD path sends a price band now and then. Both send a "Ping"
// heartbeat every few seconds and expect nothing back but pongs.
//
// Everything a connection receives follows from the seed and the symbol: two connections with the
// same options and symbol receive the same messages (apart from the timing of the heartbeats).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim_relay/market.hpp"

namespace vemo_sim {

struct sim_options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 30083;  // 0: ephemeral
    double rate = 50.0;          // depth operations per second; 0: as fast as the connection takes them
    std::uint64_t count = 0;     // close the L2 connection after this many depth operations; 0: never
    std::uint64_t seed = 1;
    std::chrono::milliseconds ping_interval{5000};
    std::chrono::milliseconds luld_interval{2000};
    bool trades = true;            // trades and running volume between the depth operations
    bool stop_on_signals = false;  // SIGINT and SIGTERM stop the server (for the program)
};

// Serves both paths until destroyed.
class sim_relay {
public:
    explicit sim_relay(sim_options options);
    ~sim_relay();
    sim_relay(const sim_relay&) = delete;
    sim_relay& operator=(const sim_relay&) = delete;

    std::uint16_t port() const;
    void start();  // runs the server on a thread of its own
    void run();    // runs it on the calling thread until stop()
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace vemo_sim
