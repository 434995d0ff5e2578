// The end of a feed, for real: the WebSocket transport stops for good once a
// consumer of its events is gone, and the depth publisher, still reading,
// reports that end to the page. Relay simulator on a loopback port, real
// transport, real depth publisher; ticks made by the test.

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/publishers.hpp"
#include "feed/feed_channels.hpp"
#include "log_capture.hpp"
#include "manual_ticks.hpp"
#include "recording_shell.hpp"
#include "relay/relay_server.hpp"
#include "relay_messages.hpp"
#include "runtime/task.hpp"
#include "wait.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using testing::depth_message;
using testing::events_named;
using testing::send;
using testing::trade_message;

TEST(TransportEnd, AGoneConsumerEndsTheFeedAndTheDepthPublisherReportsIt) {
  testing::LogCapture logs;
  relay::Scenario scenario;
  // The trade finds its channel closed; the depth row after it must never
  // arrive, and the relay must see no second connection.
  scenario.on(0, {relay::step::AwaitSubscribe{},
                  send(depth_message("ABAT", 0, 0, "bid", 10.0, 100, "NSDQ")),
                  send(trade_message("ABAT", "09:30:00", 10.0, 5, "NSDQ")),
                  send(depth_message("ABAT", 1, 0, "bid", 9.99, 100, "NSDQ"))});
  relay::RelayOptions relay_options;
  relay_options.port = 0;
  relay_options.scenario = std::move(scenario);
  relay::BackgroundRelay relay(std::move(relay_options));
  auto port = relay.start();
  ASSERT_TRUE(port) << port.error();

  boost::asio::thread_pool pool{2};
  auto executor = pool.get_executor();
  auto shell = std::make_shared<testing::RecordingShell>();
  LaunchConfig config;
  config.ibkr_rows = 7;
  auto state = AppState::create(executor, config, shell, AppOptions{});
  state->symbol.set("ABAT");
  state->connected.set(true);
  testing::ManualClock clock;
  std::optional<runtime::ShutdownSender> shutdown{false};

  auto [senders, receivers] = feed::make_feed_channels(executor);
  { auto nobody_reads_trades = std::move(receivers.trade); }
  auto publisher = runtime::TaskHandle::spawn(
      executor, depth_publisher(state, std::move(receivers.depth), shutdown->subscribe(executor),
                                clock.factory()(executor)));
  ws_client::WsFeedOptions options;
  options.reconnect_delay = 50ms;
  options.status = state->feed_status->start(FeedName::l2);
  auto transport = runtime::TaskHandle::spawn(
      executor,
      ws_client::ws_feed_task("ABAT", relay.server().url(relay::Endpoint::l2),
                              shutdown->subscribe(executor), std::move(senders), options));

  ASSERT_TRUE(testing::eventually([&] { return transport.finished() && publisher.finished(); }));

  auto statuses = events_named(shell->events.lines(), event_name::kConnectionStatus);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":7})");
  EXPECT_FALSE(state->connected.get());
  EXPECT_EQ(state->book.lock()->update_count(), 1u) << "only the row before the trade arrived";
  EXPECT_EQ(logs.count("Receiver dropped, closing WS"), 1u);
  EXPECT_EQ(logs.count("WS depth stream ended"), 1u);
  EXPECT_EQ(logs.count("reconnecting"), 0u);
  // The transport's end reaches the page as the feed's end, with the time of
  // the one message it handed over.
  std::vector<std::string> feed_states;
  for (const auto& status : events_named(shell->events.lines(), event_name::kFeedStatus))
    feed_states.push_back(status["feed"].get<std::string>() + " " +
                          status["state"].get<std::string>());
  EXPECT_EQ(feed_states, (std::vector<std::string>{"l2 connecting", "l2 live", "l2 closed"}));
  EXPECT_EQ(state->feed_status->status(FeedName::l2).state, feed::FeedState::closed);
  EXPECT_TRUE(state->feed_status->status(FeedName::l2).last_message_ms);
  EXPECT_EQ(relay.server().observe().l2.size(), 1u) << "the transport must not reconnect";

  shutdown.reset();
  pool.join();
}

}  // namespace
}  // namespace depthpane::app
