#pragma once

// The application's real path, measured the same way by the benchmarks that
// compare against it: the relay simulator's firehose of depth messages over
// loopback into the connect procedure, the WebSocket transport, the depth
// channel and the depth publisher, timed until the book has taken them all.

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "book/order_book.hpp"
#include "common/cpu_time.hpp"
#include "record/recorder.hpp"
#include "relay/market.hpp"
#include "relay/relay_server.hpp"

namespace depthpane::bench {

struct Figures {
  std::uint64_t received = 0;
  double seconds = 0;
  double process_cpu = 0;  // seconds, whole process
  double client_cpu = 0;   // seconds, the client's threads
  std::string verdict;     // real path: how the final book compares
  double rate() const { return static_cast<double>(received) / seconds; }
};

// A relay on a port of its own that pours `messages` depth messages into its
// first connection once it subscribes, after the opening snapshot when
// `snapshot` (the real path's book must then end equal to the simulator's).
inline std::unique_ptr<relay::BackgroundRelay> start_firehose_relay(std::uint64_t messages,
                                                                    bool snapshot) {
  relay::RelayOptions options;
  options.port = 0;
  auto scenario = relay::Scenario::parse(
      "{\"unscripted\":\"last\"}\n{\"connection\":0}\n{\"await_subscribe\":true}\n"
      "{\"firehose\":{\"count\":" +
      std::to_string(messages) + (snapshot ? ",\"snapshot\":true" : "") + "}}\n");
  if (!scenario) {
    std::fprintf(stderr, "%s\n", scenario.error().c_str());
    return nullptr;
  }
  options.scenario = std::move(*scenario);
  auto relay = std::make_unique<relay::BackgroundRelay>(std::move(options));
  if (auto port = relay->start(); !port) {
    std::fprintf(stderr, "relay: %s\n", port.error().c_str());
    return nullptr;
  }
  return relay;
}

// Counts depth-update events; the payloads are built and dropped as a page
// would receive them.
class CountingShell final : public app::Shell {
 public:
  std::atomic<std::uint64_t> depth_updates{0};

  void emit(std::string_view event, std::string) override {
    if (event == "depth-update")
      ++depth_updates;
  }
  void set_main_title(std::string_view) override {}
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> close_window() override { return {}; }
  std::string_view name() const override { return "bench"; }
};

// The book the simulator holds after its opening snapshot and `messages`
// firehose changes, as an order book.
inline book::OrderBook simulator_book(std::uint64_t seed, const std::string& symbol,
                                      std::uint64_t messages, std::size_t& snapshot_rows) {
  relay::SyntheticMarket market(seed, symbol);
  snapshot_rows = market.snapshot().size();
  for (std::uint64_t i = 0; i < messages; ++i)
    market.next_depth();
  book::OrderBook book(symbol);
  for (const auto& row : market.snapshot())
    book.apply_event(feed::DepthEvent{
        std::string(relay::exchange_name(row.exchange)), relay::to_price(row.price), row.size,
        row.position, row.bid ? feed::Side::Bid : feed::Side::Ask, feed::DepthOperation::Insert});
  return book;
}

// Rows by position: the book's storage order, and with it the order of
// equal sizes inside a level, depends on the history of removals.
inline std::vector<book::SideMap::value_type> sorted_rows(const book::SideMap& side) {
  std::vector<book::SideMap::value_type> rows(side.begin(), side.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

inline std::string compare_books(const book::OrderBook& got, const book::OrderBook& want) {
  if (sorted_rows(got.bids()) != sorted_rows(want.bids()) ||
      sorted_rows(got.asks()) != sorted_rows(want.asks()))
    return "final book DIFFERS from the simulator's";
  return "final book equals the simulator's (" + std::to_string(want.bids().size()) + " bid and " +
         std::to_string(want.asks().size()) + " ask rows, row by row)";
}

// The application's own path: connect procedure, ws_feed_task, depth channel,
// depth publisher. Done once the book has taken every event.
// `alert_rules` are set as a trader would set them before the connect;
// `recorder` (none: not recorded) takes every message, as with --record.
inline Figures run_real_path(const std::string& url, std::uint64_t seed, std::uint64_t messages,
                             int threads, bool keep_history, std::uint64_t& depth_updates,
                             std::vector<app::AlertRule> alert_rules = {},
                             record::Recorder* recorder = nullptr) {
  std::size_t snapshot_rows = 0;
  const book::OrderBook want = simulator_book(seed, "AAPL", messages, snapshot_rows);
  const std::uint64_t expected = snapshot_rows + messages;

  Figures figures;
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::io_context io(threads);
  auto work = asio::make_work_guard(io);
  auto shell = std::make_shared<CountingShell>();
  app::LaunchConfig config;
  config.remote = url;
  config.protocol = "ws";
  app::AppOptions options;
  options.history.enabled = keep_history;
  options.ws_feed.recorder = recorder;
  auto state = app::AppState::create(io.get_executor(), config, shell, options);
  state->alerts->set_rules(std::move(alert_rules));
  const double cpu_before = process_cpu_seconds();
  std::promise<double> client_cpu;
  std::thread runner([&] { client_cpu.set_value(run_threads(io, threads)); });
  const auto started = Clock::now();
  asio::co_spawn(io, app::connect_procedure(state, "AAPL"), asio::detached);
  // The book's counter, looked at every millisecond: the publisher ticks only
  // every 100 ms, too coarse to time the end of a two-second run.
  const auto give_up = started + std::chrono::seconds(120);
  std::uint64_t applied = 0;
  while (applied < expected && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    applied = state->book.lock()->update_count();
  }
  const auto last = Clock::now();
  figures.process_cpu = process_cpu_seconds() - cpu_before;
  figures.received = applied - std::min<std::uint64_t>(applied, snapshot_rows);
  figures.seconds = std::chrono::duration<double>(last - started).count();
  figures.verdict = compare_books(*state->book.lock(), want);
  asio::co_spawn(io, app::stop_procedure(*state), asio::use_future).get();
  work.reset();
  figures.client_cpu = client_cpu.get_future().get();
  runner.join();
  depth_updates = shell->depth_updates;
  return figures;
}

}  // namespace depthpane::bench
