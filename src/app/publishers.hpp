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
                                             std::shared_ptr<AlertWatch> alerts,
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

// What the tasks above do with one event or tick, for a caller that applies a
// feed's events itself, in order (a replay).

// At a tick: publishes `depth-update` when the book changed or a new depth
// asks for one, and keeps a column of the history when the book changed or
// trades came. The book is locked once for both.
void publish_tick(AppState& state, bool book_changed, bool depth_requested);
// Publishes `depth-update` for the book as it stands between two ticks (a
// replay that stepped or jumped there). Its figures are those a tick would
// give now, worked out on a copy: the statistics, which count publications,
// and the history stay as the last tick left them.
void publish_between_ticks(AppState& state);
void publish_trade(Shell& shell, HistoryKeeper& history, AlertWatch& alerts,
                   feed::TradeEvent trade);
void store_volume(AppState& state, const feed::RtVolumeEvent& volume);
void publish_company_info(AppState& state, feed::ContractInfoEvent info);

}  // namespace depthpane::app
