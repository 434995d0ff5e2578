// The LULD client as the application runs it: started by the connect
// procedure and `set_luld_enabled`, stopped by every stop procedure, with the
// relay simulator on loopback.

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "../app/manual_ticks.hpp"
#include "../app/recording_shell.hpp"
#include "../app/run_command.hpp"
#include "../app/session_harness.hpp"
#include "app/connection.hpp"
#include "app/luld_control.hpp"
#include "log_capture.hpp"
#include "scripted_relay.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using depthpane::testing::events_named;
using depthpane::testing::is_event;
using depthpane::testing::Json;
using depthpane::testing::LogCapture;
using depthpane::testing::TestRelay;
using depthpane::testing::unused_port;
using spdlog::level::info;
using spdlog::level::warn;

// Relay settings shared by these tests. The key given here is the one the relay asks for, while
// the client's own key goes separately into `LaunchConfig`, so a test that wants a key to be
// accepted has to pass it in both places. The parameter is taken by value and moved on.
relay::RelayOptions quiet_market(std::optional<std::string> api_key = std::nullopt) {
  relay::RelayOptions options;
  options.messages_per_second = 20;
  options.api_key = std::move(api_key);
  return options;
}

// The event name is compared first, so the payload's `connected` is read just for LULD status
// lines. `connection-status` has a member of that name too, and without the first check an L2
// status would match.
bool is_luld_status(const Json& line, bool connected) {
  return is_event(line, event_name::kLuldConnectionStatus) &&
         line["payload"]["connected"] == connected;
}

// The status events from `from` on, as "name payload" texts. A client that
// sees its stop signal before its cancellation reports its end itself, and
// stop_luld reports it once more: a status repeated right after itself is
// listed once.
std::vector<std::string> luld_and_status(const std::vector<Json>& lines, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto name = lines[i]["event"].get<std::string>();
    // Both kinds of status go into one list, so the tests can pin their order against each other
    // and not merely that each one came.
    if (name != event_name::kLuldConnectionStatus && name != event_name::kConnectionStatus)
      continue;
    auto text = name + " " + lines[i]["payload"].dump();
    // Only neighbours are merged: false, false, true becomes false, true, but false,
    // connection-status, false keeps its three entries. A status that comes back after something
    // else therefore still shows up in a test.
    if (out.empty() || out.back() != text)
      out.push_back(std::move(text));
  }
  return out;
}

// The states of the LULD feed's status events from `from` on, a state
// repeated right after itself listed once.
std::vector<std::string> luld_feed_states(const std::vector<Json>& lines, std::size_t from = 0) {
  std::vector<std::string> out;
  for (const auto& payload : events_named(lines, event_name::kFeedStatus, from)) {
    if (payload["feed"] != "luld")
      continue;
    auto state = payload["state"].get<std::string>();
    // As in `luld_and_status`, only neighbours are merged: live, live, closed becomes live,
    // closed, while closed, connecting, closed stays as it is.
    if (out.empty() || out.back() != state)
      out.push_back(std::move(state));
  }
  return out;
}

// Written exactly as `luld_and_status` builds its texts: the event name, one space, then the
// payload's compact dump. A change to that format has to be made here as well.
const std::string kLuldFalse = R"(luld-connection-status {"connected":false})";
const std::string kLuldTrue = R"(luld-connection-status {"connected":true})";

// Runs a whole `AppState` against a relay on loopback. Commands go in through `call`, and their
// effects are read in three places: the events in `shell_`, the connections the relay recorded,
// and the lines in `log_`. A test calls `start` before any command, or fills `relay_` and `state_`
// itself. Events pile up over a test, so a check on one step first notes `event_count()` and looks
// from there on.
class LuldCommands : public ::testing::Test {
 protected:
  // `options` configures the relay and `api_key` the client. `luld_query` is appended to the LULD
  // URL before the application sees it, which lets a test begin with a URL that already has a
  // query.
  void start(bool luld_enabled, relay::RelayOptions options = quiet_market(),
             std::optional<std::string> api_key = std::nullopt, std::string luld_query = "") {
    // `emplace` destroys an earlier relay before it builds the new one, so a test that starts
    // twice must first stop and drop the state that was connected to the old one.
    relay_.emplace("", std::move(options));
    LaunchConfig config;
    config.remote = relay_->url();
    config.luld_ws_url = relay_->server().url(relay::Endpoint::luld) + luld_query;
    config.protocol = "ws";
    config.api_key = std::move(api_key);
    config.luld_enabled = luld_enabled;
    AppOptions app_options;
    // Ticks come from the manual clock, which no test in this file moves forward.
    app_options.make_ticks = clock_.factory();
    app_options.ws_feed.reconnect_delay = 50ms;
    // Shortened so that a failed attempt does not hold up a test. The default is covered by a test
    // of its own, which for that reason builds its state without `start`.
    app_options.luld.reconnect_delay = 50ms;
    state_ = AppState::create(pool_.get_executor(), config, shell_, std::move(app_options));
  }

  // gtest calls this before the destructor, so the dump shows what the test saw without the events
  // of the final stop mixed in.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : shell_->events.raw())
        std::cerr << "  event: " << line << '\n';
      for (const auto& line : log_.lines())
        std::cerr << "  log: " << line.target << ": " << line.text << '\n';
    }
  }

  // The order matters: the state is stopped on the pool and waited for, and then the pool is
  // joined. `join` returns once the pool has no work left, which a client that keeps reconnecting
  // would prevent. `state_` is null when a test ran the application through its own harness, and
  // then there is nothing to stop.
  ~LuldCommands() override {
    if (state_)
      boost::asio::co_spawn(pool_, stop_before_exit(state_), boost::asio::use_future).get();
    pool_.join();
  }

  // Blocks until the command has answered, so commands sent through here run one after another.
  // The default argument becomes a JSON null.
  Result<Json> call(std::string name, Json args = nullptr) {
    return testing::run_command(pool_, state_, std::move(name), std::move(args));
  }

  // An error comes back as a JSON text instead of being thrown. Comparing the dump with "null"
  // then checks for success and prints the error message when the command failed.
  Json connect(const std::string& symbol) {
    auto result = call("connect", Json{{"symbol", symbol}, {"depth", 10}});
    return result ? *result : Json(result.error());
  }

  // Gives errors back as `connect` does, so the same comparison with "null" works.
  Json set_enabled(bool enabled) {
    auto result = call("set_luld_enabled", Json{{"enabled", enabled}});
    return result ? *result : Json(result.error());
  }

  // Waits for `luld-connection-status` true at or after `from`; its index.
  std::ptrdiff_t wait_luld_connected(std::size_t from) {
    return shell_->events.wait_for_line(
        from, [](const Json& line) { return is_luld_status(line, true); });
  }

  // Matches on the symbol as well, because after a switch of symbols the recorder still holds
  // bands for the earlier one.
  std::ptrdiff_t wait_band_for(const std::string& symbol, std::size_t from = 0) {
    return shell_->events.wait_for_line(from, [&](const Json& line) {
      return is_event(line, event_name::kLuldUpdate) && line["payload"]["symbol"] == symbol;
    });
  }

  // Looks from the relay's side, where connections are listed in the order they came and keep
  // their entry after they end. It waits instead of reading once, since the relay may notice a
  // close later than the client reports it. The result is false after ten seconds without a match.
  bool wait_luld_connections(
      const std::function<bool(const std::vector<relay::ConnectionRecord>&)>& predicate) {
    return relay_->server().wait_until([&](const auto& seen) { return predicate(seen.luld); }, 10s);
  }

  std::size_t event_count() const { return shell_->events.size(); }
  std::vector<Json> events() const { return shell_->events.lines(); }

  // Members are destroyed in reverse order, so the log capture, declared first, outlasts the
  // state, the pool and the relay.
  LogCapture log_;
  testing::ManualClock clock_;
  std::optional<TestRelay> relay_;
  // Two threads, so commands and client tasks can really overlap, which the test with simultaneous
  // commands relies on.
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
  std::shared_ptr<AppState> state_;
};

TEST_F(LuldCommands, EveryStopReportsTheLuldConnectionClosed) {
  // With the display off no client ever runs, so each false below comes from the stop procedure
  // itself and not from a client that ended.
  start(false);
  ASSERT_EQ(call("disconnect")->dump(), "null");
  // Read without waiting: the reports must be out by the time the command answers. Before the
  // first connect the symbol is null, whereas the later disconnect still names the symbol it left.
  EXPECT_EQ(
      luld_and_status(events()),
      (std::vector<std::string>{
          kLuldFalse, R"(connection-status {"connected":false,"symbol":null,"ibkr_rows":10})"}));

  auto from = event_count();
  ASSERT_EQ(connect("abat").dump(), "null");
  EXPECT_EQ(
      luld_and_status(events(), from),
      (std::vector<std::string>{
          kLuldFalse, R"(connection-status {"connected":true,"symbol":"ABAT","ibkr_rows":10})"}))
      << "a connect stops first";
  // `luld_task` holds the handle of the running client, so an empty optional behind the lock means
  // that none was started.
  EXPECT_FALSE(state_->luld_task.lock()->has_value()) << "no client while the display is off";

  from = event_count();
  ASSERT_EQ(call("disconnect")->dump(), "null");
  EXPECT_EQ(
      luld_and_status(events(), from),
      (std::vector<std::string>{
          kLuldFalse, R"(connection-status {"connected":false,"symbol":"ABAT","ibkr_rows":10})"}));
  // One line for each stop: the first disconnect, the stop at the start of the connect, and the
  // second disconnect.
  EXPECT_EQ(log_.count(info, "LULD WS disconnected"), 3u);
  EXPECT_TRUE(relay_->server().observe().luld.empty());
}

TEST_F(LuldCommands, EnablingWhileIdleOnlySetsTheFlagAndTheNextConnectStartsTheClient) {
  start(false);
  ASSERT_EQ(set_enabled(true).dump(), "null");
  // Nothing is reported at all, not even a closed connection: without a symbol there is no client
  // to stop or start.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(state_->luld_enabled.get());
  EXPECT_FALSE(state_->luld_task.lock()->has_value());

  ASSERT_EQ(connect("ABAT").dump(), "null");
  ASSERT_GE(wait_luld_connected(0), 0);
  // The connect command reports its stop and its own status first, and the client's true follows
  // once its connection is up. The wait above is needed because the command answers without
  // waiting for that.
  EXPECT_EQ(
      luld_and_status(events()),
      (std::vector<std::string>{
          kLuldFalse, R"(connection-status {"connected":true,"symbol":"ABAT","ibkr_rows":10})",
          kLuldTrue}));
  EXPECT_GE(wait_band_for("ABAT"), 0);
  const auto luld = relay_->server().observe().luld;
  // Asserted, not expected, because the next line indexes into the list.
  ASSERT_EQ(luld.size(), 1u);
  EXPECT_EQ(luld[0].texts.at(0), R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(log_.count(info, "LULD WS connected, subscribed to ABAT"), 1u);
}

TEST_F(LuldCommands, ConnectingToAnotherSymbolRestartsTheClientForIt) {
  start(true);
  ASSERT_EQ(connect("ABAT").dump(), "null");
  ASSERT_GE(wait_band_for("ABAT"), 0);

  // Taken before the second connect, so the false that ends the old client falls inside the range
  // checked below.
  const auto from = event_count();
  ASSERT_EQ(connect("MSFT").dump(), "null");
  const auto connected_at = wait_luld_connected(from);
  ASSERT_GE(connected_at, 0);
  ASSERT_GE(wait_band_for("MSFT", from), 0);
  EXPECT_EQ(
      luld_and_status(events(), from),
      (std::vector<std::string>{
          kLuldFalse, R"(connection-status {"connected":true,"symbol":"MSFT","ibkr_rows":10})",
          kLuldTrue}));
  // Once the old client reported its end, nothing of it follows.
  for (const auto& update : events_named(events(), event_name::kLuldUpdate, from))
    EXPECT_EQ(update["symbol"], "MSFT");
  // Feed states are events of their own and may trail the status and the first band, so the check
  // waits until three of them are there: the old client's closed, then the new one's connecting
  // and live.
  ASSERT_TRUE(shell_->events.wait_until(
      [&](const auto& lines) { return luld_feed_states(lines, from).size() == 3; }));
  EXPECT_EQ(luld_feed_states(events(), from),
            (std::vector<std::string>{"closed", "connecting", "live"}));

  // The relay keeps the ended connection as entry 0, so the new client is entry 1. Both conditions
  // together show that the old socket was really closed and not just reported as closed.
  ASSERT_TRUE(wait_luld_connections(
      [](const auto& luld) { return luld.size() == 2 && luld[0].ended && !luld[1].ended; }));
  EXPECT_EQ(relay_->server().observe().luld[1].texts.at(0),
            R"({"action":"subscribe","symbol":"MSFT"})");
}

TEST_F(LuldCommands, DisablingStopsTheClientAndEnablingWhileConnectedRestartsIt) {
  start(true);
  ASSERT_EQ(connect("ABAT").dump(), "null");
  ASSERT_GE(wait_luld_connected(0), 0);
  // The first client must have reported live before `from` is taken. Otherwise that report could
  // land after it and the exact list with the single entry closed would fail.
  ASSERT_TRUE(shell_->events.wait_until([](const auto& lines) {
    const auto states = luld_feed_states(lines);
    return !states.empty() && states.back() == "live";
  }));

  auto from = event_count();
  ASSERT_EQ(set_enabled(false).dump(), "null");
  EXPECT_EQ(luld_and_status(events(), from), std::vector<std::string>{kLuldFalse});
  EXPECT_EQ(luld_feed_states(events(), from), std::vector<std::string>{"closed"});
  EXPECT_EQ(call("get_state")->at("luld_enabled"), false);
  // A stop clears both the task handle and the shutdown sender. One left behind would make the
  // state look as if a client were still running.
  EXPECT_FALSE(state_->luld_task.lock()->has_value());
  EXPECT_FALSE(state_->luld_shutdown.lock()->has_value());
  ASSERT_TRUE(
      wait_luld_connections([](const auto& luld) { return luld.size() == 1 && luld[0].ended; }));

  // Enabling while connected, and once more while the client runs: each
  // time the running one is stopped and a new one subscribes.
  for (std::size_t round = 1; round <= 2; ++round) {
    from = event_count();
    ASSERT_EQ(set_enabled(true).dump(), "null");
    ASSERT_GE(wait_luld_connected(from), 0);
    // False comes first even in round 1, where no client is running, because enabling goes through
    // the stop procedure before it starts the new client.
    EXPECT_EQ(luld_and_status(events(), from), (std::vector<std::string>{kLuldFalse, kLuldTrue}));
    ASSERT_TRUE(shell_->events.wait_until([&](const auto& lines) {
      const auto states = luld_feed_states(lines, from);
      return !states.empty() && states.back() == "live";
    }));
    // The first round starts from a stopped client, the second stops a live one.
    const std::vector<std::string> expected =
        round == 1 ? std::vector<std::string>{"connecting", "live"}
                   : std::vector<std::string>{"closed", "connecting", "live"};
    EXPECT_EQ(luld_feed_states(events(), from), expected);
    const auto state = *call("get_state");
    EXPECT_EQ(state["luld_enabled"], true);
    EXPECT_EQ(state["feeds"]["luld"]["state"], "live");
    // Connection 0 is the one made before the loop, so in round 2 the relay must list three:
    // entries 0 and 1 ended, entry 2 open and with its subscribe received. An empty `texts` means
    // the subscribe has not arrived yet, and the check further down would throw on `at(0)`.
    ASSERT_TRUE(wait_luld_connections([&](const auto& luld) {
      if (luld.size() != round + 1 || luld[round].ended || luld[round].texts.empty())
        return false;
      for (std::size_t i = 0; i < round; ++i)
        if (!luld[i].ended)
          return false;
      return true;
    })) << round;
    EXPECT_EQ(relay_->server().observe().luld[round].texts.at(0),
              R"({"action":"subscribe","symbol":"ABAT"})");
  }
  EXPECT_TRUE(state_->connected.get()) << "the L2 feed is not touched";
}

// The history's columns carry the band while the LULD feed shows one, and
// none once it is stopped.
TEST_F(LuldCommands, TheHistoryKeepsTheBandWhileItIsShown) {
  start(true);
  ASSERT_EQ(connect("ABAT").dump(), "null");
  ASSERT_GE(wait_band_for("ABAT"), 0);
  // Takes a history column from a fixed book with one bid and no asks, so the two columns of this
  // test can differ only in what the state adds to them.
  const auto column = [&] {
    return state_->history->take_column(
        {.bids = {{100000, 100}}, .asks = {}, .best_bid = 10.0, .best_ask = std::nullopt}, true,
        0.0, 0.0);
  };
  const auto kept = column();
  ASSERT_TRUE(kept && kept->luld);
  // Several bands may have arrived by now, so the kept one is compared with every band sent and
  // needs to equal one of them. Both limits must come from the same update.
  bool sent = false;
  for (const auto& update : events_named(events(), event_name::kLuldUpdate, 0))
    sent = sent || (update["limit_up"] == kept->luld->limit_up &&
                    update["limit_down"] == kept->luld->limit_down);
  EXPECT_TRUE(sent) << "the band kept is one the page was sent";

  ASSERT_EQ(set_enabled(false).dump(), "null");
  // Taken straight after the command's answer: the band has to be gone by then, while the column
  // itself is still produced.
  const auto after = column();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->luld);
}

TEST_F(LuldCommands, DisconnectStopsTheClient) {
  start(true);
  ASSERT_EQ(connect("ABAT").dump(), "null");
  ASSERT_GE(wait_luld_connected(0), 0);
  // Taken after the client is connected, so its true lies before this point and the list below
  // starts with the stop.
  const auto from = event_count();
  ASSERT_EQ(call("disconnect")->dump(), "null");
  EXPECT_EQ(
      luld_and_status(events(), from),
      (std::vector<std::string>{
          kLuldFalse, R"(connection-status {"connected":false,"symbol":"ABAT","ibkr_rows":10})"}));
  ASSERT_TRUE(
      wait_luld_connections([](const auto& luld) { return luld.size() == 1 && luld[0].ended; }));
}

TEST_F(LuldCommands, TheApiKeyIsPercentEncodedIntoTheLuldUrl) {
  struct Case {
    std::optional<std::string> key;
    std::string luld_query;
    // The request target as the relay received it, still percent-encoded.
    std::string target;
  };
  // Reserved characters are escaped, for example `&` to %26, `+` to %2B and `%` to %25, while
  // letters, digits and `-_.~` stay as they are. A URL that already has a query gets the key after
  // `&` instead of `?`, and without a key no parameter is added.
  const Case cases[] = {
      {"k&y #1+%/=?", "", "/api/ws/luld?api_key=k%26y%20%231%2B%25%2F%3D%3F"},
      {"plain-Key_1.~", "?region=us", "/api/ws/luld?region=us&api_key=plain-Key_1.~"},
      {"", "", "/api/ws/luld?api_key="},
      {std::nullopt, "", "/api/ws/luld"},
  };
  for (const auto& c : cases) {
    // The relay checks the key as it decodes it, so a subscribe proves that
    // the whole key arrived.
    if (state_) {
      // The old state is disconnected and released before `start` replaces the relay it was
      // talking to.
      ASSERT_EQ(call("disconnect")->dump(), "null");
      state_.reset();
    }
    start(true, quiet_market(c.key), c.key, c.luld_query);
    // The shell lives through all rounds, so without this index the wait would be satisfied by the
    // previous round's connection. The relay is new in each round, which is why its list holds a
    // single entry.
    const auto from = event_count();
    ASSERT_EQ(connect("ABAT").dump(), "null");
    ASSERT_GE(wait_luld_connected(from), 0) << c.target;
    const auto luld = relay_->server().observe().luld;
    ASSERT_EQ(luld.size(), 1u);
    EXPECT_EQ(luld[0].target, c.target);
  }
}

TEST_F(LuldCommands, CommandsAtTheSameTimeLeaveOneClient) {
  start(true);
  std::vector<std::future<std::optional<Result<Json>>>> replies;
  const std::vector<std::pair<std::string, Json>> commands = {
      {"connect", Json{{"symbol", "AAA"}, {"depth", 10}}},
      {"set_luld_enabled", Json{{"enabled", true}}},
      {"connect", Json{{"symbol", "BBB"}, {"depth", 10}}},
      {"set_luld_enabled", Json{{"enabled", true}}},
      {"set_luld_enabled", Json{{"enabled", true}}},
      {"connect", Json{{"symbol", "CCC"}, {"depth", 10}}},
      {"set_luld_enabled", Json{{"enabled", true}}},
  };
  // Started together, without the front ends' ordering.
  for (const auto& [name, args] : commands)
    replies.push_back(boost::asio::co_spawn(
        pool_,
        [state = state_, name, args]() -> boost::asio::awaitable<std::optional<Result<Json>>> {
          co_return co_await invoke_command(state, name, args);
        },
        boost::asio::use_future));
  for (auto& reply : replies) {
    auto outcome = reply.get();
    ASSERT_TRUE(outcome && *outcome);
  }
  ASSERT_TRUE(state_->luld_task.lock()->has_value());
  // Which symbol wins is left open, as is the number of connections made on the way. What must
  // hold is that exactly one is still open, that it is the newest, and that it has subscribed. A
  // client whose handle was overwritten instead of stopped would stay open and be counted here.
  ASSERT_TRUE(wait_luld_connections([](const auto& luld) {
    std::size_t open = 0;
    for (const auto& connection : luld)
      open += !connection.ended;
    return open == 1 && !luld.back().ended && !luld.back().texts.empty();
  }));

  ASSERT_EQ(call("disconnect")->dump(), "null");
  // A client that the state had lost track of would not be reached by the disconnect, and its
  // connection would keep this wait from succeeding.
  ASSERT_TRUE(wait_luld_connections([](const auto& luld) {
    return std::all_of(luld.begin(), luld.end(), [](const auto& c) { return c.ended; });
  }));
  const auto reported = luld_and_status(events());
  ASSERT_GE(reported.size(), 2u);
  // The last entry is the disconnect's own `connection-status`, so the LULD report is the one
  // before it. A true sent late by some leftover client would shift this position.
  EXPECT_EQ(reported[reported.size() - 2], kLuldFalse);
}

TEST_F(LuldCommands, TheDefaultPauseBetweenAttemptsIsFiveSeconds) {
  relay_.emplace("", quiet_market());
  LaunchConfig config;
  config.remote = relay_->url();
  // Nothing listens on this port, so each attempt is refused at once and the time between two
  // warnings is practically the pause alone.
  config.luld_ws_url = fmt::format("ws://127.0.0.1:{}/api/ws/luld", unused_port());
  config.protocol = "ws";
  config.luld_enabled = true;
  // `luld.reconnect_delay` is left untouched here, since its default is what the test measures.
  AppOptions options;
  options.make_ticks = clock_.factory();
  state_ = AppState::create(pool_.get_executor(), config, shell_, std::move(options));
  ASSERT_EQ(connect("ABAT").dump(), "null");
  const std::string refused =
      "LULD WS connect failed (" + config.luld_ws_url + "): Connection refused";
  ASSERT_TRUE(log_.wait_for(warn, refused, 2, 30s));
  std::vector<LogCapture::Line> warnings;
  for (const auto& line : log_.lines())
    if (line.level == warn && line.text == refused)
      warnings.push_back(line);
  // Only the lower bound is checked, so a slow machine cannot fail it: warnings at 0 s and 5.3 s
  // pass, at 0 s and 4.9 s they do not. The wait above, with its limit of 30 seconds, guarantees
  // that two entries exist.
  EXPECT_GE(warnings[1].time - warnings[0].time, 5s);
}

TEST_F(LuldCommands, SetLuldEnabledFromTheHeadlessFrontEnd) {
  relay_.emplace("", quiet_market());
  LaunchConfig config;
  config.remote = relay_->url();
  config.luld_ws_url = relay_->server().url(relay::Endpoint::luld);
  config.protocol = "ws";
  AppOptions options;
  options.make_ticks = clock_.factory();
  options.luld.reconnect_delay = 50ms;
  // The harness runs the application itself, so the fixture's `state_` stays null and its
  // destructor has nothing to stop.
  testing::SessionHarness app(config, std::move(options));

  EXPECT_EQ(app.call("set_luld_enabled", Json{{"enabled", 1}}).line["error"],
            "invalid args `enabled` for command `set_luld_enabled`: expected a boolean");
  // Nothing is connected yet, so this sets the flag and the connect below is what starts the
  // client.
  EXPECT_TRUE(app.call("set_luld_enabled", Json{{"enabled", true}}).line.contains("result"));
  EXPECT_TRUE(app.call("connect", Json{{"symbol", "abat"}, {"depth", 10}}).line.contains("result"));
  ASSERT_GE(app.out.wait_for_line(0, [](const Json& line) { return is_luld_status(line, true); }),
            0);
  ASSERT_GE(app.out.wait_for_line(0,
                                  [](const Json& line) {
                                    return is_event(line, event_name::kLuldUpdate) &&
                                           line["payload"]["symbol"] == "ABAT";
                                  }),
            0);

  const auto from = app.out.size();
  const auto reply = app.call("set_luld_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(reply.line.contains("result"));
  ASSERT_GE(reply.index, 0);
  const auto lines = app.out.lines();
  const auto answered = static_cast<std::size_t>(reply.index);
  // `reply.index` is the position of the answer among the output lines. The search covers the
  // lines from `from` up to but not including the answer, so a status written after it does not
  // count.
  EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from),
                          lines.begin() + static_cast<std::ptrdiff_t>(answered),
                          [](const Json& line) { return is_luld_status(line, false); }))
      << "reported before the answer";
}

}  // namespace
}  // namespace depthpane::app
