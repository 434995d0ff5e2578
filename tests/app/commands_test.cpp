/*
 * Runs the page's commands by name with JSON arguments against a real application state and a
 * shell that records what reaches the window. A call goes through `run_command` on the fixture's
 * pool, and the test then looks at three places: the returned JSON or error text, the fields of
 * the state, and the events, titles and requests kept by the shell. Replies and errors are mostly
 * compared as whole strings, so key names, key order and wording are part of what is fixed here.
 * No test here makes a successful `connect`; the history is filled directly through the state.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "recording_shell.hpp"
#include "run_command.hpp"

namespace depthpane::app {
namespace {

namespace asio = boost::asio;

// Each test gets its own pool, shell and state, so flags and recorded events never carry over from
// one test to the next.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    LaunchConfig config;
    config.remote = "ws://127.0.0.1:9/api/ws/l2";
    config.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
    config.protocol = "ws";
    config.depth = 5;  // below the floor of `set_depth`: start-up keeps it
    config.ibkr_rows = 20;
    state = AppState::create(pool.get_executor(), config, shell);
  }
  ~Commands() override { pool.join(); }

  // The arguments are written as JSON text, as the page would send them; the default `null` stands
  // for a command called without arguments.
  Result<Json> call(std::string name, const char* args = "null") {
    return testing::run_command(pool, state, std::move(name), Json::parse(args));
  }

  // Declared before `state`, so it is destroyed after it: the state is created with this pool's
  // executor and must not outlive it.
  asio::thread_pool pool{2};
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  std::shared_ptr<AppState> state;
};

// Compared as one string, so a renamed, reordered or dropped key fails. Values not known yet are
// present as null rather than left out.
TEST_F(Commands, StateBeforeAnyConnect) {
  auto result = call("get_state");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      result->dump(),
      R"({"symbol":null,"connected":false,"depth":5,"ibkr_rows":20,"company_info":null,)"
      R"("stats_visible":true,"always_on_top":false,"feeds":{)"
      R"("l2":{"state":"closed","last_message_ms":null,"next_attempt_ms":null,"error":null},)"
      R"("luld":{"state":"closed","last_message_ms":null,"next_attempt_ms":null,"error":null}},)"
      R"("luld_enabled":false,"chart_visible":false,"replay":null})");
}

// Values below 10 are raised to 10 instead of being refused, and larger ones are kept as they are.
// Keys that the command does not know are ignored.
TEST_F(Commands, SetDepthHasAFloorOfTenAndAsksForARepublication) {
  struct Case {
    const char* args;
    std::uint64_t stored;
  };
  for (const Case& c :
       {Case{R"({"depth":0})", 10}, Case{R"({"depth":9})", 10}, Case{R"({"depth":10})", 10},
        Case{R"({"depth":500})", 500}, Case{R"({"depth":20,"unused":[1]})", 20}}) {
    // Cleared each round, since the round before left it true and the check below would then prove
    // nothing. The second and third rounds store a 10 that is already there and must still ask for
    // a republication.
    state->depth_changed = false;
    auto result = call("set_depth", c.args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(state->depth.get(), c.stored) << c.args;
    EXPECT_TRUE(state->depth_changed) << c.args;
  }
}

// Each row fixes the exact error text. The name of the key in it is the one the page must use:
// `api_key` in place of `apiKey` counts as missing.
TEST_F(Commands, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Where two arguments are wrong the first of the command is reported: `connect` with a depth of
  // -5 and no symbol complains about the symbol.
  const Case cases[] = {
      {"set_depth", R"({"depth":-1})",
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {"set_depth", "null",
       "invalid args `depth` for command `set_depth`: missing required key `depth`"},
      {"set_stats_visible", R"({"visible":1})",
       "invalid args `visible` for command `set_stats_visible`: expected a boolean"},
      {"set_always_on_top", R"({})",
       "invalid args `enabled` for command `set_always_on_top`: missing required key `enabled`"},
      {"connect", R"({"symbol":"AAPL"})",
       "invalid args `depth` for command `connect`: missing required key `depth`"},
      {"connect", R"({"symbol":42,"depth":10})",
       "invalid args `symbol` for command `connect`: expected a string"},
      {"connect", R"({"symbol":"AAPL","depth":-5})",
       "invalid args `depth` for command `connect`: expected an unsigned integer"},
      {"connect", R"({"depth":-5})",
       "invalid args `symbol` for command `connect`: missing required key `symbol`"},
      {"set_luld_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_luld_enabled`: expected a boolean"},
      {"save_settings", R"({"remote":"ws://127.0.0.1:9/a","api_key":"k","luldWsUrl":""})",
       "invalid args `apiKey` for command `save_settings`: missing required key `apiKey`"},
      {"save_settings", R"({"remote":"ws://127.0.0.1:9/a","apiKey":"k","luld_ws_url":""})",
       "invalid args `luldWsUrl` for command `save_settings`: missing required key `luldWsUrl`"},
      {"get_history", R"({"fromMs":0,"toMs":10})",
       "invalid args `columns` for command `get_history`: missing required key `columns`"},
      {"get_history", R"({"fromMs":-1,"toMs":10,"columns":5})",
       "invalid args `fromMs` for command `get_history`: expected an unsigned integer"},
      {"set_chart_visible", R"({"visible":"yes"})",
       "invalid args `visible` for command `set_chart_visible`: expected a boolean"},
      {"get_state", "[1]", "invalid args for command `get_state`: expected a JSON object"},
      {"disconnect", "true", "invalid args for command `disconnect`: expected a JSON object"},
      {"no_such_command", "null", "command `no_such_command` not found"},
      // The arguments are looked at before the name.
      {"no_such_command", "[1]",
       "invalid args for command `no_such_command`: expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto result = call(c.name, c.args);
    // Stops the test on an unexpected success, because there is no error to read then.
    ASSERT_FALSE(result) << c.name << " " << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  // Nothing ran: the state is as created and nothing reached the window.
  EXPECT_EQ(state->depth.get(), 5u);
  EXPECT_FALSE(state->depth_changed);
  EXPECT_TRUE(shell->on_top_requests().empty());
  EXPECT_TRUE(shell->events.lines().empty());
  EXPECT_FALSE(state->symbol.get());
  EXPECT_FALSE(state->luld_enabled.get());
  EXPECT_FALSE(state->chart_visible.get());
  // Both refused `save_settings` rows carried another, well-formed remote, which must not have
  // been stored in part.
  EXPECT_EQ(state->settings.lock()->remote, "ws://127.0.0.1:9/api/ws/l2");
}

TEST_F(Commands, FlagsAreStoredAndReportedByGetState) {
  ASSERT_TRUE(call("set_stats_visible", R"({"visible":false})"));
  ASSERT_TRUE(call("set_always_on_top", R"({"enabled":true})"));
  // One request in all: hiding the statistics is a matter for the page and does not reach the
  // window.
  EXPECT_EQ(shell->on_top_requests(), std::vector<bool>{true});
  ASSERT_TRUE(call("set_chart_visible", R"({"visible":true})"));
  auto state_json = *call("get_state");
  EXPECT_EQ(state_json["stats_visible"], false);
  EXPECT_EQ(state_json["always_on_top"], true);
  EXPECT_EQ(state_json["chart_visible"], true);
  EXPECT_TRUE(state->chart_visible.get());
}

// The history kept so far, asked for by time range and number of columns.
TEST_F(Commands, HistoryIsAnsweredByRangeAndMergedToTheColumnsAsked) {
  // The upper bound is the largest unsigned 64-bit number, so the page can ask for everything
  // without knowing the last time. With nothing kept the bounds are null and the list is empty,
  // which is no error.
  auto nothing = call("get_history", R"({"fromMs":0,"toMs":18446744073709551615,"columns":10})");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->dump(), R"({"first_ms":null,"last_ms":null,"columns":[]})");

  // Columns at 1,000 ... 10,000 ms; the bid at 10.00 grows with each.
  auto clock = std::make_shared<std::int64_t>(0);
  // The history's clock can only be given at creation, so the fixture's state is replaced by one
  // whose clock the test sets. The lambda holds the shared pointer by value and keeps the clock
  // alive as long as the state does.
  AppOptions options;
  options.history.now_ms = [clock] { return *clock; };
  state = AppState::create(pool.get_executor(), LaunchConfig{}, shell, options);
  for (std::int64_t i = 1; i <= 10; ++i) {
    *clock = i * 1000;
    // Prices of levels are whole numbers here, 100000 for 10.00. Column i is taken at i * 1000 ms
    // with a bid size of i * 100, so a size in an answer tells which columns went into it.
    ASSERT_TRUE(state->history->take_column(
        {.bids = {{100000, i * 100}}, .asks = {{100100, 50}}, .best_bid = 10.0, .best_ask = 10.01},
        true, 0.0, 0.0));
  }
  struct Case {
    const char* name;
    const char* args;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> bid_sizes;
  };
  // The merged case splits 1000 to 10000 into two halves of 4500 ms. The first holds the columns
  // up to 5000, whose largest bid is 500; the second starts at 5500 and holds 6000 to 10000, with
  // 1000 as the largest. A merged column bears the start of its part, not the time of its first
  // member.
  const Case cases[] = {
      {"all of it, fewer columns than asked",
       R"({"fromMs":0,"toMs":20000,"columns":100})",
       {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      // The column before the range stood at its start: it comes first.
      {"a range in the middle",
       R"({"fromMs":3000,"toMs":5000,"columns":100})",
       {2000, 3000, 4000, 5000},
       {200, 300, 400, 500}},
      // A merged column keeps each price's largest size.
      {"merged to two columns",
       R"({"fromMs":1000,"toMs":10000,"columns":2})",
       {1000, 5500},
       {500, 1000}},
      {"before the first column", R"({"fromMs":0,"toMs":500,"columns":10})", {}, {}},
      {"from after to", R"({"fromMs":5000,"toMs":4000,"columns":10})", {}, {}},
  };
  for (const auto& c : cases) {
    auto result = call("get_history", c.args);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // The bounds describe the whole history, not the range asked for, so they are the same even
    // where no column is returned.
    EXPECT_EQ((*result)["first_ms"], 1000) << c.name;
    EXPECT_EQ((*result)["last_ms"], 10000) << c.name;
    std::vector<std::int64_t> times, bid_sizes;
    for (const auto& column : (*result)["columns"]) {
      times.push_back(column["time_ms"].get<std::int64_t>());
      // Each column has a single bid level, a pair of price and size; this takes the size.
      bid_sizes.push_back(column["bids"].at(0).at(1).get<std::int64_t>());
    }
    EXPECT_EQ(times, c.times) << c.name;
    EXPECT_EQ(bid_sizes, c.bid_sizes) << c.name;
  }
  // The nearest values outside the allowed range on either side. They are refused, not clamped as
  // `set_depth` does with a small depth.
  for (const char* columns : {"0", "10001"}) {
    auto refused = call(
        "get_history", (std::string(R"({"fromMs":0,"toMs":1,"columns":)") + columns + "}").c_str());
    ASSERT_FALSE(refused) << columns;
    EXPECT_EQ(refused.error(),
              "invalid args `columns` for command `get_history`: expected 1 to 10000");
  }
}

// The flag says what was asked for, not what the window did: it reads true although the shell
// refused, and the caller learns of the refusal from the error.
TEST_F(Commands, WindowRefusalsAreReturnedAndTheFlagKeepsTheRequest) {
  shell->refuse_with("no window manager");
  auto on_top = call("set_always_on_top", R"({"enabled":true})");
  ASSERT_FALSE(on_top);
  EXPECT_EQ(on_top.error(), "no window manager");
  EXPECT_EQ((*call("get_state"))["always_on_top"], true);

  auto close = call("close_window");
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error(), "no window manager");
  // The request did reach the shell; only its answer was a refusal.
  EXPECT_EQ(shell->close_requests(), 1);
}

TEST_F(Commands, CloseWindowAsksTheShell) {
  auto close = call("close_window");
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is_null());
  EXPECT_EQ(shell->close_requests(), 1);
}

TEST_F(Commands, SettingsWithAndWithoutAKey) {
  // The reply uses `api_key` and `luld_ws_url`, whereas `save_settings` expects `apiKey` and
  // `luldWsUrl`.
  EXPECT_EQ(call("get_settings")->dump(), R"({"remote":"ws://127.0.0.1:9/api/ws/l2","api_key":"",)"
                                          R"("luld_ws_url":"ws://127.0.0.1:9/api/ws/luld"})");
  // What `lock()` returns lives only to the end of this statement, so it is gone before the
  // command reads the settings on a pool thread.
  state->settings.lock()->api_key = "secret";
  EXPECT_EQ((*call("get_settings"))["api_key"], "secret");
}

// The JSON parser turns the escapes into a tab and an ideographic space, so blank covers more than
// the ASCII space. The depth of 50 is valid, yet 5 must remain: the symbol is judged before
// anything is stored.
TEST_F(Commands, ABlankSymbolIsRefusedAndChangesNothing) {
  for (const char* args :
       {R"({"symbol":"","depth":50})", R"({"symbol":" \t\u3000 ","depth":50})"}) {
    auto result = call("connect", args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Symbol cannot be empty");
  }
  EXPECT_EQ(state->depth.get(), 5u);
  EXPECT_TRUE(shell->events.lines().empty());
  EXPECT_TRUE(shell->titles().empty());
}

// Disconnecting is no error when nothing runs. The page is still told the state of both
// connections, the LULD one first, and the title goes back to the bare name.
TEST_F(Commands, DisconnectWhenNeverConnected) {
  auto result = call("disconnect");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  // Every stop reports the LULD connection closed, running client or not.
  auto lines = shell->events.lines();
  // Stops here on another number of lines, because the checks below index into them.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].dump(), R"({"event":"luld-connection-status","payload":{"connected":false}})");
  EXPECT_EQ(
      lines[1].dump(),
      R"({"event":"connection-status","payload":{"connected":false,"symbol":null,"ibkr_rows":20}})");
  EXPECT_EQ(shell->titles(), std::vector<std::string>{"vmL2"});
}

}  // namespace
}  // namespace depthpane::app
