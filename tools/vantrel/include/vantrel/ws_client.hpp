// The L2 relay client: one task per session that connects to the relay, subscribes to the symbol,
// decodes relay messages and delivers them on the session's four channels, reconnecting 5 seconds
// after every loss or failed attempt (the connection's own limits make a silent relay a loss:
// see ws_options).
//
// It ends only when it finds a consumer gone: a failed delivery of a depth operation, a trade or
// a volume item ends it, and so does the depth receiver's end, whatever the client is waiting for
// at that moment (connecting, a handshake, a silent relay, the pause before the next attempt), so
// that a stopped session's client leaves at once. A failed company or snapshot delivery does not
// end it by itself. On its end the connection is closed without a close frame.
//
// Back-pressure: every delivery waits for room, and nothing is read from the relay meanwhile; that
// wait does not count as the relay's silence.
// Runtime thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantrel/async/channel.hpp"
#include "vantrel/async/watch.hpp"
#include "vantrel/feed_link.hpp"
#include "vantrel/protocol.hpp"
#include "vantrel/ws_connection.hpp"

namespace vantrel {

struct relay_client_options {
    // The pause after a lost connection or a failed attempt.
    std::chrono::steady_clock::duration reconnect_delay = feed_retry_delay;
    ws_options connection;
    // When given, the state of the relay link: set true after each successful subscribe and false
    // when that connection is lost. The link counts as down until the first subscribe; the sender
    // goes (closing the watch) when the client ends.
    std::optional<async::watch_sender> link_state;
};

async::task<void> run_relay_client(std::string url, std::string symbol, async::sender<DepthUpdate> depth_tx,
                                   async::sender<Trade> trade_tx, async::sender<RtVolume> volume_tx,
                                   async::sender<CompanyInfo> company_tx);

async::task<void> run_relay_client(std::string url, std::string symbol, async::sender<DepthUpdate> depth_tx,
                                   async::sender<Trade> trade_tx, async::sender<RtVolume> volume_tx,
                                   async::sender<CompanyInfo> company_tx, relay_client_options options);

// Delivers a snapshot message's entries (every bid, then every ask) one at a time as inserts,
// each as soon as it is built, waiting for room; stops at the first failed delivery. Logs nothing.
async::task<void> send_snapshot(const nlohmann::json& message, async::sender<DepthUpdate>& depth_tx);

}  // namespace vantrel
