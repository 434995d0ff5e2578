/*
 * Runs the L2 feed task against a relay that plays a script of JSON steps, one to a line, and
 * judges it by the events its consumer gets, the lines it logs, the states it reports and what the
 * relay saw on the wire. Each test sets up the relay first, because the task needs its address,
 * and a status log before the task that reports to it. Task and relay run on their own while the
 * test looks on, so a test waits for a condition with a deadline before it compares exact lists.
 * Where a test counts attempts or looks at the last line, it first ends the task and waits for
 * that end, so that nothing can be added in between.
 */
#include "ws_client/ws_feed_task.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "client_test.hpp"
#include "runtime/redact.hpp"
#include "scripted_relay.hpp"
#include "status_log.hpp"
#include "ws_task_run.hpp"

namespace depthpane::ws_client {
namespace {

using namespace std::chrono_literals;
using depthpane::testing::depth_step;
using depthpane::testing::now_ms;
using depthpane::testing::plain;
using depthpane::testing::reporting_to;
using depthpane::testing::StatusLog;
using depthpane::testing::TestRelay;
using depthpane::testing::unused_port;
using depthpane::testing::WsTaskRun;
using feed::FeedState;
using feed::FeedStatus;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Short enough to keep reconnecting tests quick, long enough to be seen.
const WsFeedOptions kQuickReconnect{100ms};
// A pause that no test waits out.
const WsFeedOptions kEndlessPause{std::chrono::hours(1)};

const std::string kSubscribeAapl = R"({"action":"subscribe","symbol":"AAPL"})";
const std::string kPong = R"({"action":"pong"})";
const std::string kConnected = "L2 WS connected, subscribed to AAPL";
// The wording is fixed: it says 5s in the tests with a pause of 100 ms as well.
const std::string kDisconnected = "L2 WS disconnected for AAPL, reconnecting in 5s...";

class WsFeedTask : public testing::ClientTest {
 protected:
  WsFeedTask() : ClientTest("depthpane::ws_client") {}

  void TearDown() override {
    ClientTest::TearDown();
    // Runs after the base class has torn down, for the plain tests and for those of the
    // parameterised classes below, which inherit it.
    expect_only_client_and_relay_lines();
  }

  // Counts lines, not occurrences: a line that holds the part twice adds one. It looks at every
  // level, which suits checks that something was not logged at all.
  std::size_t client_lines_containing(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : client_lines())
      n += line.text.find(part) != std::string::npos;
    return n;
  }
};

// --- Subscription and keep-alives -------------------------------------------

TEST_F(WsFeedTask, SubscribesFirstAndAnswersKeepAlives) {
  // Mixes JSON messages with pings of the WebSocket protocol, which are answered in different
  // ways. The two await_pong steps hold the script until the client has answered the "Ping" before
  // them, and the final silent step keeps the connection open while the test looks.
  TestRelay relay(R"(
{"connection":0}
{"await_subscribe":true}
{"send_text":"{\"type\":\"Ping\"}"}
{"await_pong":true}
{"ws_ping":"are you there"}
{"send_text":"{\"type\":\"Status\",\"message\":\"subscribed AAPL\"}"}
{"send_text":"{\"type\":\"ping\"}"}
{"send_text":"[1,2]"}
{"send_text":"plain words"}
)" + depth_step(1) +
                  R"(
{"ws_ping":""}
)" + depth_step(2) +
                  R"(
{"send_text":"{\"type\":\"Ping\"}"}
{"await_pong":true}
{"silent":true}
)");
  WsTaskRun run("AAPL", relay.url());
  ASSERT_TRUE(run.wait_depth(2));
  // The last Ping's answer comes after anything sent for the frames before it.
  ASSERT_TRUE(relay.server().wait_for_text_count(3, 10s));
  // Protocol pongs are recorded apart from the JSON texts. Two are due, one for each ws_ping step.
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return !seen.l2.empty() && seen.l2[0].ws_pongs.size() == 2; }, 10s));

  const auto seen = relay.server().observe();
  ASSERT_EQ(seen.l2.size(), 1u);
  EXPECT_EQ(seen.l2[0].texts, (std::vector<std::string>{kSubscribeAapl, kPong, kPong}))
      << "subscribe first; one pong per \"Ping\", none for \"ping\"";
  // A protocol pong must carry the payload of its ping, also when that is empty.
  EXPECT_EQ(seen.l2[0].ws_pongs, (std::vector<std::string>{"are you there", ""}));

  EXPECT_EQ(log.count(info, kConnected), 1u);
  // The list is exact, so it also shows that an answered "Ping" leaves no debug line. JSON that
  // the client does not know is logged whole, be it an object or an array.
  EXPECT_EQ(
      client_texts(debug),
      (std::vector<std::string>{
          R"(L2 WS status message: {"type":"Status","message":"subscribed AAPL"})",
          R"(L2 WS unknown text message: {"type":"ping"})", "L2 WS unknown text message: [1,2]"}));
  // Text that is not JSON is dropped without a line at any level, which the debug list alone would
  // not show.
  EXPECT_EQ(client_lines_containing("plain words"), 0u);
  EXPECT_EQ(run.events().depth.size(), 2u);
}

TEST_F(WsFeedTask, SymbolIsSentAsJsonText) {
  TestRelay relay(R"({"await_subscribe":true})");
  // A quote and a backslash would break the subscribe message if the symbol were pasted between
  // quotes. Both must arrive escaped.
  WsTaskRun run(R"(A"B\C)", relay.url());
  ASSERT_TRUE(relay.server().wait_for_text_count(1, 10s));
  EXPECT_EQ(relay.server().observe().l2[0].texts[0],
            R"({"action":"subscribe","symbol":"A\"B\\C"})");
}

// --- Sequence check -----------------------------------------------------------

struct SequenceCase {
  const char* name;
  std::vector<std::uint64_t> seqs;
  // All WARN texts in order, so an empty list means that none may appear.
  std::vector<std::string> warnings;
};

class SequenceCheckOnTheWire : public WsFeedTask,
                               public ::testing::WithParamInterface<SequenceCase> {};

// The price of each message tells its place in the script, 100 for the first, 101 for the second
// and so on. Order and completeness can thus be checked even where sequence numbers repeat or go
// back.
TEST_P(SequenceCheckOnTheWire, WarnsOnlyForGapsAndDispatchesEverything) {
  std::string scenario = "{\"await_subscribe\":true}\n";
  for (std::size_t i = 0; i < GetParam().seqs.size(); ++i)
    scenario += depth_step(GetParam().seqs[i], 100.0 + static_cast<double>(i)) + "\n";
  TestRelay relay(scenario);
  WsTaskRun run("AAPL", relay.url());
  ASSERT_TRUE(run.wait_depth(GetParam().seqs.size()));
  // Compared as a whole list: a warning too many fails as surely as a missing one.
  EXPECT_EQ(client_texts(warn), GetParam().warnings);
  const auto depth = run.events().depth;
  ASSERT_EQ(depth.size(), GetParam().seqs.size());
  for (std::size_t i = 0; i < depth.size(); ++i)
    EXPECT_EQ(depth[i].price, 100.0 + static_cast<double>(i)) << "in order, none lost";
}

// The number missed is got - last - 1: 6 then 9 gives 2, 3 then 10 gives 6, 11 then 20 gives 8. A
// repeated or lower number gives no warning. After a zero the next number has nothing to be
// measured against: 5, 0, 9 stays silent, though 9 after 5 would count 3 and 9 after 0 would count
// 8.
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceCheckOnTheWire,
    ::testing::Values(SequenceCase{"consecutive", {1, 2, 3}, {}},
                      SequenceCase{
                          "gap", {5, 6, 9}, {"L2 seq gap: 2 messages missed (last=6, got=9)"}},
                      SequenceCase{"repeats_and_regressions", {7, 7, 3, 4}, {}},
                      SequenceCase{"zero_clears_the_reference", {5, 0, 9}, {}},
                      SequenceCase{"two_gaps",
                                   {3, 10, 11, 20},
                                   {"L2 seq gap: 6 messages missed (last=3, got=10)",
                                    "L2 seq gap: 8 messages missed (last=11, got=20)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Decode errors ----------------------------------------------------------

TEST_F(WsFeedTask, UndecodableFrameIsDroppedAndTheConnectionStays) {
  // Two binary frames that cannot be decoded, then a good message with a price of its own. Its
  // arrival proves that the client read on past both.
  TestRelay relay(R"(
{"await_subscribe":true}
{"send_hex":"c1"}
{"send_hex":"9101"}
)" + depth_step(1, 200.0) +
                  "\n");
  // With the short pause a wrongly dropped connection would soon be followed by a second one,
  // which the connection count below would show.
  WsTaskRun run("AAPL", relay.url(), kQuickReconnect);
  ASSERT_TRUE(run.wait_depth(1));
  const auto lines = client_texts(debug);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with("Failed to decode msgpack L2 message: ")) << line;
  EXPECT_EQ(run.events().depth.front().price, 200.0);
  EXPECT_EQ(relay.server().observe().l2.size(), 1u);
  EXPECT_EQ(log.count(info, kDisconnected), 0u);
}

// --- Large messages and bursts -------------------------------------------------

TEST_F(WsFeedTask, LargeMessagesAndBurstsArriveWhole) {
  // A snapshot far larger than one read, pings between messages, then a burst.
  std::string bids;
  // Each bid has a different price, 100 to 6099, so a lost or swapped level shows up in the
  // comparison below.
  for (int i = 0; i < 6000; ++i)
    bids += fmt::format(R"({}{{"position":{},"side":"bid","price":{},"size":1,"exchange":"X"}})",
                        i ? "," : "", i, 100.0 + i);
  std::string scenario = "{\"await_subscribe\":true}\n";
  // A single message that yields one depth event for each of its 6000 bids. The empty list of asks
  // adds none.
  scenario += R"({"send":{"type":"snapshot","symbol":"AAPL","bids":[)" + bids + R"(],"asks":[]}})";
  scenario += "\n";
  // Sequence numbers 2 to 51 without a hole, each followed by a protocol ping that the client has
  // to handle between two messages.
  for (int i = 0; i < 50; ++i)
    scenario += depth_step(i + 2, 1.0) + "\n{\"ws_ping\":\"p\"}\n";
  scenario += "{\"firehose\":{\"count\":20000}}\n";
  TestRelay relay(scenario);
  WsTaskRun run("AAPL", relay.url());
  // 26050 events in all: the bids of the snapshot, the single messages and the burst.
  const std::size_t expected = 6000 + 50 + 20000;
  ASSERT_TRUE(run.wait_depth(expected, 60s));
  const auto depth = run.events().depth;
  EXPECT_EQ(depth.size(), expected);
  // An ASSERT here, so that a shift in the order stops at the first wrong price and does not print
  // thousands of failures.
  for (int i = 0; i < 6000; ++i)
    ASSERT_EQ(depth[i].price, 100.0 + i);
  // The sequence check serves as the witness: a hole in the numbers would have left a warning.
  EXPECT_TRUE(client_texts(warn).empty()) << "no message lost or reordered";
  EXPECT_TRUE(client_texts(debug).empty()) << "every message decoded";
  EXPECT_EQ(relay.server().observe().l2.size(), 1u);
}

// --- Read pacing -----------------------------------------------------------------

// A feed read up to its last byte waits for the next point of its grid
// before it reads again: what trickles in meanwhile is read together. A
// read's worth arriving, the relay closing or the shutdown ends the wait at
// once.
struct PacedFeed {
  const char* name;
  // The relay's script, one JSON step to a line.
  std::string scenario;
  // The first point of the feed's grid, this long after the start; the next
  // ones an hour apart, which no test waits out.
  std::chrono::milliseconds first_point;
  // How many depth events have to arrive, no more and no fewer.
  std::size_t depth_messages;
  // Not delivered before this long after the start: the wait happened.
  std::chrono::milliseconds not_before;
};

// Grid points lie at first_point and every hour after it, so at most the first can fall within a
// test. The reconnect pause is an hour too: a connection lost too early is not replaced, and the
// missing messages make the test fail.
WsFeedOptions paced_on_the_hour(std::chrono::steady_clock::time_point first_point) {
  return {.reconnect_delay = std::chrono::hours(1),
          .read_pacing = std::chrono::hours(1),
          .read_grid_origin = first_point};
}

class ReadPacing : public WsFeedTask, public ::testing::WithParamInterface<PacedFeed> {};

TEST_P(ReadPacing, DeliversEverythingAndWaitsOnlyForATrickle) {
  const PacedFeed& c = GetParam();
  TestRelay relay(c.scenario);
  // Taken before the task starts and used for both the grid and the lower bound, so the two are
  // measured from the same moment.
  const auto start = std::chrono::steady_clock::now();
  WsTaskRun run("AAPL", relay.url(), paced_on_the_hour(start + c.first_point));
  ASSERT_TRUE(run.wait_depth(c.depth_messages, 60s)) << c.name;
  // Says something for the trickle only, whose bound is 1 s. For the burst the bound is 0 and the
  // proof is the wait above: 60 s would not be enough if the reads waited for a point an hour
  // away.
  EXPECT_GE(std::chrono::steady_clock::now() - start, c.not_before) << c.name;
  EXPECT_EQ(run.events().depth.size(), c.depth_messages) << c.name;
  EXPECT_TRUE(client_texts(warn).empty()) << c.name << ": nothing lost";
  // The trickle leaves the task on a silent connection, the burst in its reconnect pause of an
  // hour. The signal has to end both within seconds.
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended(5s)) << c.name;
}

// The second message of the trickle follows about 100 ms after the first, so both are there well
// before the point at 1 s. A wait of a whole interval would last an hour and run into the 60 s
// deadline.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPacing,
    ::testing::Values(
        // Two small messages: read at the grid's point, not at once, and not
        // an interval after the first wait began.
        PacedFeed{"trickle",
                  "{\"await_subscribe\":true}\n" + depth_step(1) + "\n{\"delay_ms\":100}\n" +
                      depth_step(2) + "\n{\"silent\":true}",
                  1s, 2, 1s},
        // A burst under a grid whose first point no test waits for: each
        // read's worth ends the wait, and the relay's close the last one.
        PacedFeed{"burst",
                  "{\"await_subscribe\":true}\n{\"firehose\":{\"count\":20000}}\n{\"close\":true}",
                  std::chrono::hours(1), 20000, 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsFeedTask, TheShutdownEndsAPacingWaitAtOnce) {
  TestRelay relay(R"({"await_subscribe":true}
{"silent":true})");
  StatusLog status;
  WsTaskRun run("AAPL", relay.url(),
                reporting_to(status, paced_on_the_hour(std::chrono::steady_clock::now() + 1h)));
  // Live means that the subscription went out, so the signal meets a running feed and not an
  // attempt to connect.
  ASSERT_TRUE(status.wait_for(FeedState::live));
  run.shutdown(true);
  // The next grid point is an hour away and the relay says nothing, so within 5 s only the signal
  // can have ended the wait.
  ASSERT_TRUE(run.wait_ended(5s));
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.l2.size() == 1 && seen.l2[0].close_received; }, 10s))
      << "the close frame went out";
}

// --- Relay down ------------------------------------------------------------------

TEST_F(WsFeedTask, RelayDownGivesWarnAndInfoPerAttemptWithThePauseBetween) {
  // Nothing listens on this port, so each attempt is refused at once and the time between attempts
  // is nearly all pause.
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/l2", unused_port());
  const WsFeedOptions options{300ms};
  WsTaskRun run("AAPL", url, options);
  ASSERT_TRUE(log.wait_for(info, kDisconnected, 3));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());

  const auto lines = client_lines();
  const std::string failed = "L2 WS connect failed (" + url + "): Connection refused";
  std::vector<std::chrono::system_clock::time_point> attempts;
  // Lines come in pairs, the failed attempt and then the announced pause. The bound i + 1 leaves
  // out a last line without a partner, so the loop does not read past the end.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].level, warn);
    EXPECT_EQ(lines[i].text, failed);
    EXPECT_EQ(lines[i + 1].level, info);
    EXPECT_EQ(lines[i + 1].text, kDisconnected);
    attempts.push_back(lines[i].time);
  }
  // Three pairs were waited for, but one more attempt may slip in before the signal takes effect.
  ASSERT_GE(attempts.size(), 3u);
  // Measured from one WARN line to the next: the pause lies between them and the new attempt adds
  // to it, so the distance cannot be below 300 ms.
  for (std::size_t i = 1; i < attempts.size(); ++i)
    EXPECT_GE(attempts[i] - attempts[i - 1], options.reconnect_delay);
}

TEST_F(WsFeedTask, DefaultPauseIsFiveSeconds) {
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/l2", unused_port());
  // No options are passed, so this is the one test here that sits out the real default pause.
  WsTaskRun run("AAPL", url);
  ASSERT_TRUE(log.wait_for(warn, "L2 WS connect failed (" + url + "): Connection refused", 2, 15s));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());
  std::vector<std::chrono::system_clock::time_point> attempts;
  for (const auto& line : client_lines())
    if (line.level == warn)
      attempts.push_back(line.time);
  // The signal follows right after the second failure, seconds before a third attempt would be
  // due.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1] - attempts[0], 5s);
  // Leaves 2 s for a slow machine, yet still tells a pause of five seconds from a clearly longer
  // one.
  EXPECT_LT(attempts[1] - attempts[0], 7s);
}

TEST_F(WsFeedTask, StatusWhileTheRelayIsDownAlternatesConnectingAndReconnecting) {
  // The address carries a key so that the status reports, which leave the task by another way than
  // the log, are checked for it as well.
  const std::string url =
      fmt::format("ws://127.0.0.1:{}/api/ws/l2?api_key=Secret-1", unused_port());
  const WsFeedOptions pause{300ms};
  StatusLog status;
  // Read before the task starts: its first attempt may fail before the next line runs.
  const std::int64_t first_attempt_ms = now_ms();
  WsTaskRun run("AAPL", url, reporting_to(status, pause));
  ASSERT_TRUE(status.wait_for(FeedState::reconnecting, 3));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());
  const std::int64_t ended_ms = now_ms();

  const auto reports = status.reports();
  ASSERT_GE(reports.size(), 7u);
  // Three attempts with their pauses make 6 reports and the closing one makes 7. An even number
  // would mean that a state was left out or reported twice.
  ASSERT_EQ(reports.size() % 2, 1u) << "attempts and pauses in pairs, then the end";
  const std::string error =
      "L2 WS connect failed (" + redact_api_key(url) + "): Connection refused";
  // Whole-number division drops the closing report: 7 / 2 gives 3, one WARN line for each attempt.
  EXPECT_EQ(log.count(warn, error), reports.size() / 2) << "the WARN line's text";
  // Far enough back that the first pause passes the distance check. From then on each round
  // compares with the time announced before it.
  std::int64_t previous_attempt_ms = first_attempt_ms - 1000;
  for (std::size_t i = 0; i + 1 < reports.size(); i += 2) {
    EXPECT_EQ(reports[i], plain(FeedState::connecting));
    const FeedStatus& paused = reports[i + 1];
    EXPECT_EQ(paused.state, FeedState::reconnecting);
    EXPECT_EQ(paused.error, error);
    EXPECT_EQ(paused.error->find("Secret"), std::string::npos);
    // No connection was ever made, so there is no message whose time could be given.
    EXPECT_FALSE(paused.last_message_ms);
    ASSERT_TRUE(paused.next_attempt_ms);
    // Each pause announces an attempt a pause from now, later than the last.
    EXPECT_GE(*paused.next_attempt_ms, first_attempt_ms + 300);
    // The pause was announced before the task ended, so the attempt lies at most one pause after
    // that end.
    EXPECT_LE(*paused.next_attempt_ms, ended_ms + 300);
    EXPECT_GE(*paused.next_attempt_ms, previous_attempt_ms + 300);
    previous_attempt_ms = *paused.next_attempt_ms;
  }
  EXPECT_EQ(reports.back(), plain(FeedState::closed));
}

// --- Upgrade refused ---------------------------------------------------------------

TEST_F(WsFeedTask, RefusedUpgradeIsRetriedWithTheStatusInTheWarning) {
  // The script tells connections apart by number: the first upgrade is refused with a status, the
  // second is accepted and served.
  TestRelay relay(R"(
{"connection":0}
{"reject":401}
{"connection":1}
{"await_subscribe":true}
)" + depth_step(1) +
                  "\n");
  WsTaskRun run("AAPL", relay.url(), kQuickReconnect);
  ASSERT_TRUE(run.wait_depth(1));
  EXPECT_EQ(client_texts(warn), (std::vector<std::string>{"L2 WS connect failed (" + relay.url() +
                                                          "): HTTP error: 401 Unauthorized"}));
  // A refused upgrade is followed by the same line as a lost connection, though no connected line
  // came before it.
  EXPECT_EQ(log.count(info, kDisconnected), 1u);
  EXPECT_EQ(log.count(info, kConnected), 1u);
}

TEST_F(WsFeedTask, ApiKeyNeverReachesTheLog) {
  // Both keys contain the same word, so the last check also finds a key that was logged only in
  // part.
  const std::string key = "K3y-Secret-0123";
  const std::string wrong = "Wr0ng-Secret-4567";
  relay::RelayOptions options;
  options.api_key = key;
  TestRelay relay("", options);
  {
    // The inner block ends this task before the next one starts, so their lines cannot mix.
    WsTaskRun refused("AAPL", relay.url() + "?api_key=" + wrong, kQuickReconnect);
    ASSERT_TRUE(log.wait_for(info, kDisconnected, 2));
    refused.shutdown(true);
    ASSERT_TRUE(refused.wait_ended());
  }
  // Only the value is masked: the address and the parameter's name stay readable. At least two,
  // because another attempt may come before the shutdown.
  EXPECT_GE(log.count(warn, "L2 WS connect failed (" + relay.url() +
                                "?api_key=[REDACTED]): HTTP error: 401 Unauthorized"),
            2u);
  {
    WsTaskRun accepted("AAPL", relay.url() + "?api_key=" + key, kQuickReconnect);
    // A depth event proves that the relay took the right key, so the checks below also cover the
    // lines of a successful connection.
    ASSERT_TRUE(accepted.wait_depth(1));
    accepted.shutdown(true);
    ASSERT_TRUE(accepted.wait_ended());
  }
  EXPECT_EQ(log.count(info, kConnected), 1u);
  EXPECT_EQ(client_lines_containing(key), 0u);
  EXPECT_EQ(client_lines_containing(wrong), 0u);
  EXPECT_EQ(client_lines_containing("Secret"), 0u);
}

// --- The relay ends the connection ----------------------------------------------------

struct EndCase {
  const char* name;
  // The last step of the first connection, the one that ends it.
  const char* step;
  // Whether the client logs this end as an error. An orderly close is not one, a reset is.
  bool error_line;
};

class RelayEndsTheConnection : public WsFeedTask, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RelayEndsTheConnection, TaskReconnectsKeepsTheFeedAndSeesNoGap) {
  // The pong proves that the client has handled the frames before the end:
  // a reset may otherwise take unread data with it.
  const std::string first = depth_step(38, 1.0) + "\n" + depth_step(39, 2.0) + "\n" +
                            depth_step(40, 3.0) + "\n" + R"({"send_text":"{\"type\":\"Ping\"}"})" +
                            "\n" + R"({"await_pong":true})" + "\n" + GetParam().step + "\n";
  // The numbers jump from 40 to 100. If the client kept its reference across the reconnection, it
  // would warn of 59 missed messages.
  const std::string second = depth_step(100, 4.0) + "\n" + depth_step(101, 5.0) + "\n";
  TestRelay relay("{\"connection\":0}\n{\"await_subscribe\":true}\n" + first +
                  "{\"connection\":1}\n{\"await_subscribe\":true}\n" + second);
  StatusLog status;
  const std::int64_t started_ms = now_ms();
  WsTaskRun run("AAPL", relay.url(), reporting_to(status, kQuickReconnect));
  ASSERT_TRUE(run.wait_depth(5));
  // The depth events and the status reports reach the test by separate ways, so the second live
  // state is waited for on its own.
  ASSERT_TRUE(status.wait_for(FeedState::live, 2));
  const auto events = run.events();
  std::vector<double> prices;
  for (const auto& event : events.depth)
    prices.push_back(event.price);
  EXPECT_EQ(prices, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0}));
  EXPECT_FALSE(events.depth_ended) << "a reconnection does not end the feed";
  EXPECT_TRUE(client_texts(warn).empty()) << "no gap for the first message after reconnecting";
  EXPECT_EQ(log.count(info, kConnected), 2u);
  EXPECT_EQ(log.count(info, kDisconnected), 1u);
  const auto errors = client_texts(err);
  if (GetParam().error_line) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("L2 WS error: ")) << errors[0];
  } else {
    EXPECT_TRUE(errors.empty());
  }
  // The error or close comes before the disconnected line.
  const auto lines = client_lines();
  // Starts at 1 because each line is compared with the one before it.
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].text == kDisconnected && GetParam().error_line) {
      EXPECT_EQ(lines[i - 1].level, err);
    }

  // The feed went live, was lost, paused and went live again.
  const auto reports = status.reports();
  // Compared in full and not only by the last state, so a repeated report would fail here.
  ASSERT_EQ(status.states(),
            (std::vector<FeedState>{FeedState::connecting, FeedState::live, FeedState::reconnecting,
                                    FeedState::connecting, FeedState::live}));
  const FeedStatus& lost = reports[2];
  // The first error is read only in the case that has one. The other cases have an empty list,
  // where at(0) would throw.
  EXPECT_EQ(lost.error, GetParam().error_line ? std::optional(errors.at(0)) : std::nullopt)
      << "the ERROR line's text, or none when the relay ended the connection in order";
  ASSERT_TRUE(lost.last_message_ms && lost.next_attempt_ms);
  EXPECT_GE(*lost.last_message_ms, started_ms);
  // The next attempt is due 100 ms after the pause began, so taking 100 off gives the pause's
  // start, and the message must have come by then.
  EXPECT_LE(*lost.last_message_ms, *lost.next_attempt_ms - 100) << "received before the pause";
  EXPECT_FALSE(reports[0].last_message_ms) << "nothing received before the first subscription";
  EXPECT_EQ(reports[3].last_message_ms, lost.last_message_ms) << "kept across the reconnection";
  for (const auto& report : reports)
    if (report.state != FeedState::reconnecting) {
      // The error and the time of the next attempt belong to the pause alone. They must be gone
      // again once the task connects.
      EXPECT_FALSE(report.next_attempt_ms || report.error);
    }
}

// A close frame with a code is treated like one without: both are an orderly end.
INSTANTIATE_TEST_SUITE_P(Table, RelayEndsTheConnection,
                         ::testing::Values(EndCase{"close_frame", R"({"close":true})", false},
                                           EndCase{"close_frame_with_code", R"({"close":1001})",
                                                   false},
                                           EndCase{"reset", R"({"reset":true})", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Shutdown ------------------------------------------------------------------------

TEST_F(WsFeedTask, ShutdownBeforeConnectEndsWithoutAnAttempt) {
  TestRelay relay("");
  // The signal is already set when the task first looks at it, which no later call could bring
  // about reliably.
  WsTaskRun run("AAPL", relay.url(), {}, /*shutdown_initially=*/true);
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(log.count(info, "L2 WS task: shutdown before connect for AAPL"), 1u);
  EXPECT_TRUE(relay.server().observe().l2.empty());
  // The consumer must learn of the end even when no connection was ever tried. It is waited for
  // because the event may arrive after the task has ended.
  EXPECT_TRUE(run.wait_events([](const auto& e) { return e.depth_ended; }));
}

// What counts as a shutdown depends on what the task is doing. While it connects or pauses, each
// of the three moves ends it. While it streams, true and a dropped sender end it, and false is
// ignored.
enum class SignalMove { set_true, set_false, drop_sender };

void move_signal(WsTaskRun& run, SignalMove move) {
  switch (move) {
    case SignalMove::set_true:
      run.shutdown(true);
      break;
    case SignalMove::set_false:
      run.shutdown(false);
      break;
    case SignalMove::drop_sender:
      run.drop_shutdown_sender();
      break;
  }
}

class ShutdownDuringConnect : public WsFeedTask,
                              public ::testing::WithParamInterface<SignalMove> {};

TEST_P(ShutdownDuringConnect, AnyChangeEndsTheAttemptAtOnce) {
  // The relay reads the upgrade request and never answers it.
  TestRelay relay(R"({"silent":true})");
  WsTaskRun run("AAPL", relay.url(), kQuickReconnect);
  // Waits until the relay has seen the request, so the signal falls into the attempt and not
  // before it.
  ASSERT_TRUE(relay.server().wait_until([](const auto& seen) { return !seen.l2.empty(); }, 10s));
  move_signal(run, GetParam());
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_EQ(log.count(info, "L2 WS task: shutdown during connect for AAPL"), 1u);
  // The shutdown line stands alone: an attempt given up on purpose is neither a failed connection
  // nor a reason to announce another.
  EXPECT_EQ(client_lines().size(), 1u);
  EXPECT_EQ(relay.server().observe().l2.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moves, ShutdownDuringConnect,
                         ::testing::Values(SignalMove::set_true, SignalMove::set_false,
                                           SignalMove::drop_sender));

// The client has no time-out of its own: a relay that says nothing leaves the
// feed as it was, however long, until the shutdown closes it.
TEST_F(WsFeedTask, AQuietLiveFeedStaysLiveUntilTheShutdown) {
  // The silence of 300 ms is three times the reconnect pause, long enough for a wrongly dropped
  // feed to have shown a further state.
  TestRelay relay(R"({"await_subscribe":true}
{"delay_ms":300}
{"ws_ping":"still there"})");
  StatusLog status;
  WsTaskRun run("AAPL", relay.url(), reporting_to(status, kQuickReconnect));
  // The relay's ping after three reconnect pauses' worth of silence: once it
  // is answered, the quiet has been seen.
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return !seen.l2.empty() && !seen.l2[0].ws_pongs.empty(); }, 10s));
  EXPECT_EQ(status.states(), (std::vector<FeedState>{FeedState::connecting, FeedState::live}));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_EQ(status.reports(),
            (std::vector<FeedStatus>{plain(FeedState::connecting), plain(FeedState::live),
                                     plain(FeedState::closed)}))
      << "a WebSocket ping is not a message of the feed";
}

TEST_F(WsFeedTask, AnUnansweredUpgradeStaysConnectingUntilTheShutdown) {
  TestRelay relay(R"({"silent":true})");
  StatusLog status;
  WsTaskRun run("AAPL", relay.url(), reporting_to(status, kQuickReconnect));
  ASSERT_TRUE(relay.server().wait_until([](const auto& seen) { return !seen.l2.empty(); }, 10s));
  ASSERT_TRUE(status.wait_for(FeedState::connecting));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended(5s));
  // No reconnecting state in between: an attempt ended by the shutdown is not reported as a
  // failure.
  EXPECT_EQ(status.reports(),
            (std::vector<FeedStatus>{plain(FeedState::connecting), plain(FeedState::closed)}));
}

class ShutdownWhileStreaming : public WsFeedTask,
                               public ::testing::WithParamInterface<SignalMove> {};

TEST_P(ShutdownWhileStreaming, ClosesWithoutStatusCodeAndEndsTheFeed) {
  relay::RelayOptions options;
  // Keeps messages coming, so the signal has to get through while the task is busy reading.
  options.messages_per_second = 2000;
  TestRelay relay("", options);
  WsTaskRun run("AAPL", relay.url(), kQuickReconnect);
  ASSERT_TRUE(run.wait_depth(5));
  move_signal(run, GetParam());
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_EQ(log.count(info, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
  // The close frame reaches the relay on its own time, possibly after the task has ended, so it is
  // waited for here.
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.l2.size() == 1 && seen.l2[0].close_received; }, 10s));
  // A close frame may come without a status code, and the client sends it that way.
  EXPECT_FALSE(relay.server().observe().l2[0].close_code_received);
  EXPECT_TRUE(run.wait_events([](const auto& e) { return e.depth_ended; }))
      << "the publishers learn that the feed is over";
  EXPECT_EQ(log.count(info, kDisconnected), 0u);
}

// Sending false is left out because it does not end a streaming feed. The next test covers it.
INSTANTIATE_TEST_SUITE_P(Moves, ShutdownWhileStreaming,
                         ::testing::Values(SignalMove::set_true, SignalMove::drop_sender));

TEST_F(WsFeedTask, ChangeToFalseWhileStreamingIsIgnored) {
  relay::RelayOptions options;
  options.messages_per_second = 2000;
  TestRelay relay("", options);
  WsTaskRun run("AAPL", relay.url(), kQuickReconnect);
  ASSERT_TRUE(run.wait_depth(5));
  run.shutdown(false);
  // Counted after the signal was sent. Twenty more events then show that the feed went on and did
  // not merely deliver what was left.
  const std::size_t before = run.events().depth.size();
  ASSERT_TRUE(run.wait_depth(before + 20)) << "still streaming";
  // A look without waiting: the task must not have ended by now.
  EXPECT_FALSE(run.wait_ended(0ms));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended(5s));
  // One connection throughout, so the stream did not go on by way of a quick reconnection.
  EXPECT_EQ(relay.server().observe().l2.size(), 1u);
}

class ShutdownDuringPause : public WsFeedTask, public ::testing::WithParamInterface<SignalMove> {};

TEST_P(ShutdownDuringPause, EndsAtOnceWithoutAnotherAttempt) {
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/l2", unused_port());
  // The pause lasts an hour, so an end within 5 s can only come from the signal.
  WsTaskRun run("AAPL", url, kEndlessPause);
  // This line is logged after the failed attempt, so once it is there the task has its pause ahead
  // of it.
  ASSERT_TRUE(log.wait_for(info, kDisconnected));
  move_signal(run, GetParam());
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_EQ(client_texts(warn).size(), 1u);
  // The two lines are the failure and the announced pause. Unlike a shutdown while connecting or
  // streaming, this one adds no line of its own.
  EXPECT_EQ(client_lines().size(), 2u) << "ends silently";
}

INSTANTIATE_TEST_SUITE_P(Moves, ShutdownDuringPause,
                         ::testing::Values(SignalMove::set_true, SignalMove::set_false,
                                           SignalMove::drop_sender));

TEST_F(WsFeedTask, CancellationFromOutsideEndsTheTaskAndItsFeed) {
  relay::RelayOptions options;
  options.messages_per_second = 2000;
  TestRelay relay("", options);
  StatusLog status;
  WsTaskRun run("AAPL", relay.url(), reporting_to(status, kQuickReconnect));
  ASSERT_TRUE(run.wait_depth(5));
  // Stops the task without touching the shutdown signal, so the feed's end and the closed state
  // have to come about on this way out too.
  run.cancel_task();
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_TRUE(run.wait_events([](const auto& e) { return e.depth_ended; }));
  EXPECT_EQ(status.states(),
            (std::vector<FeedState>{FeedState::connecting, FeedState::live, FeedState::closed}))
      << "a cancelled task reports its end too";
  // Asks only that the connection ended, not that a close frame came, unlike the tests with a
  // signal.
  EXPECT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.l2.size() == 1 && seen.l2[0].ended; }, 10s))
      << "the connection is released";
}

// --- Subscribe that cannot go out ------------------------------------------------------

TEST_F(WsFeedTask, FailedSubscribePausesWithoutTheDisconnectedLine) {
  // Every upgrade is answered and the connection reset at once. Whether the
  // reset beats the subscribe frame is up to the scheduler, so attempts go on
  // until one subscribe failed (about four in five do).
  TestRelay relay(R"(
{"unscripted":"last"}
{"connection":0}
{"accept":true}
{"reset":true}
)");
  const std::string failed = "L2 WS subscribe send failed: Connection reset by peer";
  // A pause of 1 s is long enough to be told apart from the time an attempt takes.
  WsTaskRun run("AAPL", relay.url(), WsFeedOptions{1s});
  // Two failures, so that the first one has a complete pause and a further attempt behind it.
  ASSERT_TRUE(log.wait_for(warn, failed, 2, 60s));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended(5s)) << "the pause ends at the signal";
  const auto lines = client_lines();
  // The signal was sent during the pause after the latest failure. Another attempt would have left
  // at least one more line behind this one.
  ASSERT_EQ(lines.back().text, failed) << "ends silently, without another attempt";
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [&](const auto& line) { return line.text == failed; });
  // Guards the look at the following line, which would otherwise read past the end.
  ASSERT_NE(first + 1, lines.end());
  EXPECT_NE(first[1].text, kDisconnected) << "the next line is the next attempt's";
  EXPECT_GE(first[1].time - first[0].time, 1s) << "after the pause";
  // When the subscribe gets out before the reset, the end is logged as an error and a disconnected
  // line follows. A failed subscribe adds to neither count, so the two must be equal whichever way
  // the race went.
  EXPECT_EQ(log.count(info, kDisconnected), log.count(err, "L2 WS error: Connection reset by peer"))
      << "only a connection that was streaming reports its end";
}

// --- Consumers gone -------------------------------------------------------------------

TEST_F(WsFeedTask, DroppedReceiversCloseTheConnectionForGood) {
  relay::RelayOptions options;
  options.messages_per_second = 2000;
  TestRelay relay("", options);
  StatusLog status;
  const std::int64_t started_ms = now_ms();
  WsTaskRun run("AAPL", relay.url(), reporting_to(status, kQuickReconnect));
  ASSERT_TRUE(run.wait_depth(5));
  // The shutdown signal is left alone here: a feed that nobody receives has to end by itself.
  run.drop_receivers();
  ASSERT_TRUE(run.wait_ended(5s));
  EXPECT_EQ(log.count(debug, "Receiver dropped, closing WS"), 1u);
  const auto reports = status.reports();
  EXPECT_EQ(status.states(),
            (std::vector<FeedState>{FeedState::connecting, FeedState::live, FeedState::closed}));
  ASSERT_TRUE(reports.back().last_message_ms) << "the end keeps the last message's time";
  EXPECT_GE(*reports.back().last_message_ms, started_ms);
  // Together with the line above this places the time within the test, so a stale or made-up value
  // would not pass.
  EXPECT_LE(*reports.back().last_message_ms, now_ms());
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.l2.size() == 1 && seen.l2[0].close_received; }, 10s));
  EXPECT_FALSE(relay.server().observe().l2[0].close_code_received);
  EXPECT_EQ(log.count(info, kDisconnected), 0u);
  // With a pause of only 100 ms and the task already ended, a second connection would have to be
  // on record here.
  EXPECT_EQ(relay.server().observe().l2.size(), 1u) << "no reconnection";
}

}  // namespace
}  // namespace depthpane::ws_client
