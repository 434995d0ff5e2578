// quic_feed_task against the relay simulator's QUIC endpoint on loopback,
// with a throwaway CA as the system's trusted root (with_test_ca.sh).

#include "quic_client/quic_feed_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "client_test.hpp"
#include "quic_relay_fixture.hpp"
#include "quic_task_run.hpp"
#include "relay/encode.hpp"
#include "status_log.hpp"

namespace depthpane::quic_client {
namespace {

using namespace std::chrono_literals;
using depthpane::testing::BlackHole;
using depthpane::testing::depth_step;
using depthpane::testing::LogCapture;
using depthpane::testing::now_ms;
using depthpane::testing::plain;
using depthpane::testing::QuicRelay;
using depthpane::testing::QuicTaskRun;
using depthpane::testing::reporting_to;
using depthpane::testing::state_letters;
using depthpane::testing::StatusLog;
using depthpane::testing::unused_udp_port;
using feed::FeedState;
using feed::FeedStatus;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Reconnects quick enough to be seen; an idle timeout no test waits out.
const QuicFeedOptions kQuick{100ms, 20s};
// An idle timeout short enough for the tests that wait for one.
const QuicFeedOptions kQuickIdle{100ms, 300ms};

// The auth and subscribe texts are written as the relay records them, without the line feed that
// ends them on the wire.
const std::string kAuthNoKey = R"({"action":"auth","api_key":""})";
const std::string kSubscribeAapl = R"({"action":"subscribe","symbol":"AAPL"})";
const std::string kSubscribed = "L2 QUIC: authenticated and subscribed to AAPL";
const std::string kCleanDisconnect = "L2 QUIC: clean disconnect for AAPL";
// The text says 3s even in tests that pause for 100 ms, so it cannot be used to check the delay.
const std::string kReconnecting = "L2 QUIC disconnected for AAPL, reconnecting in 3s...";

// The script of every QUIC connection.
std::string quic_script(const std::string& steps) {
  // The steps are written for connection 0, and the "unscripted":"last" line lets later
  // connections play them again, which the retry tests rely on. Steps are one JSON object per line
  // and may be empty.
  return "{\"unscripted\":\"last\"}\n{\"connection\":0,\"endpoint\":\"quic\"}\n" + steps;
}

class QuicFeedTask : public testing::ClientTest {
 protected:
  QuicFeedTask() : ClientTest("depthpane::quic_client") {}

  // The table suites below derive from this class and inherit the check on log lines, so it runs
  // after their cases as well.
  void TearDown() override {
    ClientTest::TearDown();
    expect_only_client_and_relay_lines();
  }
};

// --- Connecting, authenticating, subscribing -----------------------------------

TEST_F(QuicFeedTask, SubscribesAndReceivesDatagramsAndStreamsByAddressAndByName) {
  // Message 1 goes out as a datagram and message 2 on a stream, so receiving both proves both
  // paths. The counts of one datagram and one stream below need a relay that sends nothing beyond
  // the script.
  QuicRelay relay(quic_script(R"({"await_subscribe":true}
{"via":"datagram"}
)" + depth_step(1, 101.0) +
                              R"(
{"via":"stream"}
)" + depth_step(2, 102.0)),
                  {.messages_per_second = 0});
  const std::string port = std::to_string(relay.port());
  // The run is destroyed at the end of each pass, so the second URL gets a connection of its own
  // and the relay ends with exactly two.
  for (const std::string& url : {relay.url(), "quic://localhost:" + port}) {
    SCOPED_TRACE(url);
    QuicTaskRun run("AAPL", url, std::nullopt, kQuick);
    ASSERT_TRUE(run.wait_depth(2));
    const auto depth = run.events().depth;
    EXPECT_EQ(depth[0].price, 101.0);
    EXPECT_EQ(depth[1].price, 102.0);
  }
  ASSERT_EQ(relay.connections(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto record = relay.connection(i);
    EXPECT_EQ(record.texts, (std::vector<std::string>{kAuthNoKey, kSubscribeAapl}))
        << "the auth line, then the subscribe line, nothing else";
    EXPECT_TRUE(record.upgraded);
  }
  EXPECT_EQ(relay.connection(0).datagrams_sent, 1u);
  EXPECT_EQ(relay.connection(0).streams_sent, 1u);
  // The log names the resolved address, so the URL with localhost gives the same line as the one
  // with the number.
  EXPECT_EQ(log.count(info, "L2 QUIC: connected to 127.0.0.1:" + port), 2u);
  EXPECT_EQ(log.count(info, kSubscribed), 2u);
  EXPECT_TRUE(client_texts(warn).empty());
}

TEST_F(QuicFeedTask, OffersTheFeedsConnectionSettings) {
  // The defaults are used on purpose here: the short timeouts of the other tests would change the
  // idle timeout the relay sees.
  const QuicFeedOptions defaults;
  EXPECT_EQ(defaults.reconnect_delay, 3s);
  EXPECT_EQ(defaults.idle_timeout, 30s);

  QuicRelay relay(quic_script(R"({"await_subscribe":true})"));
  QuicTaskRun run("AAPL", relay.url(), "k", defaults);
  // Once the subscription is logged the handshake is over, so connection 0 exists and its record
  // holds the settings the client offered.
  ASSERT_TRUE(log.wait_for(info, kSubscribed));
  const auto settings = relay.connection(0).quic_client_settings;
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->idle_timeout, 30s);
  EXPECT_EQ(settings->max_streams_uni, 100u);
  EXPECT_EQ(settings->max_streams_bidi, 100u);
  EXPECT_EQ(settings->max_stream_data_uni, 1'250'000u);
  EXPECT_EQ(settings->max_stream_data_bidi_local, 1'250'000u);
  EXPECT_EQ(settings->max_stream_data_bidi_remote, 1'250'000u);
  // 2^62 - 1 is the largest number a QUIC variable-length integer can carry, so no higher limit
  // can be expressed.
  EXPECT_EQ(settings->max_data, (std::uint64_t{1} << 62) - 1) << "unlimited";
  // A QUIC endpoint announces that it takes datagrams by a nonzero value of this setting; without
  // it the peer must not send them.
  EXPECT_GT(settings->max_datagram_frame_size, 1200u) << "datagrams taken";
}

struct AuthCase {
  const char* name;
  // Without a key here the relay does not compare keys, and the script alone decides how the auth
  // line is answered.
  std::optional<std::string> relay_key;
  std::optional<std::string> client_key;
  std::string script;  // after the auth line arrived
  std::string auth_line;
  // Only the part after the common "L2 QUIC connection error for AAPL: " prefix, which the test
  // puts in front.
  std::string failure;  // empty: subscribed
};

class AuthExchange : public QuicFeedTask, public ::testing::WithParamInterface<AuthCase> {};

// One body serves both outcomes, chosen by whether failure is empty. A success must subscribe
// without any warning; a failure must be repeated with the same warning and never reach the
// subscribe line.
TEST_P(AuthExchange, AnswerWithQuotedOkSubscribesAnythingElseIsRetried) {
  const AuthCase& c = GetParam();
  QuicRelay relay(quic_script(c.script), {.api_key = c.relay_key});
  QuicTaskRun run("AAPL", relay.url(), c.client_key, kQuick);
  if (c.failure.empty()) {
    ASSERT_TRUE(log.wait_for(info, kSubscribed));
    // The client logs the subscription on its own side, and the relay may not have read the line
    // yet. Waiting for the second text keeps the comparison below from seeing the auth line alone.
    ASSERT_TRUE(relay.server().wait_for_text_count(2, 10s, relay::Endpoint::quic));
    EXPECT_EQ(relay.connection(0).texts, (std::vector<std::string>{c.auth_line, kSubscribeAapl}));
    EXPECT_TRUE(client_texts(warn).empty());
    return;
  }
  // The second notice proves that a retry took place and failed too, which is why at least two
  // warnings must be there.
  ASSERT_TRUE(log.wait_for(info, kReconnecting, 2));
  run.shutdown(true);
  // The log is read only after the task has ended, so no further attempt can add lines during the
  // checks.
  ASSERT_TRUE(run.wait_ended());
  const auto warnings = client_texts(warn);
  ASSERT_GE(warnings.size(), 2u);
  for (const auto& line : warnings)
    EXPECT_EQ(line, "L2 QUIC connection error for AAPL: " + c.failure);
  EXPECT_EQ(log.count(info, kSubscribed), 0u);
  for (const auto& record : relay.server().observe().quic)
    EXPECT_EQ(record.texts, std::vector<std::string>{c.auth_line}) << "no subscribe line";
}

// The longest answer that passes is the quoted ok, 4 bytes, plus 4092 blanks: 4096 bytes before
// the line feed. The answer of 5000 bytes has no line feed and breaks the limit. The key with a
// quote and a backslash must be escaped in the auth line and still match the relay's key.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthExchange,
    ::testing::Values(
        AuthCase{"quoted_ok", std::nullopt, std::nullopt, R"({"answer":"{\"status\":\"ok\"}\n"})",
                 kAuthNoKey, ""},
        AuthCase{"ok_at_the_longest", std::nullopt, std::nullopt,
                 R"({"answer":"\"ok\")" + std::string(4092, ' ') + R"(\n"})", kAuthNoKey, ""},
        AuthCase{"plain_ok", std::nullopt, std::nullopt, R"({"answer":"ok\n"})", kAuthNoKey,
                 "QUIC auth failed: ok"},
        AuthCase{"too_large", std::nullopt, std::nullopt,
                 R"({"answer":")" + std::string(5000, 'x') + R"("})", kAuthNoKey,
                 "Response too large"},
        AuthCase{"key_accepted", "k\"ey\\1", "k\"ey\\1", "",
                 R"({"action":"auth","api_key":"k\"ey\\1"})", ""},
        // A refused key gets no connection number, so no script: the relay's own refusal.
        AuthCase{"key_refused", "right-key", "wrong-key", "",
                 R"({"action":"auth","api_key":"wrong-key"})",
                 R"(QUIC auth failed: {"message":"unauthorized","status":"error"})"},
        AuthCase{"scripted_refusal", std::nullopt, "any", R"({"reject":401})",
                 R"({"action":"auth","api_key":"any"})",
                 R"(QUIC auth failed: {"code":401,"status":"error"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Messages ---------------------------------------------------------------

std::string stream_bytes_step(const std::string& bytes) {
  // Bytes are taken as unsigned char so that each gives two hex digits whatever the sign of char.
  // The prefix for 10 followed by "abc" becomes 0000000a616263. The step ends with its own line
  // feed, so such steps can be joined directly.
  std::string hex;
  for (const unsigned char c : bytes)
    hex += fmt::format("{:02x}", c);
  return R"({"stream_hex":")" + hex + "\"}\n";
}

std::string length_prefix(std::uint32_t n) {
  // Each cast keeps the low eight bits, highest byte first: 1,000,001 becomes 00 0f 42 41. The
  // braces build a string of exactly four characters, so zero bytes are kept and do not end it.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A depth message of exactly `size` bytes, padded by an extra member.
std::string depth_of_size(std::uint64_t seq, double price, std::size_t size) {
  auto encode = [&](std::size_t padding) {
    nlohmann::ordered_json message = {{"seq", seq},       {"type", "depth"},
                                      {"symbol", "AAPL"}, {"position", 0},
                                      {"operation", 1},   {"side", "bid"},
                                      {"price", price},   {"size", 100},
                                      {"exchange", "X"},  {"pad", std::string(padding, 'p')}};
    std::string out;
    relay::encode_json_message(out, message, seq);
    return out;
  };
  // A first encoding with this padding measures what the rest of the message costs. If that were
  // 150 bytes, the trial would have 100,150 bytes, and the final padding for 1,000,000 would be
  // 100,000 + 1,000,000 - 100,150 = 999,850.
  const std::size_t padding = 100'000;
  std::string message = encode(padding + size - encode(padding).size());
  // The sum holds only if the trial and the final message spend the same number of bytes on
  // everything but the padding, such as the length of the pad string. A size that differs stops
  // the test here.
  if (message.size() != size)
    throw std::logic_error("padding arithmetic");
  return message;
}

TEST_F(QuicFeedTask, StreamLimitsAndBadPayloadsDropOnlyTheirMessage) {
  // Exactly at the limit; the script below announces one byte more to get the refusal.
  const std::string largest = depth_of_size(2, 1.0, 1'000'000);
  relay::Scenario scenario;
  // Between good messages the script puts four bad streams: a length one over the limit, a length
  // of zero, a length of 10 with only 3 bytes behind it, and 2 bytes that do not even fill the
  // prefix. Then comes a datagram that cannot be decoded, and last a good message on a stream,
  // which shows that the connection survived.
  auto parsed = relay::Scenario::parse(
      quic_script("{\"await_subscribe\":true}\n" + depth_step(1, 0.5) + "\n" +
                  stream_bytes_step(length_prefix(1'000'001) + std::string(16, 'z')) +
                  stream_bytes_step(length_prefix(0)) +
                  stream_bytes_step(length_prefix(10) + "abc") + stream_bytes_step("ab") +
                  // A datagram is never sent again: it waits until the megabyte is read,
                  // so that no burst can make the loopback drop it.
                  "{\"await_streams_read\":true}\n{\"via\":\"datagram\"}\n{\"send_hex\":\"c1\"}\n" +
                  "{\"via\":\"stream\"}\n" + depth_step(3, 3.0)));
  ASSERT_TRUE(parsed) << parsed.error();
  // The 1,000,000-byte message goes right after the first one.
  auto& steps = parsed->scripts[0].steps;
  // Steps 0 and 1 are the wait for the subscription and the first depth message, so the large one
  // lands at index 2. A step added to the start of the script would mean moving this offset.
  steps.insert(steps.begin() + 2, relay::step::StreamBytes{length_prefix(1'000'000) + largest});
  // The scenario is moved into the relay, so parsed and the steps reference must not be used after
  // this.
  QuicRelay relay(std::move(*parsed));
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, kQuick);
  ASSERT_TRUE(run.wait_depth(3));

  const auto depth = run.events().depth;
  EXPECT_EQ(depth[0].price, 0.5);
  EXPECT_EQ(depth[1].price, 1.0) << "a 1,000,000-byte message is read";
  EXPECT_EQ(depth[2].price, 3.0) << "the connection went on";
  // A gap in the sequence would add a second warning, so this also shows that dropped payloads do
  // not disturb the count: messages 1, 2 and 3 follow each other.
  EXPECT_EQ(client_texts(warn),
            std::vector<std::string>{"QUIC reliable stream payload too large: 1000001 bytes"});
  // Datagrams are looked at before streams, so the two may come in either
  // order; the datagram may even be read after the last stream's event.
  const std::string datagram_failure = "Failed to decode QUIC datagram: ";
  // The third depth message does not prove that the datagram was handled, so the log is awaited
  // before the debug lines are counted.
  ASSERT_TRUE(log.wait_until([&](const std::vector<LogCapture::Line>& lines) {
    return std::any_of(lines.begin(), lines.end(), [&](const LogCapture::Line& line) {
      return line.text.starts_with(datagram_failure);
    });
  }));
  const auto debugs = client_texts(debug);
  ASSERT_EQ(debugs.size(), 2u) << "the empty stream and the datagram; short streams say nothing";
  auto count = [&](const std::string& start) {
    return std::count_if(debugs.begin(), debugs.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
  };
  // This one comes from the stream of length zero: it passes the size check and fails only when
  // its empty payload is decoded.
  EXPECT_EQ(count("Failed to decode QUIC stream payload: "), 1);
  EXPECT_EQ(count(datagram_failure), 1);
  // A single connection and no reconnect notice: none of the bad payloads ended the session.
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(log.count(info, kReconnecting), 0u);
}

TEST_F(QuicFeedTask, DatagramsAndStreamsShareOneSequence) {
  // Number 11 arrives on a stream after 10 in a datagram, and no gap may be reported for that
  // change of path. Datagrams can overtake streams, so the script waits until the stream is read
  // before it sends 14.
  QuicRelay relay(quic_script(R"({"await_subscribe":true}
{"via":"datagram"}
)" + depth_step(10, 10.0) +
                              R"(
{"via":"stream"}
)" + depth_step(11, 11.0) +
                              R"(
{"await_streams_read":true}
{"via":"datagram"}
)" + depth_step(14, 14.0)));
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, kQuick);
  ASSERT_TRUE(run.wait_depth(3));
  // After 11 the next number would be 12, so 14 means 14 - 11 - 1 = 2 missed. Starting at 10 is no
  // gap, as the first message has no predecessor.
  EXPECT_EQ(client_texts(warn),
            std::vector<std::string>{"L2 QUIC seq gap: 2 messages missed (last=11, got=14)"});
  // The message that reveals the gap is delivered like the others.
  const auto depth = run.events().depth;
  EXPECT_EQ(depth[0].price, 10.0);
  EXPECT_EQ(depth[1].price, 11.0);
  EXPECT_EQ(depth[2].price, 14.0);
}

// --- Ending -----------------------------------------------------------------

TEST_F(QuicFeedTask, ShutdownWhileReceivingClosesWithReasonAndEnds) {
  QuicRelay relay(quic_script("{\"await_subscribe\":true}\n" + depth_step(1)));
  StatusLog status;
  // Taken before the task starts, so it is a lower bound for the time of the message it receives.
  const std::int64_t started_ms = now_ms();
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, reporting_to(status, kQuick));
  ASSERT_TRUE(run.wait_depth(1));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());
  const auto reports = status.reports();
  // One letter per report: the attempt begins, the feed is live, the task has ended. There is no
  // R, as a shutdown leads to no pause and no retry.
  ASSERT_EQ(state_letters(reports), "CLX");
  EXPECT_EQ(reports[1], plain(FeedState::live));
  ASSERT_TRUE(reports[2].last_message_ms) << "the end keeps the last message's time";
  EXPECT_GE(*reports[2].last_message_ms, started_ms);
  EXPECT_LE(*reports[2].last_message_ms, now_ms());
  ASSERT_TRUE(run.wait_events([](const auto& e) { return e.depth_ended; }))
      << "the publishers see their channels close";
  // The task can end before the relay has processed the close, so the record is read only once the
  // relay marks the connection as ended.
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return seen.quic.size() == 1 && seen.quic[0].ended; }, 10s));
  // The reason text sets this close apart from the one after lost consumers, which has the same
  // code 0 but an empty reason.
  EXPECT_EQ(relay.connection(0).quic_close_received, (relay::QuicClose{true, 0, "shutdown"}));
  // The whole list is compared, so the order counts and an additional info line, such as a
  // reconnect notice, would fail the test.
  EXPECT_EQ(client_texts(info),
            (std::vector<std::string>{
                "L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port()), kSubscribed,
                "L2 QUIC: shutdown signal for AAPL", kCleanDisconnect}));
  EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(QuicFeedTask, GoneConsumersEndTheConnectionCleanlyAndItReconnects) {
  // There is no script here: the relay's own flow of messages goes on after the receivers are
  // dropped, so the task still has something to deliver and can find them gone.
  QuicRelay relay(relay::Scenario{}, {.messages_per_second = 2000});
  StatusLog status;
  QuicTaskRun run("AAPL", relay.url(), std::nullopt,
                  reporting_to(status, QuicFeedOptions{200ms, 20s}));
  ASSERT_TRUE(run.wait_depth(1));
  run.drop_receivers();
  ASSERT_TRUE(log.wait_for(info, kCleanDisconnect));
  ASSERT_TRUE(log.wait_for(info, kReconnecting));
  ASSERT_TRUE(relay.wait_connections(2)) << "a new connection after the pause";
  // Being live for the second time guarantees that the first five reports exist before they are
  // cut out and compared.
  ASSERT_TRUE(status.wait_for(FeedState::live, 2));
  const auto reports = status.reports();
  // Only the first five letters are fixed. The receivers stay gone, so the second connection can
  // end in the same way and add further reports.
  ASSERT_EQ(state_letters(reports).substr(0, 5), "CLRCL");
  EXPECT_FALSE(reports[2].error) << "a clean end is no failure";
  // The pause keeps the time of the last message and names the next attempt, although no error is
  // given.
  EXPECT_TRUE(reports[2].last_message_ms && reports[2].next_attempt_ms);
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return !seen.quic.empty() && seen.quic[0].ended; }, 10s));
  EXPECT_EQ(relay.connection(0).quic_close_received, (relay::QuicClose{true, 0, ""}))
      << "released, not shut down";
  EXPECT_TRUE(client_texts(warn).empty());
  run.shutdown(true);
  EXPECT_TRUE(run.wait_ended());
}

TEST_F(QuicFeedTask, ShutdownBeforeOrDuringTheHandshakeEndsWithoutAWarning) {
  {
    // The last argument sets the shutdown signal before the task begins, so it must end without
    // trying the address; the single info line confirms that.
    QuicTaskRun run("AAPL", "quic://127.0.0.1:4433", std::nullopt, kQuick, true);
    ASSERT_TRUE(run.wait_ended());
    EXPECT_EQ(client_texts(info),
              std::vector<std::string>{"L2 QUIC task: shutdown before connect for AAPL"});
  }
  // Nothing answers there: the handshake waits until the signal changes.
  BlackHole hole;
  QuicTaskRun run("AAPL", "quic://127.0.0.1:" + std::to_string(hole.port()), std::nullopt, kQuick);
  // Without this wait the shutdown could come before the connection attempt and repeat the case
  // above instead of interrupting a handshake.
  ASSERT_TRUE(hole.wait_for_packet()) << "the handshake has begun";
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());
  // The count covers both runs. The first logged only its own line, so this one belongs to the
  // interrupted handshake.
  EXPECT_EQ(log.count(info, kCleanDisconnect), 1u);
  EXPECT_TRUE(client_texts(warn).empty());
}

// --- Failures are retried -----------------------------------------------------

struct FailureCase {
  const char* name;
  std::string script;  // of every QUIC connection; empty: no relay at all
  std::string url;     // {port} is the relay's QUIC port, {unused} a free one
  std::string relay_address;
  // Names the certificates the relay presents: "trusted" ones are accepted by the client,
  // "untrusted" ones have an issuer it does not know.
  std::string cert_set;
  // The protocol name the relay offers in the handshake; empty makes it agree to none.
  std::string alpn;
  // The warning's text after the common prefix. It may contain {port} too, since some errors quote
  // the address.
  std::string error;
};

class RetriedFailure : public QuicFeedTask, public ::testing::WithParamInterface<FailureCase> {};

// Each row must fail in the same way on every attempt, go on retrying, and stop at the shutdown.
// The log lines and the status reports are checked against the same text.
TEST_P(RetriedFailure, WarnsAndRetriesUntilShutdown) {
  const FailureCase& c = GetParam();
  relay::RelayOptions options{.address = c.relay_address};
  options.quic_alpn = c.alpn;
  QuicRelay relay(quic_script(c.script), options, c.cert_set);
  std::string url = c.url;
  // The port is known only once the relay is running, so it is filled in here. The lengths 6 and 8
  // are those of the two placeholders, and just the first occurrence is replaced.
  if (auto at = url.find("{port}"); at != std::string::npos)
    url.replace(at, 6, std::to_string(relay.port()));
  if (auto at = url.find("{unused}"); at != std::string::npos)
    url.replace(at, 8, std::to_string(unused_udp_port()));
  std::string error = c.error;
  if (auto at = error.find("{port}"); at != std::string::npos)
    error.replace(at, 6, std::to_string(relay.port()));

  StatusLog status;
  // The idle timeout of 300 ms lets the rows with a silent relay fail soon; the other timeouts in
  // this file would keep them waiting for 20 s.
  QuicTaskRun run("AAPL", url, std::nullopt, reporting_to(status, kQuickIdle));
  // An unanswered handshake lasts at least three probe timeouts (about 3 s
  // with the 333 ms initial RTT), whatever the idle timeout says.
  ASSERT_TRUE(log.wait_for(info, kReconnecting, 2, 30s));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());
  const auto warnings = client_texts(warn);
  ASSERT_GE(warnings.size(), 2u);
  for (const auto& line : warnings)
    EXPECT_EQ(line, "L2 QUIC connection error for AAPL: " + error);

  // Attempts that each end in a pause carrying the WARN line's text; live
  // only when the relay took the subscription. The shutdown may cut the
  // last attempt short.
  const auto reports = status.reports();
  // The feed goes live only in a row whose script waits for the subscription; the others fail
  // before that and must show no L.
  const bool subscribes = c.script.find("await_subscribe") != std::string::npos;
  // With a subscription, CLRCLRX fits when the shutdown comes during the second pause, and
  // CLRCLRCX when it cuts off the third attempt. Fewer than two full rounds never fit.
  EXPECT_TRUE(std::regex_match(state_letters(reports),
                               std::regex(subscribes ? "(CLR){2,}(CL?)?X" : "(CR){2,}C?X")))
      << state_letters(reports);
  for (const auto& report : reports)
    if (report.state == FeedState::reconnecting) {
      EXPECT_EQ(report.error, "L2 QUIC connection error for AAPL: " + error);
      EXPECT_TRUE(report.next_attempt_ms);
      // This holds for the row that subscribes as well: being live does not mean that a message
      // has come.
      EXPECT_FALSE(report.last_message_ms) << "nothing was received";
    }
}

// The same silence gives different errors by stage: during the handshake plain "timed out", while
// waiting for the auth answer a read_line failure, and after the subscription a datagram read
// error. Port 70000 is refused because ports end at 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, RetriedFailure,
    ::testing::Values(
        FailureCase{"no_scheme", "", "127.0.0.1:{port}", "127.0.0.1", "trusted", "velmora-l2",
                    "QUIC URL must start with quic://"},
        FailureCase{"no_port", "", "quic://127.0.0.1", "127.0.0.1", "trusted", "velmora-l2",
                    "QUIC URL must include port: 127.0.0.1"},
        FailureCase{"port_70000", "", "quic://localhost:70000", "127.0.0.1", "trusted",
                    "velmora-l2", "Invalid port '70000': number too large to fit in target type"},
        FailureCase{"ipv6_address", "", "quic://[::1]:{port}", "127.0.0.1", "trusted", "velmora-l2",
                    "invalid remote address: [::1]:{port}"},
        FailureCase{"unreachable", "", "quic://127.0.0.1:{unused}", "127.0.0.1", "trusted",
                    "velmora-l2", "timed out"},
        FailureCase{"untrusted_certificate", "", "quic://127.0.0.1:{port}", "127.0.0.1",
                    "untrusted", "velmora-l2",
                    "the relay's certificate was refused: The certificate is NOT trusted. The "
                    "certificate issuer is unknown. "},
        // The certificate names 127.0.0.1 and localhost only.
        FailureCase{"wrong_address", "", "quic://127.0.0.2:{port}", "127.0.0.2", "trusted",
                    "velmora-l2",
                    "the relay's certificate was refused: The certificate is NOT trusted. The "
                    "name in the certificate does not match the expected. "},
        FailureCase{"alpn_refused", "", "quic://127.0.0.1:{port}", "127.0.0.1", "trusted",
                    "velmora-l3",
                    "aborted by peer: TLS alert 120 (No supported application protocol could be "
                    "negotiated)"},
        FailureCase{"alpn_left_out", "", "quic://127.0.0.1:{port}", "127.0.0.1", "trusted", "",
                    "the relay agreed to no ALPN protocol"},
        FailureCase{"auth_never_answered", R"({"silent":true})", "quic://127.0.0.1:{port}",
                    "127.0.0.1", "trusted", "velmora-l2",
                    "read_line failed: connection lost: timed out"},
        FailureCase{"quiet_after_subscribe", R"({"await_subscribe":true})",
                    "quic://127.0.0.1:{port}", "127.0.0.1", "trusted", "velmora-l2",
                    "QUIC datagram read error: timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table has a row with the same script, but it looks only at warnings and reports; this test
// checks the line logged at error level.
TEST_F(QuicFeedTask, AQuietRelayEndsInADatagramReadErrorAtTheIdleTimeout) {
  QuicRelay relay(quic_script(R"({"await_subscribe":true})"));
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, kQuickIdle);
  ASSERT_TRUE(log.wait_for(info, kReconnecting));
  // Exactly one line is expected after the first pause has begun: a second would need the 100 ms
  // pause and another 300 ms of silence.
  EXPECT_EQ(client_texts(err), std::vector<std::string>{"QUIC datagram read error: timed out"});
}

}  // namespace
}  // namespace depthpane::quic_client
