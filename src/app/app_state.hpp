#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/alert_watch.hpp"
#include "app/feed_status_board.hpp"
#include "app/guarded.hpp"
#include "app/history_keeper.hpp"
#include "app/replay_control.hpp"
#include "app/replay_output.hpp"
#include "app/tick_source.hpp"
#include "book/book_stats.hpp"
#include "book/order_book.hpp"
#include "luld/luld_client.hpp"
#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"
#include "quic_client/quic_feed_task.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "startup/launch_config.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace depthpane::app {

// The connection settings, under one lock as a whole.
struct ConnectionSettings {
  std::string remote;  // the L2 WebSocket URL
  std::string luld_ws_url;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> api_key;
};

// The smallest display depth that `connect` and `set_depth` store.
inline constexpr std::uint64_t kMinimumDepth = 10;

// How a playing replay reaches the page.
struct ReplayTiming {
  // How often what it made is sent (the newest book, the trades, the
  // history); zero sends every event at once.
  std::chrono::steady_clock::duration release_interval = std::chrono::milliseconds(100);
  // How often its position is reported when every event goes at once.
  std::chrono::steady_clock::duration status_interval = std::chrono::milliseconds(250);
};

// Timing of the background tasks; tests shorten or control it.
struct AppOptions {
  TickSourceFactory make_ticks = interval_ticks();
  // Its reads paced on the publications' grid.
  ws_client::WsFeedOptions ws_feed{.read_pacing = kPublishInterval};
  quic_client::QuicFeedOptions quic_feed;
  LuldOptions luld;
  // How often a live feed's newest message time may go to the page.
  std::chrono::steady_clock::duration feed_status_refresh = std::chrono::seconds(1);
  HistoryOptions history;
  ReplayTiming replay;
};

// The one state record that the page's commands and every background task
// share. Each field has its own lock and is held for one read or write at a
// time; only `get_state` holds several (always in the order it lists them,
// the feed status board's last).
// `connect_lock` is held by the connect procedure across its waits, so it is
// an asynchronous lock.
class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(boost::asio::any_io_executor executor,
                                          const LaunchConfig& config, std::shared_ptr<Shell> shell,
                                          AppOptions options = {});

  const boost::asio::any_io_executor& executor() const { return executor_; }
  Shell& shell() { return *shell_; }
  const std::shared_ptr<Shell>& shared_shell() const { return shell_; }
  const AppOptions& options() const { return options_; }

  Guarded<std::optional<std::string>> symbol;
  Guarded<ConnectionSettings> settings;
  Guarded<book::BookStats> stats;
  Guarded<bool> connected{false};
  Guarded<std::optional<CompanyInfoPayload>> company_info;
  Guarded<std::int32_t> ibkr_rows;
  Guarded<std::uint64_t> depth;
  Guarded<std::optional<runtime::ShutdownSender>> l2_shutdown;
  Guarded<std::optional<runtime::TaskHandle>> depth_task;
  Guarded<std::optional<runtime::TaskHandle>> trade_task;
  Guarded<std::optional<runtime::TaskHandle>> rt_volume_task;
  Guarded<std::optional<runtime::TaskHandle>> company_info_task;
  Guarded<double> total_volume{0.0};
  Guarded<double> vwap{0.0};
  Guarded<bool> stats_visible{true};
  Guarded<bool> always_on_top{false};
  Guarded<bool> luld_enabled;
  Guarded<std::optional<runtime::ShutdownSender>> luld_shutdown;
  Guarded<std::optional<runtime::TaskHandle>> luld_task;
  Guarded<book::OrderBook> book;
  runtime::AsyncMutex connect_lock;
  std::atomic<bool> depth_changed{false};
  // The status of the L2 and LULD feeds (its own lock), and the task of the
  // connection that sends the newest message times to the page.
  const std::shared_ptr<FeedStatusBoard> feed_status;
  Guarded<std::optional<runtime::TaskHandle>> feed_status_task;
  // The book's history of the connection (its own lock), and whether the
  // page shows it (new columns go to the page only then).
  const std::shared_ptr<HistoryKeeper> history;
  Guarded<bool> chart_visible;
  // What the trader watches for beyond the book, and the alerts it sets off.
  Guarded<WatchSettings> watch;
  const std::shared_ptr<AlertWatch> alerts;
  // The replay, when the program plays a recording instead of a relay's
  // feed, and its task.
  Guarded<std::shared_ptr<ReplayControl>> replay;
  Guarded<std::optional<runtime::TaskHandle>> replay_task;
  // The task reading the recording through for the replay's index.
  Guarded<std::optional<runtime::TaskHandle>> replay_index_task;
  // Where a replay's events go before the front end's shell; none without one.
  const std::shared_ptr<ReplayOutput>& replay_output() const { return replay_output_; }

  AppState(boost::asio::any_io_executor executor, const LaunchConfig& config,
           std::shared_ptr<Shell> shell, AppOptions options);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shell> shell_;
  AppOptions options_;
  std::shared_ptr<ReplayOutput> replay_output_;
};

}  // namespace depthpane::app
