// vemo-sim-relay: a simulated L2 relay and LULD feed on loopback (see sim_relay.hpp).
//
//   vemo-sim-relay                      # ws://127.0.0.1:30083/api/ws/l2 and /api/ws/luld, 50 ops/s
//   vemo-sim-relay --rate 0 --count 1000000   # flood a million depth operations, then close
#include <cstdio>

#include <CLI/CLI.hpp>

#include "sim_relay/sim_relay.hpp"

int main(int argc, char** argv) {
    vemo_sim::sim_options options;
    long long ping_ms = options.ping_interval.count();
    long long luld_ms = options.luld_interval.count();
    bool no_trades = false;

    CLI::App app{"Simulated L2 relay and LULD feed for Vemo (loopback only)"};
    app.add_option("--address", options.address, "Loopback address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on (0: any free port)")->capture_default_str();
    app.add_option("--rate", options.rate, "Depth operations per second (0: as fast as possible)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--count", options.count, "Close the L2 connection after this many depth operations (0: never)")
        ->capture_default_str();
    app.add_option("--seed", options.seed, "Seed of the simulated market")->capture_default_str();
    app.add_option("--ping-ms", ping_ms, "Interval of the Ping heartbeats")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--luld-ms", luld_ms, "Interval of the LULD bands")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-trades", no_trades, "Send depth operations only");
    CLI11_PARSE(app, argc, argv);

    options.ping_interval = std::chrono::milliseconds(ping_ms);
    options.luld_interval = std::chrono::milliseconds(luld_ms);
    options.trades = !no_trades;
    options.stop_on_signals = true;
    if (options.address != "127.0.0.1" && options.address != "::1" && options.address != "localhost") {
        std::fprintf(stderr, "vemo-sim-relay listens on loopback only (127.0.0.1 or ::1)\n");
        return 2;
    }
    if (options.address == "localhost") options.address = "127.0.0.1";

    try {
        vemo_sim::sim_relay relay(options);
        const bool v6 = options.address.find(':') != std::string::npos;
        const std::string host = v6 ? "[" + options.address + "]" : options.address;
        std::printf("vemo-sim-relay: ws://%s:%u/api/ws/l2 and ws://%s:%u/api/ws/luld\n", host.c_str(),
                    static_cast<unsigned>(relay.port()), host.c_str(), static_cast<unsigned>(relay.port()));
        std::fflush(stdout);
        relay.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vemo-sim-relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
