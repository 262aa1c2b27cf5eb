#pragma once
// The four tasks of a session, one per channel of the relay client. Each loops on a selection that
// looks at the session's stop signal first, so a stop wins over waiting items; each ends on its
// own when the stop signal is set (or closed) or when its channel has been drained after the relay
// client ended. Runtime thread only.

#include "vantrel_gui/app_state.hpp"
#include "vantrel_gui/shell.hpp"

#include <vantrel/async/channel.hpp>
#include <vantrel/async/task.hpp>
#include <vantrel/async/watch.hpp>
#include <vantrel/protocol.hpp>

#include <chrono>
#include <memory>

namespace vantrel_gui {

// The picture rate of the depth task.
inline constexpr std::chrono::milliseconds depth_picture_period{100};

// Applies every depth operation to the state's book as it arrives and, on a 100 ms tick, emits
// "depth-update" when the book or the display depth changed since the last picture. When the
// depth stream ends it marks the session as not connected and emits "connection-status" false.
vantrel::async::task<void> depth_task(app_handle app, std::shared_ptr<AppState> state,
                                      vantrel::async::receiver<vantrel::DepthUpdate> depth_rx,
                                      vantrel::async::watch_receiver stop);

// Emits every trade as "trade-update", one event per trade.
vantrel::async::task<void> trade_task(app_handle app, vantrel::async::receiver<vantrel::Trade> trade_rx,
                                      vantrel::async::watch_receiver stop);

// Stores the running volume and VWAP (only values above 0.0); the next picture carries them.
vantrel::async::task<void> volume_task(std::shared_ptr<AppState> state,
                                       vantrel::async::receiver<vantrel::RtVolume> volume_rx,
                                       vantrel::async::watch_receiver stop);

// Stores each company description in the state and emits it as "company-info".
vantrel::async::task<void> company_info_task(app_handle app, std::shared_ptr<AppState> state,
                                             vantrel::async::receiver<vantrel::CompanyInfo> company_rx,
                                             vantrel::async::watch_receiver stop);

}  // namespace vantrel_gui
