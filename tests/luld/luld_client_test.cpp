// The LULD client task against the relay simulator on loopback: scripted
// LULD connections send band messages, keep-alives and faults.

#include "luld/luld_client.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "client_test.hpp"
#include "luld_run.hpp"
#include "page_protocol/payloads.hpp"
#include "scripted_relay.hpp"
#include "status_log.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using depthpane::testing::events_named;
using depthpane::testing::Json;
using depthpane::testing::LogCapture;
using depthpane::testing::LuldRun;
using depthpane::testing::now_ms;
using depthpane::testing::plain;
using depthpane::testing::reporting_to;
using depthpane::testing::script;
using depthpane::testing::state_letters;
using depthpane::testing::StatusLog;
using depthpane::testing::TestRelay;
using depthpane::testing::unused_port;
using feed::FeedState;
using feed::FeedStatus;
using spdlog::level::info;
using spdlog::level::warn;

// Short enough to keep reconnecting tests quick, long enough to be seen.
const LuldOptions kQuickReconnect{100ms};
// A pause that no test waits out.
const LuldOptions kEndlessPause{std::chrono::hours(1)};

// Compared character for character with the first frame the relay receives, so key order and
// spacing are part of the expectation.
const std::string kSubscribeAapl = R"({"action":"subscribe","symbol":"AAPL"})";
const std::string kPong = R"({"action":"pong"})";
const std::string kConnected = "LULD WS connected, subscribed to AAPL";
// The wording is fixed: LostConnection expects this same line while running with a pause of 100
// ms.
const std::string kReconnecting = "LULD WS disconnected, reconnecting in 5s...";
// Only a prefix, matched with starts_with, since the reason that follows it is not pinned by these
// tests.
const std::string kSubscribeFailed = "LULD WS subscribe send failed: ";

// A band message naming `symbol`, as a scenario step that sends it.
std::string band_step(const std::string& symbol, double limit_up = 2.0, double limit_down = 1.0) {
  Json message = {
      {"type", "Luld"},
      {"data", {{"symbol", symbol}, {"limit_up", limit_up}, {"limit_down", limit_down}}}};
  // The message is dumped twice on purpose: first into its own JSON text, then as a string inside
  // the scenario step, which takes care of escaping the inner quotes.
  return Json{{"send_text", message.dump()}}.dump();
}

// Sends the text as it stands, so it may be malformed or not JSON at all. Building the step
// through Json escapes quotes that would otherwise break the script line.
std::string text_step(const std::string& text) {
  return Json{{"send_text", text}}.dump();
}

// Each relay in this file is started from these options, so a change here affects all the tests
// that use one.
relay::RelayOptions luld_only() {
  relay::RelayOptions options;
  options.messages_per_second = 0;
  return options;
}

// Besides sharing helpers, this fixture adds a check to every test built on it: no line the client
// logs may contain a key from a URL.
class LuldClientTask : public testing::ClientTest {
 protected:
  LuldClientTask() : ClientTest(kClientTarget) {}

  // Runs after each test. The keys passed in the URLs of the failing connections all contain
  // "Secret", so a message that prints a URL without masking it fails here, whichever test
  // provoked it.
  void TearDown() override {
    ClientTest::TearDown();
    for (const auto& line : client_lines())
      EXPECT_EQ(line.text.find("Secret"), std::string::npos) << line.text;
  }

  // The client's own lines among `all`, for predicates over the whole log.
  static std::vector<LogCapture::Line> client_only(const std::vector<LogCapture::Line>& all) {
    // Keeps the order of the log, which callers rely on when they count runs of failures or cut
    // off the lines of earlier rounds.
    std::vector<LogCapture::Line> out;
    for (const auto& line : all)
      if (line.target == kClientTarget)
        out.push_back(line);
    return out;
  }

  static constexpr const char* kClientTarget = "depthpane_gui";

  static std::string luld_url(TestRelay& relay) {
    return relay.server().url(relay::Endpoint::luld);
  }

  // Checks the level as well as the text, so the same words logged at another level do not count
  // as a subscribe failure.
  static bool is_subscribe_failure(const LogCapture::Line& line) {
    return line.level == warn && line.text.starts_with(kSubscribeFailed);
  }
};

// Builds the payload alone, because events_named gives back payloads without the event name around
// them.
Json status(bool connected) {
  return Json{{"connected", connected}};
}

// --- Subscription, band updates, keep-alives ---------------------------------

TEST_F(LuldClientTask, SubscribesFirstThenEmitsEveryBandMessage) {
  TestRelay relay(
      script({
          R"({"connection":0,"endpoint":"luld"})",
          R"({"await_subscribe":true})",
          text_step(
              R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105.25,"limit_down":95.5,"indicator":"A"}})"),
          text_step(R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105.25}})"),
          text_step(
              R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":"105.25","limit_down":95}})"),
          text_step(R"({"type":"Luld","data":null})"),
          // No event and no log line for these four.
          text_step(R"({"type":"Luld"})"),
          text_step("LULD AAPL 105 95"),
          R"({"send_hex":"81a474797065a44c756c64"})",  // binary: {"type":"Luld"} in MessagePack
          text_step(R"({"type":"luld","data":{"symbol":"AAPL"}})"),
          band_step("MSFT", 3.5, 2.5),
          band_step("END"),
      }),
      luld_only());
  // With a pause of an hour, the end of the script cannot lead to a second connection whose events
  // would spoil the exact lists below.
  LuldRun run("AAPL", luld_url(relay), kEndlessPause);
  // END is the last message sent, and messages are handled in order. Once its event is there, an
  // ignored message before it has had its chance to produce something, so its absence can be
  // asserted.
  ASSERT_TRUE(run.shell->events.wait_until([](const std::vector<Json>& lines) {
    auto updates = events_named(lines, event_name::kLuldUpdate);
    return !updates.empty() && updates.back()["symbol"] == "END";
  }));

  const auto lines = run.shell->events.lines();
  // Comparing dumped text pins the order of the fields and the form of numbers as well, such as
  // 95.0 for a limit that was sent as 95.
  std::vector<std::string> seen;
  for (const auto& line : lines)
    seen.push_back(line.dump());
  // A limit that is missing or is a string becomes 0.0, a missing indicator null, and null data an
  // entirely blank update. With no data member there is no event at all. MSFT and END come through
  // although only AAPL was subscribed: the client does not filter by symbol.
  const std::vector<std::string> expected = {
      R"({"event":"luld-connection-status","payload":{"connected":true}})",
      R"({"event":"luld-update","payload":{"symbol":"AAPL","limit_up":105.25,"limit_down":95.5,"indicator":"A"}})",
      R"({"event":"luld-update","payload":{"symbol":"AAPL","limit_up":105.25,"limit_down":0.0,"indicator":null}})",
      R"({"event":"luld-update","payload":{"symbol":"AAPL","limit_up":0.0,"limit_down":95.0,"indicator":null}})",
      R"({"event":"luld-update","payload":{"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null}})",
      R"({"event":"luld-update","payload":{"symbol":"MSFT","limit_up":3.5,"limit_down":2.5,"indicator":null}})",
      R"({"event":"luld-update","payload":{"symbol":"END","limit_up":2.0,"limit_down":1.0,"indicator":null}})",
  };
  EXPECT_EQ(seen, expected);

  const auto observed = relay.server().observe();
  ASSERT_EQ(observed.luld.size(), 1u);
  EXPECT_EQ(observed.luld[0].target, "/api/ws/luld");
  ASSERT_FALSE(observed.luld[0].texts.empty());
  EXPECT_EQ(observed.luld[0].texts[0], kSubscribeAapl);
  EXPECT_EQ(client_texts(), std::vector<std::string>{kConnected})
      << "ignored messages leave no line";
}

// Covers two separate keep-alives: the JSON message with type "Ping", answered by a JSON pong, and
// the WebSocket ping frame, answered by a pong frame. The type is case-sensitive, so "ping" gets
// no answer.
TEST_F(LuldClientTask, PingIsAnsweredWithPongAndShutdownClosesTheConnection) {
  TestRelay relay(R"({"connection":0,"endpoint":"luld"}
{"await_subscribe":true}
{"send_text":"{\"type\":\"ping\"}"}
{"send_text":"{\"type\":\"Ping\"}"}
{"await_pong":true}
{"ws_ping":"heartbeat"}
)" + band_step("END"),
                  luld_only());
  LuldRun run("AAPL", luld_url(relay), kEndlessPause);
  // The band is the script's last step and comes after await_pong, so its arrival shows that the
  // relay got the JSON pong and has sent its ping frame.
  ASSERT_TRUE(run.shell->events.wait_until([](const std::vector<Json>& lines) {
    return !events_named(lines, event_name::kLuldUpdate).empty();
  }));

  run.signal(true);
  ASSERT_TRUE(run.wait_ended());
  // The close frame comes after every frame the client sent before it.
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.luld.size() == 1 && seen.luld[0].close_received; }, 10s));
  // Read only after the close frame has arrived, so the list of texts is final and a second, late
  // pong could not be missed.
  const auto connection = relay.server().observe().luld[0];
  EXPECT_EQ(connection.texts, (std::vector<std::string>{kSubscribeAapl, kPong}))
      << "one pong, for \"Ping\" only";
  // A WebSocket pong has to carry the payload of the ping it answers.
  EXPECT_EQ(connection.ws_pongs, std::vector<std::string>{"heartbeat"});
  EXPECT_FALSE(connection.close_code_received) << "a close frame without status code";

  const auto statuses = events_named(run.shell->events.lines(), event_name::kLuldConnectionStatus);
  // An ordered stop reports the disconnection just as a loss does; only the line about
  // reconnecting is left out.
  EXPECT_EQ(statuses, (std::vector<Json>{status(true), status(false)}));
  EXPECT_EQ(client_texts(), std::vector<std::string>{kConnected}) << "ends without reconnecting";
}

// --- Losing the connection -----------------------------------------------------

struct Loss {
  // Becomes the suffix of the test's name through the generator below, so GoogleTest allows only
  // letters, digits and underscores.
  const char* name;
  // A relay script line that ends the first connection, inserted after the pong has been received.
  const char* step;
  const char* error_line;  // the ERROR line, or empty for a clean end
};

class LostConnection : public LuldClientTask, public ::testing::WithParamInterface<Loss> {};

TEST_P(LostConnection, ReportsTheEndAndReconnectsAfterThePause) {
  // The pong tells the relay that the band before it has been read.
  TestRelay relay(script({
                      R"({"connection":0,"endpoint":"luld"})",
                      R"({"await_subscribe":true})",
                      band_step("FIRST"),
                      text_step(R"({"type":"Ping"})"),
                      R"({"await_pong":true})",
                      GetParam().step,
                      R"({"connection":1,"endpoint":"luld"})",
                      R"({"await_subscribe":true})",
                      band_step("SECOND"),
                  }),
                  luld_only());
  // Declared before the run, hence destroyed after it, so the log outlives the task that reports
  // to it.
  StatusLog feed_status;
  // Taken before the client starts, as a lower bound for the time of any message it can receive.
  const std::int64_t started_ms = now_ms();
  LuldRun run("AAPL", luld_url(relay), reporting_to(feed_status, kQuickReconnect));
  ASSERT_TRUE(run.shell->events.wait_until([](const std::vector<Json>& lines) {
    auto updates = events_named(lines, event_name::kLuldUpdate);
    return !updates.empty() && updates.back()["symbol"] == "SECOND";
  }));

  // The feed went live, was lost, paused and went live again; the pause
  // carries the ERROR line's text, none for an orderly end.
  const auto reports = feed_status.reports();
  // One letter per report: connecting, live, reconnecting, connecting, live. It must be fatal,
  // because reports[2] below relies on the third report being the pause.
  ASSERT_EQ(state_letters(reports), "CLRCL");
  const FeedStatus& lost = reports[2];
  // Dereferencing the C string reads its first character, which is the terminating zero for "". An
  // orderly end therefore expects no error at all, not an empty text.
  EXPECT_EQ(lost.error, *GetParam().error_line ? std::optional<std::string>(GetParam().error_line)
                                               : std::nullopt);
  ASSERT_TRUE(lost.last_message_ms && lost.next_attempt_ms);
  EXPECT_GE(*lost.last_message_ms, started_ms);
  // The next attempt is due 100 ms after the loss, and the last message came before the loss. If
  // it was received at 1000 and the connection lost at 1005, the attempt is due at 1105, and 1000
  // <= 1005 holds.
  EXPECT_LE(*lost.last_message_ms, *lost.next_attempt_ms - 100) << "received before the pause";

  std::vector<std::string> seen;
  for (const auto& line : run.shell->events.lines())
    seen.push_back(line["event"].get<std::string>() + " " + line["payload"].dump());
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"(luld-connection-status {"connected":true})",
          R"(luld-update {"symbol":"FIRST","limit_up":2.0,"limit_down":1.0,"indicator":null})",
          R"(luld-connection-status {"connected":false})",
          R"(luld-connection-status {"connected":true})",
          R"(luld-update {"symbol":"SECOND","limit_up":2.0,"limit_down":1.0,"indicator":null})",
      }));

  std::vector<std::string> expected_lines{kConnected};
  // The error line, if there is one, comes between the first connection and the notice of
  // reconnecting; an orderly end leaves just the notice.
  if (*GetParam().error_line)
    expected_lines.emplace_back(GetParam().error_line);
  expected_lines.push_back(kReconnecting);
  expected_lines.push_back(kConnected);
  EXPECT_EQ(client_texts(), expected_lines);

  const auto lines = client_lines();
  const auto reconnecting = std::find_if(
      lines.begin(), lines.end(), [](const auto& line) { return line.text == kReconnecting; });
  ASSERT_NE(reconnecting, lines.end());
  // The line after the notice is the second connection's. The gap also includes the new handshake,
  // so only a lower bound can be checked.
  EXPECT_GE(reconnecting[1].time - reconnecting[0].time, kQuickReconnect.reconnect_delay)
      << "the next connection came after the pause";
  // A subscription does not outlive its connection, so the second one has to send it again as its
  // first text.
  EXPECT_EQ(relay.server().observe().luld.at(1).texts.at(0), kSubscribeAapl);
}

// A close frame counts as an orderly end even with code 1001, so it logs no error. A reset cuts
// the connection without one and must be reported with the system's reason.
INSTANTIATE_TEST_SUITE_P(Table, LostConnection,
                         ::testing::Values(Loss{"close_frame", R"({"close":1001})", ""},
                                           Loss{"connection_reset", R"({"reset":true})",
                                                "LULD WS error: Connection reset by peer"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Connections that fail ------------------------------------------------------

TEST_F(LuldClientTask, FailedConnectionsWarnOncePerPauseWithoutEvents) {
  relay::RelayOptions options = luld_only();
  // The relay now expects this key, so the "Secret-Key" in the second case is turned away with 401
  // during the upgrade.
  options.api_key = "right-key";
  TestRelay relay("", options);
  // logged is what follows the opening parenthesis of the message: the URL with its key masked,
  // the closing parenthesis and the reason.
  struct Case {
    std::string url;
    std::string logged;
  };
  const std::string refused = fmt::format("ws://127.0.0.1:{}/api/ws/luld", unused_port());
  // One failure per stage: the TCP connection, the HTTP upgrade, and the URL itself, which is
  // rejected for its scheme. All of them must lead to the same warning and the same pause.
  const std::vector<Case> cases = {
      {refused + "?api_key=Secret", refused + "?api_key=[REDACTED]): Connection refused"},
      {luld_url(relay) + "?x=1&api_key=Secret-Key",
       luld_url(relay) + "?x=1&api_key=[REDACTED]): HTTP error: 401 Unauthorized"},
      {"http://127.0.0.1:9/api/ws/luld?api_key=Secret",
       "http://127.0.0.1:9/api/ws/luld?api_key=[REDACTED]): unsupported URL scheme: http"},
  };
  for (const auto& c : cases) {
    // The log runs on across the cases, so each case remembers where it began and later drops the
    // lines before that point.
    const auto before = client_lines().size();
    StatusLog feed_status;
    LuldRun run("AAPL", c.url, reporting_to(feed_status, kQuickReconnect));
    // Three failures contain two complete pauses, enough to show that attempts repeat at the set
    // distance.
    ASSERT_TRUE(log.wait_until([&](const auto& all) {
      return client_only(all).size() >= before + 3;
    })) << c.url;
    run.signal(true);
    ASSERT_TRUE(run.wait_ended());
    const auto reports = feed_status.reports();
    // Each failed attempt gives C then R, and X is the final closed state. The optional C allows
    // for a stop signal that arrives during an attempt instead of a pause: both CRCRCRX and
    // CRCRCRCX are valid.
    EXPECT_TRUE(std::regex_match(state_letters(reports), std::regex("(CR){3,}C?X")))
        << state_letters(reports);
    for (const auto& report : reports)
      if (report.state == FeedState::reconnecting) {
        EXPECT_EQ(report.error, "LULD WS connect failed (" + c.logged) << "the WARN line's text";
      }
    auto lines = client_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, warn);
      EXPECT_EQ(lines[i].text, "LULD WS connect failed (" + c.logged);
      if (i > 0) {
        // Measured between neighbouring warnings, so it also shows that a failed attempt is logged
        // once: a second line for the same attempt would come too soon.
        EXPECT_GE(lines[i].time - lines[i - 1].time, kQuickReconnect.reconnect_delay);
      }
    }
    EXPECT_TRUE(run.shell->events.lines().empty()) << "no status events for failed attempts";
  }
  EXPECT_TRUE(relay.server().observe().luld.empty()) << "refused upgrades get no connection";
}

TEST_F(LuldClientTask, AFailedSubscribeIsRetriedAtOnce) {
  // Every upgrade is answered and the connection reset at once. Whether the
  // reset beats the subscribe frame is up to the scheduler (about every other
  // time it does), so rounds go on until one starts with a failed subscribe.
  // With a pause no test waits out, a second attempt proves that the retry
  // came at once. (The pause after a second failure is the next test's.)
  TestRelay relay(R"({"unscripted":"last"}
{"connection":0,"endpoint":"luld"}
{"accept":true}
{"reset":true}
)",
                  luld_only());
  bool failure_seen = false;
  // Which side wins the race is left to chance, so the number of rounds is open and only this time
  // limit stops the search.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!failure_seen && std::chrono::steady_clock::now() < give_up) {
    const auto lines_before = client_lines().size();
    // Cuts off what earlier rounds logged, so that index 0 is the first line of the current round.
    auto round_lines = [&](const std::vector<LogCapture::Line>& all) {
      auto lines = client_only(all);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
      return lines;
    };
    LuldRun run("AAPL", luld_url(relay), kEndlessPause);
    // The round ends in the pause: after two failed subscribes, after a
    // connection that got its subscribe out and then lost to the reset, or
    // after a handshake that the reset overtook.
    ASSERT_TRUE(log.wait_until([&](const auto& all) {
      const auto lines = round_lines(all);
      // A single failed subscribe is deliberately not an end: the retry is still to come, and the
      // wait goes on until its outcome is logged.
      return !lines.empty() && (lines.back().text == kReconnecting ||
                                lines.back().text.starts_with("LULD WS connect failed") ||
                                (lines.size() == 2 && is_subscribe_failure(lines[0]) &&
                                 is_subscribe_failure(lines[1])));
    }));
    // The wait above guarantees at least one line, so lines[0] exists.
    const auto lines = round_lines(log.lines());
    if (!is_subscribe_failure(lines[0]))
      continue;  // the first attempt got its subscribe out
    failure_seen = true;
    // The pause lasts an hour, so a second line within the wait can only come from an attempt made
    // without it.
    ASSERT_GE(lines.size(), 2u) << "a failed subscribe is retried without the pause";
    run.signal(true);
    ASSERT_TRUE(run.wait_ended()) << "the pause ends at the signal";
    // Status events belong to subscribed connections only.
    const auto subscribed = static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const auto& line) { return line.text == kConnected; }));
    // Each subscribed connection reports true when it starts and false when it ends, hence two
    // events. Failed subscribes add none, so with no kConnected line the count must be 0.
    EXPECT_EQ(events_named(run.shell->events.lines(), event_name::kLuldConnectionStatus).size(),
              2 * subscribed);
  }
  EXPECT_TRUE(failure_seen);
}

TEST_F(LuldClientTask, SubscribeFailuresInARowGetThePauseAfterTheFirstRetry) {
  TestRelay relay(R"({"unscripted":"last"}
{"connection":0,"endpoint":"luld"}
{"accept":true}
{"reset":true}
)",
                  luld_only());
  // As above, the reset beats the subscribe about every other time: attempts
  // go on until three in a row failed, with a short pause to keep them quick.
  const LuldOptions short_pause{20ms};
  LuldRun run("AAPL", luld_url(relay), short_pause);
  // Runs of failed subscribes, broken by any other line (an attempt that got
  // its subscribe out).
  auto longest_run = [](const std::vector<LogCapture::Line>& all) {
    // Counts neighbouring failures and starts again at any other client line. Two failures, a
    // connection, then three failures give 2, then 0, then 3, so the longest is 3.
    std::size_t longest = 0;
    std::size_t current = 0;
    for (const auto& line : client_only(all)) {
      current = is_subscribe_failure(line) ? current + 1 : 0;
      longest = std::max(longest, current);
    }
    return longest;
  };
  // Three in a row are needed to see a pause inside a run: the first failure is followed by the
  // immediate retry, and only the second by the pause.
  ASSERT_TRUE(log.wait_until([&](const auto& all) { return longest_run(all) >= 3; }, 60s));
  run.signal(true);
  ASSERT_TRUE(run.wait_ended());

  // Fetched after the task has ended, so no further line can appear while the gaps are checked.
  const auto lines = client_lines();
  std::size_t in_a_row = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_subscribe_failure(lines[i])) {
      in_a_row = 0;
      continue;
    }
    // In a run of three, the gap from the first to the second is free, and the one from the second
    // to the third must be at least 20 ms. Any other line resets the count, so the next failure
    // may again be retried at once.
    ++in_a_row;
    // From the second failure of a run on, the next attempt waits the pause.
    if (in_a_row >= 2 && i + 1 < lines.size()) {
      EXPECT_GE(lines[i + 1].time - lines[i].time, short_pause.reconnect_delay) << i;
    }
  }
  const auto statuses = events_named(run.shell->events.lines(), event_name::kLuldConnectionStatus);
  const auto texts = client_texts();
  const auto connected =
      static_cast<std::size_t>(std::count(texts.begin(), texts.end(), kConnected));
  // Failed subscribes must not show up as a disconnection: a false without a true before it would
  // make this count too large.
  EXPECT_EQ(statuses.size(), 2 * connected) << "status events only around subscribed connections";
}

// --- Stopping -------------------------------------------------------------------

enum class SignalMove { set_true, set_false, drop_sender };

// Runs the same test for each way the stop channel can move. During a pause all of them end the
// task, even a change to false, which a streaming connection ignores (see
// AChangeToFalseWhileStreamingIsIgnored).
class StopDuringPause : public LuldClientTask, public ::testing::WithParamInterface<SignalMove> {};

TEST_P(StopDuringPause, EndsAtOnceWithoutAnotherAttempt) {
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/luld", unused_port());
  LuldRun run("AAPL", url, kEndlessPause);
  // The first failure's line marks the start of the pause; a signal sent earlier could hit the
  // connection attempt instead.
  ASSERT_TRUE(log.wait_until([](const auto& all) { return !client_only(all).empty(); }));
  switch (GetParam()) {
    case SignalMove::set_true:
      run.signal(true);
      break;
    case SignalMove::set_false:
      run.signal(false);
      break;
    case SignalMove::drop_sender:
      run.drop_sender();
      break;
  }
  // Five seconds against a pause of an hour: the task can end in time only if the signal
  // interrupts the wait.
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_EQ(client_lines().size(), 1u) << "one failed attempt, then silence";
  EXPECT_TRUE(run.shell->events.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Moves, StopDuringPause,
                         ::testing::Values(SignalMove::set_true, SignalMove::set_false,
                                           SignalMove::drop_sender));

TEST_F(LuldClientTask, StopWhileTheUpgradeIsUnansweredEndsSilently) {
  TestRelay relay(R"({"connection":0,"endpoint":"luld"}
{"silent":true}
)",
                  luld_only());
  LuldRun run("AAPL", luld_url(relay), kEndlessPause);
  // Waits until the relay has the connection, so that the signal arrives while the client is
  // waiting for the answer to its upgrade and not before it has connected.
  ASSERT_TRUE(
      relay.server().wait_until([](const auto& seen) { return seen.luld.size() == 1; }, 10s));
  run.signal(true);
  ASSERT_TRUE(run.wait_ended(5s));
  // A handshake broken off by the stop is no failed connection, so neither the warning nor a
  // status event may appear.
  EXPECT_TRUE(client_lines().empty());
  EXPECT_TRUE(run.shell->events.lines().empty());
}

TEST_F(LuldClientTask, AChangeToFalseWhileStreamingIsIgnored) {
  // The delay leaves time to send the signal before the band, so the band's arrival proves that
  // the connection survived it.
  TestRelay relay(R"({"connection":0,"endpoint":"luld"}
{"await_subscribe":true}
{"delay_ms":300}
)" + band_step("END"),
                  luld_only());
  LuldRun run("AAPL", luld_url(relay), kEndlessPause);
  ASSERT_TRUE(log.wait_for(info, kConnected));
  run.signal(false);
  // The band the relay sends later still arrives.
  ASSERT_TRUE(run.shell->events.wait_until(
      [](const auto& lines) { return !events_named(lines, event_name::kLuldUpdate).empty(); }));
  // A timeout of zero only asks whether the task has already ended, without giving it time to do
  // so.
  EXPECT_FALSE(run.wait_ended(0ms));
  // A lone true shows that the connection was not dropped and built up again in the meantime.
  EXPECT_EQ(events_named(run.shell->events.lines(), event_name::kLuldConnectionStatus),
            std::vector<Json>{status(true)});
  EXPECT_EQ(client_texts(), std::vector<std::string>{kConnected});
}

// Cancels the task itself instead of using the stop signal. The pending read is then broken off
// with an error, which must not be taken for a lost connection.
TEST_F(LuldClientTask, CancellationEndsTheTaskWithoutReportingAFailure) {
  TestRelay relay(R"({"connection":0,"endpoint":"luld"}
{"await_subscribe":true}
{"silent":true}
)",
                  luld_only());
  StatusLog feed_status;
  LuldRun run("AAPL", luld_url(relay), reporting_to(feed_status, kEndlessPause));
  // Cancelling only after the subscription makes sure it hits the read of a live connection.
  ASSERT_TRUE(log.wait_for(info, kConnected));
  run.cancel_task();
  EXPECT_TRUE(run.wait_ended());
  // No reconnecting state between live and closed: cancellation skips the pause and carries no
  // error text.
  EXPECT_EQ(feed_status.reports(),
            (std::vector<FeedStatus>{plain(FeedState::connecting), plain(FeedState::live),
                                     plain(FeedState::closed)}))
      << "a cancelled client reports its end too";
  EXPECT_EQ(client_texts(), std::vector<std::string>{kConnected})
      << "the broken-off read is not an error";
  // Only the end of the connection is required here, not a close frame as after an ordered stop.
  EXPECT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.luld.size() == 1 && seen.luld[0].ended; }, 10s))
      << "the connection is released";
}

}  // namespace
}  // namespace depthpane::app
