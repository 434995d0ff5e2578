#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/app_state.hpp"
#include "app/tick_source.hpp"
#include "feed/channel.hpp"
#include "feed/feed_events.hpp"
#include "runtime/watch.hpp"

namespace depthpane::app {

// The four tasks that turn one connection's feed events into state and page
// events. Each ends when the L2 shutdown signal turns true, when it is
// cancelled, or when its channel ends (the transport is gone).

// Applies every depth event to the book at once; on a tick, when something
// changed since the last publication (or `set_depth` asked for one),
// publishes `depth-update`; when the book changed or trades came, keeps a
// column of the history (sent as `history-column` while the chart is
// shown). Emits `connection-status` false when the depth
// channel ends.
boost::asio::awaitable<void> depth_publisher(std::shared_ptr<AppState> state,
                                             feed::Receiver<feed::DepthEvent> events,
                                             runtime::ShutdownReceiver shutdown,
                                             std::unique_ptr<TickSource> ticks);

// Forwards every trade at once as `trade-update`, and hands it to the
// history for the next column.
boost::asio::awaitable<void> trade_publisher(std::shared_ptr<Shell> shell,
                                             std::shared_ptr<HistoryKeeper> history,
                                             feed::Receiver<feed::TradeEvent> events,
                                             runtime::ShutdownReceiver shutdown);

// Stores the positive total volume and VWAP values for the next publication.
boost::asio::awaitable<void> volume_recorder(std::shared_ptr<AppState> state,
                                             feed::Receiver<feed::RtVolumeEvent> events,
                                             runtime::ShutdownReceiver shutdown);

// Stores the company information and forwards it at once as `company-info`.
boost::asio::awaitable<void> company_info_publisher(std::shared_ptr<AppState> state,
                                                    feed::Receiver<feed::ContractInfoEvent> events,
                                                    runtime::ShutdownReceiver shutdown);

}  // namespace depthpane::app
