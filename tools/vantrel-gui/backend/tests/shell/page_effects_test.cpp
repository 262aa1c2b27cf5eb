// The back end's emitters and the shell's queue together: whatever the queue drops of a stream of
// events, and whenever the page's process ends and a new page is given the replay, the page ends up
// showing exactly what a page that drew every event shows. The page below draws from each event
// what the page script draws from it.

#include "event_queue.hpp"

#include "vantrel_gui/events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vantrel_gui::shell {
namespace {

// An application whose emissions go into a queue, as the shell's do.
class queue_app final : public application {
public:
    using application::emit;
    vantrel::result<void> emit(std::string_view event, std::string payload_json, const page_effect& effect) override {
        sent.emplace_back(std::string(event), payload_json);
        queue.push(queued_event{std::string(event), std::move(payload_json)}, effect);
        return {};
    }
    window_ptr get_window(std::string_view) override { return nullptr; }
    boost::asio::any_io_executor executor() override { return {}; }

    event_queue queue;
    std::vector<std::pair<std::string, std::string>> sent;  // every emission, none dropped
};

// What the page shows, drawn as the page script draws it.
struct page {
    bool connected = false;
    std::optional<bool> relay_linked;
    std::string status = "Disconnected";
    std::string dot = "disconnected";
    std::optional<std::string> symbol;
    std::uint64_t book = 0;  // the picture's update count
    std::string volume = "--";
    std::string vwap = "--";
    std::deque<std::pair<std::string, int>> tape;  // trade time, colour (-1, 0, 1)
    std::optional<double> last_price;
    std::string company;
    std::string luld_dot = "disconnected";
    std::optional<double> luld_band;  // shown, with its upper limit

    void show_link() {
        dot = relay_linked == true ? "connected" : "disconnected";
        status = relay_linked == true ? symbol.value_or("Connected") : "Reconnecting";
    }

    void draw(const std::string& name, const std::string& text) {
        const auto d = nlohmann::json::parse(text);
        if (name == "depth-update") {
            book = d.at("update_count").get<std::uint64_t>();
            if (d.at("total_volume").is_number() && d.at("total_volume").get<double>() > 0) {
                volume = d.at("total_volume").dump();
            }
            if (d.at("vwap").is_number() && d.at("vwap").get<double>() > 0) vwap = d.at("vwap").dump();
        } else if (name == "connection-status") {
            connected = d.at("connected").get<bool>();
            if (connected) {
                book = 0;
                volume = vwap = "--";
                tape.clear();
                last_price.reset();
                company.clear();
                luld_band.reset();
                relay_linked = false;
                symbol = d.at("symbol").is_null() ? std::nullopt
                                                  : std::optional<std::string>(d.at("symbol").get<std::string>());
                show_link();
            } else {
                dot = "disconnected";
                status = "Disconnected";
            }
        } else if (name == "relay-connection-status") {
            relay_linked = d.at("connected").get<bool>();
            if (connected) show_link();
        } else if (name == "company-info") {
            company = d.at("long_name").get<std::string>();
        } else if (name == "trade-update") {
            const double price = d.at("price").get<double>();
            const int colour = !last_price || price == *last_price ? 0 : price > *last_price ? 1 : -1;
            last_price = price;
            tape.emplace_front(d.at("time").get<std::string>(), colour);
            if (tape.size() > 200) tape.pop_back();
        } else if (name == "luld-connection-status") {
            const bool up = d.at("connected").get<bool>();
            luld_dot = up ? "connected" : "disconnected";
            if (!up) luld_band.reset();
        } else if (name == "luld-update") {
            luld_band = d.at("limit_up").get<double>();
        }
    }

    // Everything but the tape's last reference price, which is not on the screen.
    bool shows_the_same(const page& o) const {
        return connected == o.connected && status == o.status && dot == o.dot && book == o.book && volume == o.volume &&
               vwap == o.vwap && tape == o.tape && company == o.company && luld_dot == o.luld_dot &&
               luld_band == o.luld_band;
    }
};

// One random event of the session's kinds, through the back end's own emitter. Sessions last long
// enough for the tape to fill.
void emit_random(const app_handle& app, std::mt19937& rng, int i) {
    std::uniform_int_distribution<int> permille(0, 999);
    const int r = permille(rng);
    if (r < 750) {
        emit_trade_update(app, TradeUpdatePayload{std::to_string(i), 10.0 + permille(rng) % 3, 1, ""});
    } else if (r < 880) {
        DepthUpdatePayload picture;
        picture.update_count = static_cast<std::uint64_t>(i);
        const int v = permille(rng);
        picture.total_volume = v < 400 ? 0.0 : v < 450 ? std::numeric_limits<double>::infinity() : i;
        picture.vwap = permille(rng) < 500 ? 0.0 : i;
        emit_depth_update(app, picture);
    } else if (r < 910) {
        emit_company_info(app, CompanyInfoPayload{"company " + std::to_string(i), "", ""});
    } else if (r < 914) {
        const bool up = permille(rng) < 700;
        emit_connection_status(app, ConnectionStatusPayload{up, "S" + std::to_string(i), 10});
    } else if (r < 950) {
        emit_relay_connection_status(app, permille(rng) < 600);
    } else if (r < 970) {
        emit_luld_connection_status(app, permille(rng) < 600);
    } else {
        emit_luld_update(app, LuldUpdatePayload{"S", static_cast<double>(i), 1.0, std::nullopt});
    }
}

TEST(PageEffects, ThePageEndsAsIfItHadDrawnEveryEvent) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> percent(0, 99);
        auto app = std::make_shared<queue_app>();
        page shown;
        int deaths = 0;
        const int take_chance = seed % 4 == 0 ? 0 : static_cast<int>(seed % 5) + 1;
        for (int i = 0; i < 3000; ++i) {
            emit_random(app, rng, i);
            if (percent(rng) < take_chance) {
                for (const auto& e : app->queue.take_batch()) shown.draw(e.name, e.payload_json);
            }
            // Now and then the page's process ends, perhaps with a batch taken for it that never
            // ran: a new page starts from nothing and is given the replay.
            if (seed % 3 != 0 && percent(rng) == 0) {
                if (percent(rng) < 50) app->queue.take_batch();
                app->queue.replay();
                shown = page{};
                ++deaths;
            }
        }
        for (auto batch = app->queue.take_batch(); !batch.empty(); batch = app->queue.take_batch()) {
            for (const auto& e : batch) shown.draw(e.name, e.payload_json);
        }
        page direct;
        for (const auto& [name, text] : app->sent) direct.draw(name, text);
        EXPECT_TRUE(shown.shows_the_same(direct)) << "seed " << seed << ", " << deaths << " deaths";

        // And one more page, given only the replay, shows the same again.
        app->queue.replay();
        page fresh;
        for (auto batch = app->queue.take_batch(); !batch.empty(); batch = app->queue.take_batch()) {
            for (const auto& e : batch) fresh.draw(e.name, e.payload_json);
        }
        EXPECT_TRUE(fresh.shows_the_same(direct)) << "seed " << seed << ", replay at the end";
        EXPECT_LT(app->queue.kept(), 250u) << "seed " << seed;
    }
}

}  // namespace
}  // namespace vantrel_gui::shell
