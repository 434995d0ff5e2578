// End to end in one process: the headless front end's command loop, the
// application core, the real WebSocket transport and the relay simulator on
// a loopback port. Publication ticks are made by the test.

#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <vector>

#include "app/auto_connect.hpp"
#include "log_capture.hpp"
#include "manual_ticks.hpp"
#include "relay/relay_server.hpp"
#include "relay_messages.hpp"
#include "session_harness.hpp"
#include "wait.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using testing::contract_info_message;
using testing::depth_message;
using testing::events_named;
using testing::is_event;
using testing::Json;
using testing::rt_volume_message;
using testing::send;
using testing::snapshot_message;
using testing::trade_message;

// A relay that runs `scenario`, and a headless session pointed at it.
class EndToEnd : public ::testing::Test {
 protected:
  // The relay starts first because the session's URLs need its port. protocol_ and
  // feed_status_refresh_ are read here, so a test has to set them before the call. A failed ASSERT
  // leaves this helper but not the calling test.
  void start(relay::Scenario scenario, relay::RelayOptions options = {},
             const std::optional<std::string>& api_key = std::nullopt,
             const std::string& remote_query = "") {
    // Port 0 lets the system pick a free port, whatever the caller's options hold, so runs side by
    // side don't collide.
    options.port = 0;
    options.scenario = std::move(scenario);
    relay_.emplace(std::move(options));
    auto port = relay_->start();
    ASSERT_TRUE(port) << port.error();
    LaunchConfig config;
    config.remote = relay_->server().url(relay::Endpoint::l2) + remote_query;
    config.luld_ws_url = relay_->server().url(relay::Endpoint::luld);
    config.protocol = protocol_;
    config.api_key = api_key;
    config.depth = 15;
    config.ibkr_rows = 10;
    AppOptions app_options;
    app_options.make_ticks = clock_.factory();
    // A short pause keeps the tests that go through a reconnection quick.
    app_options.ws_feed.reconnect_delay = 50ms;
    app_options.feed_status_refresh = feed_status_refresh_;
    harness_.emplace(config, std::move(app_options));
  }

  testing::SessionHarness& app() { return *harness_; }
  relay::RelayServer& relay() { return relay_->server(); }

  // Returns the reply line without its index; tests that compare positions in the output use
  // app().call directly.
  Json connect(const std::string& symbol, std::uint64_t depth = 15) {
    Json args = Json::object();
    args["symbol"] = symbol;
    args["depth"] = depth;
    return app().call("connect", args).line;
  }

  // Waits for the trade that a scenario sends last: every message before it
  // has then been handed to the publishers' channels.
  bool wait_for_trade(const std::string& time) {
    return app().out.wait_for_line(0, [&](const Json& line) {
      return is_event(line, event_name::kTradeUpdate) && line["payload"]["time"] == time;
    }) >= 0;
  }

  // `from` is an index into all output lines, not into the events of that name, so a test can take
  // out.size() or a line's index as its starting point.
  std::vector<Json> events(std::string_view name, std::size_t from = 0) {
    return events_named(app().out.lines(), name, from);
  }

  // Members are destroyed in reverse order: the session goes first, then the relay, and the clock
  // that supplied its ticks and the log capture outlive both. Keep harness_ last.
  testing::LogCapture logs_;
  testing::ManualClock clock_;
  std::string protocol_ = "ws";
  std::chrono::steady_clock::duration feed_status_refresh_ = AppOptions{}.feed_status_refresh;
  std::optional<relay::BackgroundRelay> relay_;
  std::optional<testing::SessionHarness> harness_;
};

// The feed-status payloads of `feed` from `from` on.
std::vector<Json> feed_statuses(const std::vector<Json>& lines, const std::string& feed,
                                std::size_t from = 0) {
  std::vector<Json> out;
  for (const auto& payload : events_named(lines, event_name::kFeedStatus, from))
    if (payload["feed"] == feed)
      out.push_back(payload);
  return out;
}

// Their states, a state repeated right after itself listed once (a live
// feed is reported again whenever newer messages came).
std::vector<std::string> state_changes(const std::vector<Json>& statuses) {
  // For example connecting, live, live, reconnecting gives connecting, live, reconnecting. A state
  // that returns after another one is listed again, so reconnections stay visible.
  std::vector<std::string> out;
  for (const auto& status : statuses) {
    auto state = status["state"].get<std::string>();
    if (out.empty() || out.back() != state)
      out.push_back(std::move(state));
  }
  return out;
}

relay::RelayOptions relay_options(double messages_per_second) {
  relay::RelayOptions options;
  options.messages_per_second = messages_per_second;
  return options;
}

// The common start of a scenario: five snapshot rows, company information and volume once the
// client has subscribed, then the steps in `more`. The "marker" trade goes last so that
// wait_for_trade("marker") covers everything before it.
relay::Scenario opening(const std::string& symbol, std::vector<relay::Step> more = {}) {
  std::vector<relay::Step> steps{
      relay::step::AwaitSubscribe{},
      send(snapshot_message(symbol,
                            {{0, "bid", 10.00, 300, "NSDQ"},
                             {1, "bid", 10.00, 200, "ARCA"},
                             {2, "bid", 9.99, 100, ""}},
                            {{0, "ask", 10.02, 400, "EDGX"}, {1, "ask", 10.03, 100, "NSDQ"}})),
      send(contract_info_message(symbol, "American Battery Technology", "Industrial", "Metals")),
      send(rt_volume_message(symbol, 150000, 10.01)),
  };
  steps.insert(steps.end(), more.begin(), more.end());
  steps.push_back(send(trade_message(symbol, "marker", 10.01, 1, "NSDQ")));
  relay::Scenario scenario;
  // The script is for the relay's first connection, number 0; a test that expects a second one
  // scripts number 1 as well.
  scenario.on(0, std::move(steps));
  return scenario;
}

TEST_F(EndToEnd, ConnectThenSnapshotGivesTheFirstUpdate) {
  start(opening("ABAT"));
  // Blanks and lower case check the clean-up of the symbol, and the depth of 5 checks the floor:
  // it is stored as 10.
  auto reply = connect(" abat ", 5);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_TRUE(reply["result"].is_null());

  // Read without waiting, because the status has to be out before the command's reply.
  auto statuses = events(event_name::kConnectionStatus);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
  EXPECT_EQ(app().session.shell().title(), "ABAT \u2014 vmL2");
  EXPECT_EQ(app().state().depth.get(), 10u);

  // The reply doesn't wait for the feed, so the subscription may reach the relay later and has to
  // be waited for.
  ASSERT_TRUE(relay().wait_for_text_count(1, 10s));
  EXPECT_EQ(relay().observe().l2[0].texts[0], R"({"action":"subscribe","symbol":"ABAT"})");

  ASSERT_TRUE(wait_for_trade("marker"));
  // The trade shows that the volume message was handed on, not that it was applied, so the state
  // is polled before the tick.
  ASSERT_TRUE(testing::eventually([&] { return app().state().vwap.get() == 10.01; }));
  EXPECT_TRUE(events(event_name::kDepthUpdate).empty()) << "no tick yet";
  ASSERT_TRUE(clock_.tick_and_settle());

  auto updates = events(event_name::kDepthUpdate);
  ASSERT_EQ(updates.size(), 1u);
  auto update = updates[0];
  // Rows at one price merge into one level: 300 from NSDQ and 200 from ARCA at 10.00 give 500,
  // with the exchanges in row order. Three bid rows thus become two levels, and an empty exchange
  // name is kept.
  EXPECT_EQ(update["bids"].dump(),
            R"([{"price":10.0,"total_size":500,"exchanges":[["NSDQ",300],["ARCA",200]]},)"
            R"({"price":9.99,"total_size":100,"exchanges":[["",100]]}])");
  EXPECT_EQ(update["asks"].dump(),
            R"([{"price":10.02,"total_size":400,"exchanges":[["EDGX",400]]},)"
            R"({"price":10.03,"total_size":100,"exchanges":[["NSDQ",100]]}])");
  EXPECT_EQ(update["best_bid"], 10.0);
  EXPECT_EQ(update["best_ask"], 10.02);
  // 10.02 - 10.0 isn't exact in binary floating point, hence the tolerance.
  EXPECT_NEAR(update["spread"].get<double>(), 0.02, 1e-9);
  // Each of the five snapshot rows counts as one update.
  EXPECT_EQ(update["update_count"], 5);
  // Bid size over ask size: (300 + 200 + 100) / (400 + 100) = 1.2. The z-score is null at this
  // first update.
  EXPECT_DOUBLE_EQ(update["pressure"].get<double>(), 1.2);
  EXPECT_TRUE(update["pressure_z"].is_null());
  // The difference of the sides over their sum: (600 - 500) / (600 + 500).
  EXPECT_DOUBLE_EQ(update["cumulative_delta"].get<double>(), 100.0 / 1100.0);
  EXPECT_EQ(update["upticks"], 0);
  EXPECT_EQ(update["downticks"], 0);
  // The figure comes from the volume message; the marker trade's size of 1 isn't added to it.
  EXPECT_EQ(update["total_volume"], 150000.0);
  EXPECT_EQ(update["vwap"], 10.01);

  ASSERT_TRUE(app().out.wait_until(
      [](const auto& lines) { return !events_named(lines, event_name::kCompanyInfo).empty(); }));
  auto info = events(event_name::kCompanyInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["long_name"], "American Battery Technology");
}

TEST_F(EndToEnd, FiveHundredEventsBetweenTicksGiveOneUpdate) {
  std::vector<relay::Step> burst;
  // Even i goes to the bids and odd i to the asks. Bids start at 9.0 and fall, asks start at 11.01
  // and rise, so the sides don't cross. Positions repeat every 50 events, yet each event has to
  // count.
  for (int i = 0; i < 500; ++i)
    burst.push_back(send(depth_message("ABAT", i % 50, 1, i % 2 ? "ask" : "bid",
                                       i % 2 ? 11.0 + i * 0.01 : 9.0 - i * 0.001, 100 + i, "X")));
  start(opening("ABAT", std::move(burst)));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_trade("marker"));
  ASSERT_TRUE(clock_.tick_and_settle());
  // Further ticks with no event in between must not publish again.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(clock_.tick_and_settle());
  auto updates = events(event_name::kDepthUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["update_count"], 505) << "5 snapshot rows and all 500 events";
}

// Once the feed is live and quiet, ticks alone must not produce any output, neither depth updates
// nor repeated feed statuses.
TEST_F(EndToEnd, AnIdleConnectionSendsNothing) {
  relay::Scenario scenario;
  // The relay takes the subscription and then sends no message, so the feed has to turn live
  // without one.
  scenario.on(0, {relay::step::AwaitSubscribe{}, relay::step::Silent{}});
  start(std::move(scenario));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(relay().wait_for_text_count(1, 10s));
  // The line for "live" has to be out before the lines are counted; arriving later, it would look
  // like output caused by a tick.
  ASSERT_TRUE(app().out.wait_until([](const auto& lines) {
    return !state_changes(feed_statuses(lines, "l2")).empty() &&
           state_changes(feed_statuses(lines, "l2")).back() == "live";
  }));
  const auto before = app().out.size();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(clock_.tick_and_settle());
  EXPECT_EQ(app().out.size(), before) << app().out.raw().back();
}

// A change of depth has to trigger an update although the market sent nothing, and only one,
// however many ticks follow.
TEST_F(EndToEnd, SetDepthAloneRepublishesOnceAtTheNewDepth) {
  std::vector<relay::Step> rows;
  // Positions 3 to 19 add 17 bids below the three of the snapshot. Two snapshot rows share a
  // price, so the book has 19 bid levels, more than either depth asked for.
  for (int i = 3; i < 20; ++i)
    rows.push_back(send(depth_message("ABAT", i, 0, "bid", 9.0 - i * 0.01, 10, "X")));
  start(opening("ABAT", std::move(rows)));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_trade("marker"));
  ASSERT_TRUE(clock_.tick_and_settle());
  ASSERT_EQ(events(event_name::kDepthUpdate).size(), 1u);
  // The depth counts price levels, not rows: the first 15 rows would merge into 14 levels.
  EXPECT_EQ(events(event_name::kDepthUpdate)[0]["bids"].size(), 15u);

  ASSERT_TRUE(app().call("set_depth", Json::parse(R"({"depth":11})")).line.contains("result"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(clock_.tick_and_settle());
  auto updates = events(event_name::kDepthUpdate);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["bids"].size(), 11u);
  // The count covers market events, here 5 + 17 = 22, so republishing at another depth leaves it
  // unchanged.
  EXPECT_EQ(updates[1]["update_count"], updates[0]["update_count"]);
}

// Trades go out as they come, while depth waits for a tick. With no tick made yet, both trades are
// out and no depth update is.
TEST_F(EndToEnd, TradesArriveBeforeTheNextUpdate) {
  start(opening("ABAT", {send(depth_message("ABAT", 5, 0, "bid", 9.5, 10, "X")),
                         send(trade_message("ABAT", "09:30:00.001", 10.02, 300, "EDGX"))}));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_trade("marker"));
  auto trades = events(event_name::kTradeUpdate);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].dump(),
            R"({"time":"09:30:00.001","price":10.02,"size":300,"exchange":"EDGX"})");
  EXPECT_TRUE(events(event_name::kDepthUpdate).empty());
  // This counts output lines of every kind, so the searches below start after all that was out
  // before the tick.
  const auto trades_seen = app().out.size();
  ASSERT_TRUE(clock_.tick_and_settle());
  // The update comes after both trades (company information may come at any time).
  ASSERT_EQ(events(event_name::kDepthUpdate, trades_seen).size(), 1u);
  EXPECT_TRUE(events(event_name::kTradeUpdate, trades_seen).empty());
}

TEST_F(EndToEnd, ASecondContractInfoReplacesTheFirst) {
  start(opening("ABAT", {send(contract_info_message("ABAT", "Renamed Corp", "Energy", "Oil"))}));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_trade("marker"));
  // Both messages have to come out as events, in order; waiting for the second makes info[1] below
  // valid.
  ASSERT_TRUE(app().out.wait_until(
      [](const auto& lines) { return events_named(lines, event_name::kCompanyInfo).size() == 2; }));
  auto info = events(event_name::kCompanyInfo);
  EXPECT_EQ(info[1].dump(), R"({"long_name":"Renamed Corp","industry":"Energy","category":"Oil"})");
  auto state = app().call("get_state").line["result"];
  EXPECT_EQ(state["company_info"], info[1]);
}

TEST_F(EndToEnd, DisconnectKeepsTheSymbolAndCompanyInfo) {
  start(opening("ABAT"));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_trade("marker"));
  // The volume has to be non-zero and the company information present before the disconnect, or
  // the checks that one is cleared and the other kept would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return app().state().total_volume.get() > 0; }));
  ASSERT_TRUE(app().out.wait_until(
      [](const auto& lines) { return !events_named(lines, event_name::kCompanyInfo).empty(); }));

  auto reply = app().call("disconnect");
  ASSERT_TRUE(reply.line.contains("result"));
  auto statuses = events(event_name::kConnectionStatus);
  ASSERT_EQ(statuses.size(), 2u);
  // The status names the symbol that was connected, while the title falls back to the bare program
  // name.
  EXPECT_EQ(statuses[1].dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
  EXPECT_EQ(app().session.shell().title(), "vmL2");
  EXPECT_EQ(app().state().total_volume.get(), 0.0);
  EXPECT_EQ(app().state().vwap.get(), 0.0);

  auto state = app().call("get_state").line["result"];
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["symbol"], "ABAT");
  EXPECT_EQ(state["company_info"]["long_name"], "American Battery Technology");

  // The transport got the shutdown signal and closed its connection.
  EXPECT_TRUE(relay().wait_until(
      [](const relay::RelayObservation& seen) { return seen.l2[0].close_received; }, 10s));
  // A stop that was asked for must not be logged as a stream that ended by itself.
  EXPECT_EQ(logs_.count("WS depth stream ended"), 0u);
}

// The difficult case is a switch while the old feed floods and its publisher may be at work. The
// test finds the new connection's status line in the output and requires that nothing of the old
// symbol follows it.
TEST_F(EndToEnd, SwitchingSymbolsStartsFreshWithNoStaleEvent) {
  relay::Scenario scenario;
  // The old symbol runs the live market at a high rate (depth, trades,
  // volume); the new one sends a little, in a price range of its own.
  scenario.on(1, {relay::step::AwaitSubscribe{},
                  send(depth_message("NEWB", 0, 0, "bid", 500.25, 7, "NEWX")),
                  send(trade_message("NEWB", "marker", 500.5, 1, "NEWX"))});
  start(std::move(scenario), relay_options(5000.0));
  ASSERT_TRUE(connect("OLDA").contains("result"));
  ASSERT_TRUE(app().out.wait_until(
      [](const auto& lines) { return !events_named(lines, event_name::kTradeUpdate).empty(); }));
  // Let the old connection publish while its feed floods. A tick publishes
  // only when an event came since the last one, so tick until three did.
  bool published = false;
  // At most 500 rounds of 20 ms, about ten seconds, before the test gives up.
  for (int attempt = 0; attempt < 500 && !published; ++attempt) {
    clock_.tick();
    published = app().out.wait_until(
        [](const auto& lines) { return events_named(lines, event_name::kDepthUpdate).size() >= 3; },
        20ms);
  }
  ASSERT_TRUE(published);
  clock_.tick();  // the old publisher may be busy with this one when it is stopped

  auto reply = app().call("connect", Json::parse(R"({"symbol":"newb","depth":15})"));
  ASSERT_TRUE(reply.line.contains("result"));
  // Everything after the new connection's status belongs to the new connection.
  auto status = app().out.wait_for_line(0, [](const Json& line) {
    return is_event(line, event_name::kConnectionStatus) && line["payload"]["symbol"] == "NEWB";
  });
  ASSERT_GE(status, 0);
  // The new status has to precede the reply, so a client that has its answer already knows the new
  // symbol.
  ASSERT_LT(status, reply.index);
  const auto after = static_cast<std::size_t>(status) + 1;

  ASSERT_TRUE(wait_for_trade("marker"));
  ASSERT_TRUE(clock_.tick_and_settle());
  auto updates = events(event_name::kDepthUpdate, after);
  ASSERT_EQ(updates.size(), 1u);
  // One depth message was sent for the new symbol, so a higher count would mean that events or the
  // counter of the old one leaked in.
  EXPECT_EQ(updates[0]["update_count"], 1) << updates[0].dump();
  ASSERT_EQ(updates[0]["bids"].size(), 1u);
  EXPECT_EQ(updates[0]["bids"][0]["price"], 500.25);
  EXPECT_TRUE(updates[0]["asks"].empty());
  EXPECT_TRUE(updates[0]["pressure_z"].is_null()) << "fresh statistics";
  EXPECT_EQ(updates[0]["total_volume"], 0.0) << "volume of the old symbol is gone";
  // The old market's trades carry other times, so a late one shows up here.
  for (const auto& trade : events(event_name::kTradeUpdate, after))
    EXPECT_EQ(trade["time"], "marker") << trade.dump();
  EXPECT_TRUE(events(event_name::kCompanyInfo, after).empty());
  EXPECT_TRUE(events(event_name::kConnectionStatus, after).empty());
  // The old feed's "closed" came with the stop, before the new status; its
  // transport, still closing then, is heard of no more.
  auto up_to_new = app().out.lines();
  // Cuts the output just before the new status line, leaving what was written under the old
  // connection.
  up_to_new.resize(static_cast<std::size_t>(status));
  const auto before_new = feed_statuses(up_to_new, "l2");
  ASSERT_FALSE(before_new.empty());
  EXPECT_EQ(before_new.back()["state"], "closed");
  ASSERT_TRUE(app().out.wait_until([&](const auto& lines) {
    return !feed_statuses(lines, "l2", after).empty() &&
           feed_statuses(lines, "l2", after).back()["state"] == "live";
  }));
  // The exact list matters: a late "closed" or "reconnecting" from the old transport would add an
  // entry.
  EXPECT_EQ(state_changes(feed_statuses(app().out.lines(), "l2", after)),
            (std::vector<std::string>{"connecting", "live"}));

  // The old connection was told to close.
  EXPECT_TRUE(relay().wait_until(
      [](const relay::RelayObservation& seen) { return seen.l2[0].close_received; }, 10s));
}

// The relay sees a WebSocket upgrade although the protocol says "QUIC", so the upper-case spelling
// doesn't select QUIC. The remote already has a query, so the key has to be joined with "&".
TEST_F(EndToEnd, TheApiKeyTravelsInTheUrlAndOnlyExactQuicSelectsQuic) {
  protocol_ = "QUIC";
  relay::RelayOptions options;
  options.api_key = "k-1";
  start(opening("ABAT"), options, "k-1", "?client=test");
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(relay().wait_for_upgrades(1, 10s));
  EXPECT_EQ(relay().observe().l2[0].target, "/api/ws/l2?client=test&api_key=k-1");
  EXPECT_EQ(relay().observe().key_rejections, 0u);
}

// A key holding URL delimiters reaches the relay whole, and no part of it
// reaches the log, not even in the line of a failed connection.
TEST_F(EndToEnd, KeysWithUrlDelimitersArriveWholeAndStayOutOfTheLog) {
  // Unescaped, "&" would end the key, "#" would start a fragment, and "+" or "%" could be decoded
  // into something else. The last key contains a parameter of the same name, which must not be
  // taken for the real one. The relay expects each key exactly, so a damaged one counts as a
  // rejection.
  for (const std::string key : {"a&b", "x#y", "p+q", "100%", "sp ace", "k=v&api_key=z"}) {
    SCOPED_TRACE(key);
    relay::RelayOptions options;
    options.api_key = key;
    // start replaces the relay before the session, so the old session is taken down first.
    harness_.reset();
    start(opening("ABAT"), options, key);
    ASSERT_TRUE(connect("ABAT").contains("result"));
    ASSERT_TRUE(relay().wait_for_upgrades(1, 10s));
    EXPECT_EQ(relay().observe().key_rejections, 0u);
    ASSERT_TRUE(app().call("disconnect").line.contains("result"));
  }

  // The key has three parts split by "&" and "#", and the log is searched for each of them:
  // masking that stops at a delimiter would leave the rest readable.
  const std::string key = "s3cr3t&tail#frag";
  start(opening("ABAT"), {}, key);
  // The address is changed after start and before connect, which takes it from the settings. The
  // attempt is expected to fail there, and the failure's log line includes the URL.
  app().state().settings.lock()->remote = "ws://127.0.0.1:9/api/ws/l2";
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(testing::eventually([&] { return logs_.count("L2 WS connect failed") > 0; }));
  ASSERT_TRUE(app().call("disconnect").line.contains("result"));
  const auto logged = logs_.all();
  EXPECT_NE(logged.find("api_key=[REDACTED]"), std::string::npos) << logged;
  for (const char* part : {"s3cr3t", "tail", "frag"})
    EXPECT_EQ(logged.find(part), std::string::npos) << part << " in: " << logged;
}

TEST_F(EndToEnd, TheRelayClosingTheFeedLeavesTheConnectionToReconnect) {
  relay::Scenario scenario;
  // The first connection delivers one row and closes; the second, made by the reconnection,
  // delivers another row and the marker.
  scenario.on(0, {relay::step::AwaitSubscribe{},
                  send(depth_message("ABAT", 0, 0, "bid", 10.0, 10, "X")), relay::step::Close{}});
  scenario.on(
      1, {relay::step::AwaitSubscribe{}, send(depth_message("ABAT", 1, 0, "bid", 9.0, 10, "X")),
          send(trade_message("ABAT", "marker", 10.01, 1, "NSDQ"))});
  start(std::move(scenario));
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_trade("marker"));
  ASSERT_TRUE(clock_.tick_and_settle());
  auto updates = events(event_name::kDepthUpdate);
  ASSERT_EQ(updates.size(), 1u);
  // One event from each connection. A book started anew would report 1.
  EXPECT_EQ(updates[0]["update_count"], 2) << "the book is kept across the reconnection";
  // Losing the feed isn't a disconnect: no second connection status goes out and the state stays
  // connected.
  EXPECT_EQ(events(event_name::kConnectionStatus).size(), 1u);
  EXPECT_TRUE(app().state().connected.get());

  // The connection stays; the feed says what happened to it.
  ASSERT_TRUE(app().out.wait_until(
      [](const auto& lines) { return state_changes(feed_statuses(lines, "l2")).size() == 5; }));
  const auto statuses = feed_statuses(app().out.lines(), "l2");
  EXPECT_EQ(state_changes(statuses),
            (std::vector<std::string>{"connecting", "live", "reconnecting", "connecting", "live"}));
  for (const auto& status : statuses)
    if (status["state"] == "reconnecting") {
      EXPECT_TRUE(status["error"].is_null()) << "the relay closed the connection in order";
      // A row arrived before the close, so there is a time for the last message, and a retry is
      // scheduled.
      EXPECT_TRUE(status["last_message_ms"].is_number_integer()) << status.dump();
      EXPECT_TRUE(status["next_attempt_ms"].is_number_integer()) << status.dump();
    }
}

TEST_F(EndToEnd, AnUnreachableRelayIsReportedAsReconnectingWithTheFailure) {
  start(opening("ABAT"));
  const std::string url = "ws://127.0.0.1:9/api/ws/l2";
  // The relay that start launched goes unused: the session is sent to a port where nothing is
  // expected to listen.
  app().state().settings.lock()->remote = url;
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(app().out.wait_until([](const auto& lines) {
    // Two pauses prove that the transport tried again after the first failure and failed again.
    std::size_t pauses = 0;
    for (const auto& status : feed_statuses(lines, "l2"))
      pauses += status["state"] == "reconnecting";
    return pauses >= 2;
  }));
  auto statuses = feed_statuses(app().out.lines(), "l2");
  EXPECT_EQ(statuses[0]["state"], "connecting");
  for (const auto& status : statuses) {
    if (status["state"] != "reconnecting")
      continue;
    EXPECT_EQ(status["error"], "L2 WS connect failed (" + url + "): Connection refused");
    // No message has ever arrived on this feed, so there is no time to report, unlike after a feed
    // that was live.
    EXPECT_TRUE(status["last_message_ms"].is_null());
    EXPECT_TRUE(status["next_attempt_ms"].is_number_integer());
  }
  // A page that starts now learns the same from get_state.
  auto feeds = app().call("get_state").line["result"]["feeds"];
  // The feed may be between attempts or in the middle of one, so the test rules out the wrong
  // states instead of naming one.
  EXPECT_NE(feeds["l2"]["state"], "live") << feeds.dump();
  EXPECT_NE(feeds["l2"]["state"], "closed") << feeds.dump();
  EXPECT_EQ(feeds["luld"]["state"], "closed") << "the LULD display is off";

  auto reply = app().call("disconnect");
  ASSERT_TRUE(reply.line.contains("result"));
  statuses = feed_statuses(app().out.lines(), "l2");
  EXPECT_EQ(statuses.back()["state"], "closed");
  // Nothing of the stopped feed after the disconnect's answer: a command
  // answered later has nothing of it before its own answer either.
  const auto answered = static_cast<std::size_t>(reply.index);
  ASSERT_TRUE(app().call("get_state").line.contains("result"));
  EXPECT_TRUE(feed_statuses(app().out.lines(), "l2", answered).empty());
}

// At 400 messages a second about 40 arrive within each 100 ms refresh, and they have to share one
// status event.
TEST_F(EndToEnd, ALiveFeedReportsItsNewestMessageAtMostOncePerRefresh) {
  EXPECT_EQ(AppOptions{}.feed_status_refresh, std::chrono::seconds(1)) << "the product's pace";
  const auto refresh = 100ms;
  feed_status_refresh_ = refresh;
  // With no script for the connection, the relay runs its live market at the given rate.
  start(relay::Scenario{}, relay_options(400.0));

  ASSERT_TRUE(connect("ABAT").contains("result"));
  // Refreshes: live events that carry a message time.
  auto refreshes = [](const std::vector<Json>& lines) {
    std::vector<Json> out;
    for (const auto& status : feed_statuses(lines, "l2"))
      if (status["state"] == "live" && !status["last_message_ms"].is_null())
        out.push_back(status);
    return out;
  };
  ASSERT_TRUE(app().out.wait_until([&](const auto& lines) { return !refreshes(lines).empty(); }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      app().out.wait_until([&](const auto& lines) { return refreshes(lines).size() >= 5; }));
  const auto elapsed = std::chrono::steady_clock::now() - first;
  // Four refreshes apart, less what noticing the first one took.
  EXPECT_GE(elapsed, 3 * refresh) << "400 messages a second, one event per refresh at most";

  const auto seen = refreshes(app().out.lines());
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GT(seen[i]["last_message_ms"], seen[i - 1]["last_message_ms"]) << "newer each time";
  auto state = app().call("get_state").line["result"];
  EXPECT_EQ(state["feeds"]["l2"]["state"], "live");
  // Messages keep coming after `seen` was taken, so the state may be newer than the last event but
  // not older.
  EXPECT_GE(state["feeds"]["l2"]["last_message_ms"], seen.back()["last_message_ms"]);
  EXPECT_EQ(state["luld_enabled"], false);
}

TEST_F(EndToEnd, AutoConnectTrimsAndUpperCasesWithoutADepthFloor) {
  start(opening("ABAT"));
  // Set directly, because connect would raise it to 10; auto_connect has to leave the 5 alone.
  app().state().depth.set(5);
  auto_connect(app().session.state(), std::string("\tabat "));
  ASSERT_GE(app().out.wait_for_line(
                0, [](const Json& line) { return is_event(line, event_name::kConnectionStatus); }),
            0);
  EXPECT_EQ(events(event_name::kConnectionStatus)[0]["symbol"], "ABAT");
  ASSERT_TRUE(relay().wait_for_text_count(1, 10s));
  EXPECT_EQ(app().state().depth.get(), 5u);

  // A blank symbol and a missing one both do nothing: the symbol stays, and no second connection
  // status appears.
  auto_connect(app().session.state(), std::string("   "));
  auto_connect(app().session.state(), std::nullopt);
  EXPECT_EQ(app().call("get_state").line["result"]["symbol"], "ABAT");
  EXPECT_EQ(events(event_name::kConnectionStatus).size(), 1u);
}

}  // namespace
}  // namespace depthpane::app
