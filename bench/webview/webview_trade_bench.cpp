// Trade events through the bridge into the page's time-and-sales tape in the real web view,
// against the bridge's own ceiling (events with an empty payload and a listener that only counts),
// measured side by side in one run, plus the resident memory of the program (UI, web and network
// processes).
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/release/tools/vantrel-gui/webview_trade_bench [events] [rounds]
//
// Each round emits `events` events of one kind from the runtime thread as fast as it can, then a
// mark; the time runs from the first emission to the page's answer to the mark, so it covers the
// queue, the script calls and the page's listeners (the tape keeps its 200 rows). Empty and trade
// rounds alternate so that both see the same machine.

#include "desktop_shell.hpp"

#include "vantrel_gui/commands.hpp"
#include "vantrel_gui/events.hpp"
#include "vantrel_gui/startup.hpp"

#include <vantrel/log.hpp>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace vantrel_gui;
using clock_type = std::chrono::steady_clock;

namespace {

struct mark {
    int round = -1;
    long empties = 0;
    int tape_rows = 0;
    clock_type::time_point at;
};

struct bench_shared {
    std::mutex mutex;
    std::condition_variable changed;
    app_handle app;
    bool ready = false;
    std::optional<mark> last;
};

bench_shared shared;

bool dispatch(invoke_call call) {
    if (call.command == "bench_ready") {
        {
            std::lock_guard lock(shared.mutex);
            shared.ready = true;
            shared.app = call.app;
        }
        shared.changed.notify_all();
        call.respond(answer::null());
        return true;
    }
    if (call.command == "bench_mark") {
        mark m{call.args.at("round").get<int>(), call.args.at("empties").get<long>(),
               call.args.at("tape_rows").get<int>(), clock_type::now()};
        {
            std::lock_guard lock(shared.mutex);
            shared.last = m;
        }
        shared.changed.notify_all();
        call.respond(answer::null());
        return true;
    }
    return invoke_handler(std::move(call));
}

long resident_kib(pid_t pid) {
    long total = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) total += std::strtol(line.c_str() + 6, nullptr, 10);
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &parent) == 2 && parent == pid) {
            total += resident_kib(std::stoi(name));
        }
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Emits one round on the runtime thread and waits for the page's answer to its mark. Trades go out
// as the trade task emits them (encoded each time, with what they change on the page); the other
// events as they are.
double run_round(int round, const std::vector<std::string>& payloads, const char* event, int events,
                 const std::vector<TradeUpdatePayload>* trades = nullptr) {
    const auto start = clock_type::now();
    auto app = shared.app;
    boost::asio::post(app->executor(), [app, &payloads, event, events, round, trades] {
        for (int i = 0; i < events; ++i) {
            if (trades) emit_trade_update(app, (*trades)[static_cast<std::size_t>(i) % trades->size()]);
            else app->emit(event, payloads[static_cast<std::size_t>(i) % payloads.size()]);
        }
        app->emit("bench-mark", fmt::format(R"({{"round":{}}})", round));
    });
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.last && shared.last->round == round; });
    const double seconds = std::chrono::duration<double>(shared.last->at - start).count();
    return events / seconds;
}

void drive(int events, int rounds) {
    {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [] { return shared.ready; });
    }
    // Trades as the trade task writes them: a moving price, a few exchanges.
    std::vector<TradeUpdatePayload> records;
    std::vector<std::string> trades;
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "IEX", ""};
    for (int i = 0; i < 997; ++i) {
        records.push_back(TradeUpdatePayload{fmt::format("09:30:{:02}.{:03}", i % 60, i % 1000),
                                             12.30 + (i % 17) * 0.01, 100 + (i % 9) * 50, exchanges[i % 5]});
        trades.push_back(to_json_text(records.back()));
    }
    const std::vector<std::string> empties{"{}"};

    // One untimed pair warms up the page's code paths.
    run_round(0, empties, "bench-empty", events / 4);
    run_round(1, trades, "trade-update", events / 4, &records);

    std::vector<double> empty_rates;
    std::vector<double> trade_rates;
    std::vector<double> bare_rates;
    int round = 2;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            empty_rates.push_back(run_round(round++, empties, "bench-empty", events));
            trade_rates.push_back(run_round(round++, trades, "trade-update", events, &records));
        } else {
            trade_rates.push_back(run_round(round++, trades, "trade-update", events, &records));
            empty_rates.push_back(run_round(round++, empties, "bench-empty", events));
        }
        bare_rates.push_back(run_round(round++, trades, "bench-trade", events));
        std::printf("round %d: empty %.0f/s, trade %.0f/s, trade payload to a counting listener %.0f/s\n", r + 1,
                    empty_rates.back(), trade_rates.back(), bare_rates.back());
    }
    mark last;
    {
        std::lock_guard lock(shared.mutex);
        last = *shared.last;
    }
    const double ceiling = median(empty_rates);
    const double tape = median(trade_rates);
    std::printf("\n%d events per round, %d rounds (medians)\n", events, rounds);
    std::printf("bridge ceiling (empty events): %10.0f events/s\n", ceiling);
    std::printf("trades into the tape:          %10.0f events/s  (%.2f of the ceiling; goal >= 0.50: %s)\n", tape,
                tape / ceiling, tape >= ceiling / 2 ? "met" : "NOT met");
    std::printf("trade payloads, counting listener: %10.0f events/s  (the bridge's share of a trade)\n",
                median(bare_rates));
    std::printf("tape rows kept: %d\n", last.tape_rows);
    std::printf("resident memory (UI + web processes): %.1f MiB\n", resident_kib(getpid()) / 1024.0);
    std::fflush(stdout);

    if (auto window = shared.app->get_window(main_window_label)) window->close();
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Warnings and errors only: the benchmark's own lines are the report.
    vantrel::log::install(false);
    shell::install_platform_log_bridge();
    auto ctx = shell::generate_context();
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 1;
    }
    std::thread(drive, events, rounds).detach();
    StartupOptions options;
    options.settings.remote = "ws://127.0.0.1:1";
    options.settings.luld_ws_url = "ws://127.0.0.1:1";
    options.depth = 15;
    options.ibkr_rows = 10;
    shell::run(shell::builder{[options](const app_handle& app) { setup(app, options); }, dispatch}, *ctx);
}
