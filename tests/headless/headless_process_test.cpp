// depthpane-headless as a program: the line protocol on its standard input
// and output, and end-to-end runs against the relay simulator with the real
// 100 ms publication tick (bounded waits, generous margins).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "headless_process.hpp"
#include "page_protocol/payloads.hpp"
#include "relay/relay_server.hpp"
#include "relay_messages.hpp"
#include "wait.hpp"

namespace depthpane::testing {
namespace {

using namespace std::chrono_literals;
using app::event_name::kCompanyInfo;
using app::event_name::kConnectionStatus;
using app::event_name::kDepthUpdate;
using app::event_name::kTradeUpdate;

// On failure the program's standard error tells why (a sanitizer's report, a
// fatal log line).
::testing::AssertionResult exited_cleanly(HeadlessProcess& process) {
  if (!process.wait_exit(20s))
    return ::testing::AssertionFailure() << "still running after 20 s";
  auto status = process.exit_status();
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (status && WIFEXITED(*status))
    failure << "exit code " << WEXITSTATUS(*status);
  else if (status && WIFSIGNALED(*status))
    failure << "ended by signal " << WTERMSIG(*status);
  return failure << "; standard error:\n" << process.standard_error();
}

// Every standard output line is one JSON object.
void expect_only_json_objects(const HeadlessProcess& process) {
  for (const auto& line : process.out.lines())
    EXPECT_TRUE(line.is_object()) << line.dump();
}

TEST(HeadlessProtocol, RepliesErrorsAndEndOfInput) {
  HeadlessProcess process({"--remote", "ws://127.0.0.1:9/api/ws/l2", "--depth", "7"});
  process.send_line("this is not json");
  process.send_line(R"({"id":5,"args":{}})");
  process.send_line(R"([1,2])");
  process.send_line(R"({"id":{"k":[1]},"cmd":"get_state"})");
  // `get_state` runs at once, beside the ordered commands: the state it shows
  // is the one from before `set_always_on_top` only once it has answered.
  ASSERT_TRUE(process.out.wait_until([](const auto& lines) { return lines.size() == 4; }));
  process.send_line(R"({"id":"d","cmd":"set_depth","args":{"depth":-1}})");
  process.send_line(R"({"id":"t","cmd":"set_always_on_top","args":{"enabled":true}})");
  process.send_line(R"({"id":"u","cmd":"frobnicate"})");
  process.send_line(R"({"id":"s","cmd":"get_settings","args":null})");
  ASSERT_TRUE(process.out.wait_until([](const auto& lines) { return lines.size() == 8; }));

  // Commands run as separate tasks; their replies may come in any order.
  auto lines = process.out.lines();
  auto reply = [&](const Json& id) {
    for (const auto& line : lines)
      if (is_reply(line, id))
        return line;
    return Json(nullptr);
  };
  std::size_t null_id_errors = 0;
  for (const auto& line : lines)
    if (line["id"].is_null() && line.contains("error"))
      ++null_id_errors;
  EXPECT_EQ(null_id_errors, 3u) << "bad JSON, no cmd, not an object";

  EXPECT_EQ(
      reply(Json::parse(R"({"k":[1]})")).dump(),
      R"({"id":{"k":[1]},"result":{"symbol":null,"connected":false,"depth":7,"ibkr_rows":10,)"
      R"("company_info":null,"stats_visible":true,"always_on_top":false,"feeds":{)"
      R"("l2":{"state":"closed","last_message_ms":null,"next_attempt_ms":null,"error":null},)"
      R"("luld":{"state":"closed","last_message_ms":null,"next_attempt_ms":null,"error":null}},)"
      R"("luld_enabled":false,"chart_visible":false,"replay":null}})");
  EXPECT_EQ(reply("d")["error"],
            "invalid args `depth` for command `set_depth`: expected an unsigned integer");
  EXPECT_EQ(reply("t").dump(), R"({"id":"t","result":null})");
  EXPECT_EQ(reply("u")["error"], "command `frobnicate` not found");
  EXPECT_EQ(reply("s")["result"]["remote"], "ws://127.0.0.1:9/api/ws/l2");

  auto on_top = process.call("get_state");
  EXPECT_EQ(on_top.first["result"]["always_on_top"], true);

  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process));
  expect_only_json_objects(process);
  EXPECT_NE(process.standard_error().find("Starting Depthpane GUI (headless)"), std::string::npos);
}

// A number beyond the range of a double is a JSON error of its own kind; the
// line is refused like any other that is not JSON, and the program goes on.
TEST(HeadlessProtocol, NumbersOutOfRangeAreRefusedLikeInvalidJson) {
  HeadlessProcess process({});
  process.send_line("1e400");
  process.send_line(R"({"id":1,"cmd":"set_depth","args":{"depth":-1e999}})");
  ASSERT_TRUE(process.out.wait_until([](const auto& lines) { return lines.size() == 2; }));
  for (const auto& line : process.out.lines()) {
    EXPECT_TRUE(line["id"].is_null()) << line.dump();
    EXPECT_EQ(line["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u) << line.dump();
  }
  auto state = process.call("get_state");
  EXPECT_EQ(state.first["result"]["connected"], false) << state.first.dump();
  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process));
}

// Lines built to break the program rather than to command it: a million
// levels of nesting where the front end copies a value (the id, the
// arguments), and a NUL byte, which the JSON library takes for the end of the
// input. Each is refused like any other malformed line, and the program goes on.
TEST(HeadlessProtocol, HostileLinesAreRefusedAndTheProgramGoesOn) {
  constexpr std::size_t kLevels = 1'000'000;
  const auto nested = [](std::string_view before, std::string_view after) {
    return std::string(before) + std::string(kLevels, '[') + std::string(kLevels, ']') +
           std::string(after);
  };
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"deep id", nested(R"({"id":)", R"(,"cmd":"get_state"})")},
      {"deep args", nested(R"({"id":1,"cmd":"get_state","args":{"a":)", "}}")},
      {"deep args of an unknown command", nested(R"({"id":2,"cmd":"moonwalk","args":{"a":)", "}}")},
      {"NUL byte after the object", std::string(R"({"id":3,"cmd":"get_state"})") + '\0'},
      {"NUL byte inside a text", std::string(R"({"id":4,"cmd":"get_)") + '\0' + R"(state"})"},
  };
  HeadlessProcess process({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = process.out.lines().size();
    process.send_line(c.line);
    ASSERT_TRUE(
        process.out.wait_until([&](const auto& lines) { return lines.size() == before + 1; }));
    const auto reply = process.out.lines().back();
    EXPECT_TRUE(reply["id"].is_null()) << reply.dump();
    EXPECT_EQ(reply["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u) << reply.dump();
  }
  auto state = process.call("get_state");
  EXPECT_EQ(state.first["result"]["connected"], false) << state.first.dump();
  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process));
}

TEST(HeadlessProtocol, CloseWindowAnswersAndExitsWhileInputStaysOpen) {
  HeadlessProcess process({});
  auto reply = process.call("close_window");
  EXPECT_EQ(reply.first.dump(), R"({"id":"c1","result":null})");
  EXPECT_TRUE(exited_cleanly(process));
}

TEST(HeadlessProtocol, HelpPrintsUsageAndExits) {
  HeadlessProcess process({"--help"});
  EXPECT_TRUE(exited_cleanly(process));
  // The process may have exited before the reader thread took all of its output.
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : process.out.raw())
      if (line.find("--remote") != std::string::npos)
        return true;
    return false;
  }));
}

class HeadlessEndToEnd : public ::testing::Test {
 protected:
  relay::RelayServer& start_relay(std::optional<relay::BackgroundRelay>& slot,
                                  relay::Scenario scenario, double rate = 50.0) {
    relay::RelayOptions options;
    options.port = 0;
    options.messages_per_second = rate;
    options.scenario = std::move(scenario);
    slot.emplace(std::move(options));
    auto port = slot->start();
    EXPECT_TRUE(port) << port.error();
    return slot->server();
  }

  static std::vector<Json> events(const HeadlessProcess& process, std::string_view name,
                                  std::size_t from = 0) {
    return events_named(process.out.lines(), name, from);
  }

  std::optional<relay::BackgroundRelay> relay_a_;
};

TEST_F(HeadlessEndToEnd, AutoConnectSnapshotToFirstUpdateThenDisconnect) {
  relay::Scenario scenario;
  scenario.on(
      0, {relay::step::AwaitSubscribe{},
          send(snapshot_message("ABAT", {{0, "bid", 4.50, 1000, "NSDQ"}, {1, "bid", 4.49, 500, ""}},
                                {{0, "ask", 4.52, 250, "ARCA"}})),
          send(rt_volume_message("ABAT", 98765, 4.51)),
          send(contract_info_message("ABAT", "American Battery", "Industrial", "Metals")),
          send(trade_message("ABAT", "09:30:00", 4.51, 100, "NSDQ"))});
  auto& relay = start_relay(relay_a_, std::move(scenario));
  HeadlessProcess process({" abat", "--remote", relay.url(relay::Endpoint::l2), "--depth", "5"});

  ASSERT_GE(process.out.wait_for_line(0, [](const Json& l) { return is_event(l, kTradeUpdate); }),
            0);
  // Volume and the snapshot arrive before the trade; the update that shows
  // them comes with a later tick.
  auto update_at = process.out.wait_for_line(0, [](const Json& l) {
    return is_event(l, kDepthUpdate) && l["payload"]["total_volume"] == 98765.0;
  });
  ASSERT_GE(update_at, 0);
  auto update = process.out.lines()[static_cast<std::size_t>(update_at)]["payload"];
  EXPECT_EQ(update["bids"].dump(),
            R"([{"price":4.5,"total_size":1000,"exchanges":[["NSDQ",1000]]},)"
            R"({"price":4.49,"total_size":500,"exchanges":[["",500]]}])");
  EXPECT_EQ(update["asks"].dump(),
            R"([{"price":4.52,"total_size":250,"exchanges":[["ARCA",250]]}])");
  EXPECT_EQ(update["update_count"], 3);
  EXPECT_DOUBLE_EQ(update["pressure"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(update["cumulative_delta"].get<double>(), 1250.0 / 1750.0);
  EXPECT_EQ(update["vwap"], 4.51);

  auto statuses = events(process, kConnectionStatus);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
  // Start-up keeps the command line's depth: no floor of 10.
  EXPECT_EQ(process.call("get_state").first["result"]["depth"], 5);

  ASSERT_TRUE(process.call("disconnect").first.contains("result"));
  auto state = process.call("get_state").first["result"];
  // The feed was stopped with the disconnect; the time of its last message stays.
  EXPECT_EQ(state["feeds"]["l2"]["state"], "closed");
  EXPECT_TRUE(state["feeds"]["l2"]["last_message_ms"].is_number_integer());
  state.erase("feeds");
  EXPECT_EQ(state.dump(),
            R"({"symbol":"ABAT","connected":false,"depth":5,"ibkr_rows":10,"company_info":)"
            R"({"long_name":"American Battery","industry":"Industrial","category":"Metals"},)"
            R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,)"
            R"("chart_visible":false,"replay":null})");
  EXPECT_EQ(events(process, kConnectionStatus).back().dump(),
            R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process));
  expect_only_json_objects(process);
}

// Ctrl+C and SIGTERM stop a live connection the way `close_window` does: the
// process exits with status 0 instead of dying on the signal.
TEST_F(HeadlessEndToEnd, InterruptAndTerminateStopCleanly) {
  auto& relay = start_relay(relay_a_, relay::Scenario{});
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    HeadlessProcess process({"ABAT", "--remote", relay.url(relay::Endpoint::l2)});
    ASSERT_GE(process.out.wait_for_line(0, [](const Json& l) { return is_event(l, kDepthUpdate); }),
              0);
    process.send_signal(signal_number);
    EXPECT_TRUE(exited_cleanly(process));
  }
}

// Commands that change the connection take effect in the order they were
// written, however close together; reads may answer at once.
TEST_F(HeadlessEndToEnd, CommandsWrittenTogetherTakeEffectInOrder) {
  auto& relay = start_relay(relay_a_, relay::Scenario{});
  HeadlessProcess process({"--remote", relay.url(relay::Endpoint::l2)});
  auto line = [](const char* id, const char* cmd, Json args = nullptr) {
    Json message = {{"id", id}, {"cmd", cmd}};
    if (!args.is_null())
      message["args"] = std::move(args);
    return message.dump();
  };
  auto connect = [&](const char* id, const char* symbol, int depth = 20) {
    return line(id, "connect", {{"symbol", symbol}, {"depth", depth}});
  };
  struct Case {
    std::vector<std::string> lines;
    bool connected;
    Json symbol;
    int depth;
  };
  const std::vector<Case> cases = {
      {{connect("a", "AAA"), connect("b", "BBB")}, true, "BBB", 20},
      {{connect("a", "AAA"), line("b", "disconnect")}, false, "AAA", 20},
      {{line("a", "disconnect"), connect("b", "CCC")}, true, "CCC", 20},
      {{connect("a", "AAA", 40), line("b", "set_depth", {{"depth", 30}})}, true, "AAA", 30},
      {{line("a", "set_depth", {{"depth", 30}}), connect("b", "AAA", 40)}, true, "AAA", 40},
      {{connect("a", "AAA"), connect("b", "BBB"), line("c", "disconnect"), connect("d", "DDD")},
       true,
       "DDD",
       20},
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.lines) + " round " + std::to_string(round));
      const auto from = process.out.lines().size();
      process.send_lines(c.lines);
      const Json last_id = Json::parse(c.lines.back())["id"];
      ASSERT_GE(
          process.out.wait_for_line(from, [&](const Json& l) { return is_reply(l, last_id); }), 0);
      auto state = process.call("get_state").first["result"];
      EXPECT_EQ(state["connected"], c.connected);
      EXPECT_EQ(state["symbol"], c.symbol);
      EXPECT_EQ(state["depth"], c.depth);
      auto statuses = events(process, kConnectionStatus, from);
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses.back()["connected"], c.connected);
      EXPECT_EQ(statuses.back()["symbol"], c.symbol);
    }
  }
  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process));
}

TEST_F(HeadlessEndToEnd, SwitchingSymbolsUnderAFloodLeavesNoStaleEvent) {
  // The first connection gets the live market at a high rate (depth, trades,
  // volume, company information); the second one scripted rows in a price
  // range of their own.
  relay::Scenario scenario;
  scenario.on(
      1, {relay::step::AwaitSubscribe{}, send(depth_message("NEWB", 0, 0, "ask", 777.5, 3, "NEWX")),
          send(trade_message("NEWB", "new-marker", 777.0, 1, "NEWX"))});
  auto& relay = start_relay(relay_a_, std::move(scenario), 5000.0);

  HeadlessProcess process({"--remote", relay.url(relay::Endpoint::l2)});
  ASSERT_TRUE(process.call("connect", Json::parse(R"({"symbol":"OLDA","depth":20})"))
                  .first.contains("result"));
  ASSERT_TRUE(process.out.wait_until(
      [](const auto& lines) {
        return events_named(lines, kDepthUpdate).size() >= 3 &&
               !events_named(lines, kTradeUpdate).empty();
      },
      20s));

  auto [reply, reply_at] = process.call("connect", Json::parse(R"({"symbol":"NEWB","depth":20})"));
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  auto status_at = process.out.wait_for_line(0, [](const Json& l) {
    return is_event(l, kConnectionStatus) && l["payload"]["symbol"] == "NEWB";
  });
  ASSERT_GE(status_at, 0);
  ASSERT_LT(status_at, reply_at);
  const auto after = static_cast<std::size_t>(status_at) + 1;

  ASSERT_GE(process.out.wait_for_line(
                after,
                [](const Json& l) {
                  return is_event(l, kDepthUpdate) && l["payload"]["update_count"] == 1;
                },
                20s),
            0);
  // A few more ticks' worth of output, then look at everything after the switch.
  ASSERT_TRUE(process.call("get_state").first["result"]["connected"] == true);
  process.close_stdin();
  ASSERT_TRUE(exited_cleanly(process));

  auto lines = process.out.lines();
  for (std::size_t i = after; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (is_event(line, kDepthUpdate)) {
      EXPECT_EQ(line["payload"]["update_count"], 1) << line.dump();
      EXPECT_EQ(line["payload"]["best_ask"], 777.5) << line.dump();
      EXPECT_TRUE(line["payload"]["bids"].empty()) << line.dump();
    } else if (is_event(line, kTradeUpdate)) {
      EXPECT_EQ(line["payload"]["time"], "new-marker") << line.dump();
    } else {
      EXPECT_FALSE(is_event(line, kCompanyInfo)) << line.dump();
      EXPECT_FALSE(is_event(line, kConnectionStatus)) << line.dump();
    }
  }
  EXPECT_EQ(events(process, kTradeUpdate, after).size(), 1u);
}

constexpr const char* kWatchFile = ".config/velmora/depthpane-watch.json";

// Watch settings found at start-up set off alerts from the feed, written
// like any other event; the headless front end has no desktop to tell.
TEST_F(HeadlessEndToEnd, AlertsFromTheFeedAreWrittenAsEvents) {
  relay::Scenario scenario;
  scenario.on(0, {relay::step::AwaitSubscribe{},
                  send(snapshot_message("ABAT", {{0, "bid", 4.50, 1000, "NSDQ"}},
                                        {{0, "ask", 4.52, 250, "ARCA"}})),
                  send(trade_message("ABAT", "09:30:00", 4.51, 100, "NSDQ")),
                  send(trade_message("ABAT", "09:30:01", 4.52, 2500, "ARCA"))});
  auto& relay = start_relay(relay_a_, std::move(scenario));
  const std::string rules = R"({"highlight":{"mode":"off","shares":10000,"median_multiple":5},)"
                            R"("tape":{"filter":false,"min_size":0,"large_size":null},)"
                            R"("alerts":[{"kind":"print","symbol":null,"size":1000},)"
                            R"({"kind":"resting","symbol":"ABAT","size":1000,"levels":1}]})";
  HeadlessProcess process({"ABAT", "--remote", relay.url(relay::Endpoint::l2)},
                          HeadlessProcess::Environment::private_home, nullptr,
                          {{kWatchFile, rules}});
  ASSERT_TRUE(process.out.wait_until(
      [](const std::vector<Json>& lines) {
        return events_named(lines, app::event_name::kAlert).size() >= 2;
      },
      10s));
  std::vector<std::string> texts;
  for (const auto& alert : events(process, app::event_name::kAlert))
    texts.push_back(alert["kind"].get<std::string>() + ": " + alert["text"].get<std::string>());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "print: ABAT print of 2500 at 4.52 on ARCA",
                       "resting: ABAT 1000 resting on the bid at 4.50, at the top"}));
  EXPECT_EQ(process.call("get_watch_settings").first["result"], Json::parse(rules));
  process.close_stdin();
  EXPECT_TRUE(exited_cleanly(process));
}

// A watch file that cannot be used is ignored as a whole, with one line that
// says why: the defaults stand.
TEST(HeadlessProtocol, ABadWatchFileIsIgnoredWithOneWarning) {
  HeadlessProcess process(
      {}, HeadlessProcess::Environment::private_home, nullptr,
      {{kWatchFile, R"({"highlight":{"mode":"shares"},"tape":{},"alerts":[]})"}});
  const auto settings = process.call("get_watch_settings").first["result"];
  EXPECT_EQ(settings["highlight"]["mode"], "off");
  EXPECT_EQ(settings["alerts"], Json::array());
  process.close_stdin();
  ASSERT_TRUE(exited_cleanly(process));
  const std::string err = process.standard_error();
  const auto first = err.find("Watch settings in ");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("depthpane-watch.json ignored: `highlight`: missing `shares`", first),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Watch settings in ", first + 1), std::string::npos) << "one line";
}

}  // namespace
}  // namespace depthpane::testing
