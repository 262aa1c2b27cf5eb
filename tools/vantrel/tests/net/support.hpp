// Helpers for the tests that run the relay client against the loopback server: a runtime thread
// that owns the client and its receivers, and a capture of the log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "vantrel/async/channel.hpp"
#include "vantrel/async/runtime.hpp"
#include "vantrel/async/task.hpp"
#include "vantrel/async/watch.hpp"
#include "vantrel/log.hpp"
#include "log_testing.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/ws_client.hpp"
#include "vantrel/ws_codec.hpp"
#include "vantrel/ws_connection.hpp"

namespace net_test {

using namespace std::chrono_literals;
namespace va = vantrel::async;
namespace net = boost::asio;

inline constexpr std::chrono::milliseconds wait_long{10000};

// Polls `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = wait_long) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What one read of a connection brought, copied out of the connection's buffer so that a test can
// look at it after the next read: a frame, the end of the stream, or an error text.
struct ws_read {
    struct frame_copy {
        vantrel::ws_frame::kind type;
        std::string data;
    };
    std::optional<frame_copy> frame;  // text, binary or close
    bool end_of_stream = false;
    std::string error;
};

inline va::task<ws_read> read_copy(vantrel::ws_connection& connection) {
    const vantrel::result<vantrel::ws_frame> read = co_await connection.read();
    ws_read copy;
    if (!read) {
        copy.error = read.error();
    } else if (read->type == vantrel::ws_frame::kind::end_of_stream) {
        copy.end_of_stream = true;
    } else {
        copy.frame = ws_read::frame_copy{read->type, std::string(read->data)};
    }
    co_return copy;
}

// Runs `f` on the runtime thread and returns its result.
template <class F>
auto on_runtime(va::runtime& rt, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> job(std::move(f));
    auto result = job.get_future();
    net::post(rt.get_executor(), [&job] { job(); });
    return result.get();
}

// A port on 127.0.0.1 that nothing listens on for as long as this lives: a socket is bound there
// and never listens, so a connection attempt is refused, and no other socket of this machine is
// given the port meanwhile (a port that is only picked and let go could be handed to a listener
// of another test running at the same time).
class closed_port {
public:
    closed_port() : socket_(io_) {
        socket_.open(net::ip::tcp::v4());
        socket_.bind({net::ip::make_address("127.0.0.1"), 0});
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // "ws://127.0.0.1:<port><target>"
    std::string url(std::string_view target = "/") const {
        return "ws://127.0.0.1:" + std::to_string(port()) + std::string(target);
    }

private:
    net::io_context io_;
    net::ip::tcp::socket socket_;
};

// One client frame as it travels on the wire (the fixture's accept_then_deaf keeps the bytes).
struct wire_frame {
    std::uint8_t opcode = 0;
    std::uint32_t mask = 0;
    std::string payload;  // unmasked
};

// The complete frames at the start of `raw`; a frame cut short at the end, or one the client
// should never have sent, ends the list. `used`, when given, gets where they end, for a reader
// that parses as the bytes come.
inline std::vector<wire_frame> client_frames(std::string_view raw, std::size_t* used = nullptr) {
    namespace wc = vantrel::ws_codec;
    std::vector<wire_frame> out;
    std::size_t at = 0;
    for (;;) {
        const wc::head_result r = wc::parse_head(raw.substr(at), wc::sender::client);
        if (r.state != wc::head_result::status::complete || raw.size() - at - r.head.size < r.head.length) break;
        wire_frame f;
        f.opcode = r.head.op;
        for (const unsigned char b : r.head.key) f.mask = (f.mask << 8) | b;
        f.payload = std::string(raw.substr(at + r.head.size, static_cast<std::size_t>(r.head.length)));
        wc::unmask(f.payload.data(), f.payload.size(), r.head.key);
        out.push_back(std::move(f));
        at += r.head.size + static_cast<std::size_t>(r.head.length);
    }
    if (used != nullptr) *used = at;
    return out;
}

struct log_line {
    std::string level;  // "DEBUG", " INFO", ... trimmed: "DEBUG", "INFO"
    std::string target;
    std::string message;
    std::string raw;
};

// Collects every log line (DEBUG included) while it lives.
class log_capture {
public:
    log_capture() {
        vantrel::log::install_for_test([this](std::string_view line) { add(line); }, false, vantrel::log::level::debug);
    }
    ~log_capture() { vantrel::log::uninstall_for_test(); }

    std::vector<log_line> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

    // Waits until `count` lines with this message (and level, when given) have been written.
    bool wait_for(std::string_view message, std::size_t count = 1, std::string_view level = {},
                  std::chrono::milliseconds timeout = wait_long) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return count_locked(message, level) >= count; });
    }

    // Waits until a line starting with `prefix` has been written; returns it.
    std::optional<log_line> wait_for_prefix(std::string_view prefix, std::size_t index = 0,
                                            std::chrono::milliseconds timeout = wait_long) const {
        std::unique_lock lock(m_);
        std::optional<log_line> found;
        cv_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const log_line& l : lines_) {
                if (l.message.starts_with(prefix) && seen++ == index) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::size_t count(std::string_view message, std::string_view level = {}) const {
        std::lock_guard lock(m_);
        return count_locked(message, level);
    }

    std::size_t count_level(std::string_view level) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const log_line& l : lines_) n += l.level == level;
        return n;
    }

private:
    std::size_t count_locked(std::string_view message, std::string_view level) const {
        std::size_t n = 0;
        for (const log_line& l : lines_) {
            n += l.message == message && (level.empty() || l.level == level);
        }
        return n;
    }

    void add(std::string_view raw) {
        // "<timestamp> <LEVEL> <target>: <message>\n", the level right-aligned in five columns.
        log_line l;
        l.raw = std::string(raw);
        std::string_view rest = raw;
        if (rest.ends_with('\n')) rest.remove_suffix(1);
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        const std::size_t level_end = rest.find(' ');
        l.level = std::string(rest.substr(0, level_end));
        rest.remove_prefix(std::min(level_end + 1, rest.size()));
        const std::size_t target_end = rest.find(": ");
        l.target = std::string(rest.substr(0, target_end));
        if (target_end != std::string_view::npos) l.message = std::string(rest.substr(target_end + 2));
        {
            std::lock_guard lock(m_);
            lines_.push_back(std::move(l));
        }
        cv_.notify_all();
    }

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<log_line> lines_;
};

struct capacities {
    std::size_t depth = 1000;
    std::size_t trade = 1000;
    std::size_t volume = 200;
    std::size_t company = 4;
};

// One relay client on its own runtime thread, with the receiving ends of its four channels. The
// receivers live on the runtime thread and are reached only through the members below.
class relay_client_run {
public:
    relay_client_run(std::string url, std::string symbol = "ABAT", capacities caps = {},
                     std::chrono::milliseconds reconnect_delay = 100ms, vantrel::ws_options connection = {}) {
        rt_.start();
        on_runtime(rt_, [&] {
            auto [dtx, drx] = va::make_channel<vantrel::DepthUpdate>(caps.depth);
            auto [ttx, trx] = va::make_channel<vantrel::Trade>(caps.trade);
            auto [vtx, vrx] = va::make_channel<vantrel::RtVolume>(caps.volume);
            auto [ctx, crx] = va::make_channel<vantrel::CompanyInfo>(caps.company);
            depth_.emplace(std::move(drx));
            trade_.emplace(std::move(trx));
            volume_.emplace(std::move(vrx));
            company_.emplace(std::move(crx));
            vantrel::relay_client_options options;
            options.reconnect_delay = reconnect_delay;
            options.connection = connection;
            auto [ltx, lrx] = va::make_watch(false);
            options.link_state = std::move(ltx);
            link_recorder_ = va::spawn(rt_.get_executor(), record_link(std::move(lrx), link_));
            client_ = va::spawn(rt_.get_executor(),
                                vantrel::run_relay_client(url, symbol, std::move(dtx), std::move(ttx), std::move(vtx),
                                                          std::move(ctx), std::move(options)));
            return 0;
        });
    }

    ~relay_client_run() {
        rt_.stop();  // the receivers and the client's frame go after the thread has stopped
    }

    va::runtime& runtime() { return rt_; }

    // Takes `n` items from a channel, waiting for them to arrive.
    std::vector<vantrel::DepthUpdate> take_depth(std::size_t n) { return take(depth_, n); }
    std::vector<vantrel::Trade> take_trades(std::size_t n) { return take(trade_, n); }
    std::vector<vantrel::RtVolume> take_volumes(std::size_t n) { return take(volume_, n); }
    std::vector<vantrel::CompanyInfo> take_companies(std::size_t n) { return take(company_, n); }

    // Takes whatever each channel holds now.
    void drain_into(std::vector<vantrel::DepthUpdate>& depth, std::vector<vantrel::Trade>& trades,
                    std::vector<vantrel::RtVolume>& volumes, std::vector<vantrel::CompanyInfo>& companies) {
        on_runtime(rt_, [&] {
            take_now(depth_, depth);
            take_now(trade_, trades);
            take_now(volume_, volumes);
            take_now(company_, companies);
            return 0;
        });
    }

    std::size_t depth_size() {
        return on_runtime(rt_, [&] { return depth_ ? depth_->size() : 0; });
    }
    std::size_t trade_size() {
        return on_runtime(rt_, [&] { return trade_ ? trade_->size() : 0; });
    }

    void drop_depth() {
        on_runtime(rt_, [&] {
            depth_.reset();
            return 0;
        });
    }
    void drop_trade() {
        on_runtime(rt_, [&] {
            trade_.reset();
            return 0;
        });
    }
    void drop_volume() {
        on_runtime(rt_, [&] {
            volume_.reset();
            return 0;
        });
    }
    void drop_company() {
        on_runtime(rt_, [&] {
            company_.reset();
            return 0;
        });
    }
    void drop_all() {
        on_runtime(rt_, [&] {
            depth_.reset();
            trade_.reset();
            volume_.reset();
            company_.reset();
            return 0;
        });
    }

    // Every link state the client has reported, in order, and whether it has let go of the link.
    std::vector<bool> link_reports() {
        return on_runtime(rt_, [&] { return link_->values; });
    }
    bool link_released() {
        return on_runtime(rt_, [&] { return link_->released; });
    }

    bool client_done() {
        return on_runtime(rt_, [&] { return client_.done(); });
    }
    bool wait_client_done(std::chrono::milliseconds timeout = wait_long) {
        return eventually([&] { return client_done(); }, timeout);
    }

private:
    struct link_record {
        std::vector<bool> values;
        bool released = false;
    };

    static va::task<void> record_link(va::watch_receiver link, std::shared_ptr<link_record> out) {
        for (;;) {
            const bool changed = co_await link.wait_changed();
            if (!changed) break;
            out->values.push_back(link.value());
        }
        out->released = true;
    }

    template <class T>
    static void take_now(std::optional<va::receiver<T>>& rx, std::vector<T>& out) {
        while (rx) {
            std::optional<T> item = rx->try_receive();
            if (!item) break;
            out.push_back(std::move(*item));
        }
    }

    template <class T>
    std::vector<T> take(std::optional<va::receiver<T>>& rx, std::size_t n) {
        std::vector<T> out;
        eventually([&] {
            on_runtime(rt_, [&] {
                while (rx && out.size() < n) {
                    std::optional<T> item = rx->try_receive();
                    if (!item) break;
                    out.push_back(std::move(*item));
                }
                return 0;
            });
            return out.size() >= n;
        });
        return out;
    }

    va::runtime rt_;
    std::optional<va::receiver<vantrel::DepthUpdate>> depth_;
    std::optional<va::receiver<vantrel::Trade>> trade_;
    std::optional<va::receiver<vantrel::RtVolume>> volume_;
    std::optional<va::receiver<vantrel::CompanyInfo>> company_;
    va::task_handle client_;
    std::shared_ptr<link_record> link_ = std::make_shared<link_record>();
    va::task_handle link_recorder_;
};

}  // namespace net_test
