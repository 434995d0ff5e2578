// The relay simulator's QUIC endpoint, seen through quic_feed_task: the
// market and the firehose by stream and by datagram, and the orderly close.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "quic_relay_fixture.hpp"
#include "quic_task_run.hpp"
#include "relay/market.hpp"

namespace depthpane::quic_client {
namespace {

using namespace std::chrono_literals;
using depthpane::testing::LogCapture;
using depthpane::testing::QuicRelay;
using depthpane::testing::QuicTaskRun;
using spdlog::level::info;
using spdlog::level::warn;

const QuicFeedOptions kQuick{100ms, 20s};

// Filtered by logger name and level, so info lines and other components' warnings do not count.
std::vector<std::string> warnings(const LogCapture& log) {
  return log.texts_of("depthpane::quic_client", warn);
}

TEST(QuicRelay, FirehoseByStreamArrivesWholeAndInOrder) {
  // Declared first, so the capture is in place before the client starts and, as locals are
  // destroyed in reverse order, outlasts both the client and the relay.
  LogCapture log;
  QuicRelay relay(relay::Scenario{}, {.firehose_count = 20000});
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, kQuick);
  // A second market built with 1 and the same symbol gives the snapshot's row count. The wait adds
  // 20000 to it, one depth row for each firehose message.
  const std::size_t snapshot_rows = relay::SyntheticMarket(1, "AAPL").snapshot().size();
  ASSERT_TRUE(run.wait_depth(snapshot_rows + 20000, 20s));
  EXPECT_TRUE(warnings(log).empty()) << "no sequence gap";
  // 20000 firehose messages on a stream each, plus one stream for the snapshot, make 20001. The
  // firehose counter checked below leaves the snapshot out.
  EXPECT_EQ(relay.connection(0).streams_sent, 20001u);
  EXPECT_EQ(relay.connection(0).datagrams_sent, 0u);
  EXPECT_EQ(relay.server().observe().firehose_messages_sent, 20000u);
}

TEST(QuicRelay, MarketByDatagramSendsTheSnapshotOnAStream) {
  LogCapture log;
  // The close waits until the streams are read, since a QUIC close can discard stream data still
  // on its way. Its code 7 comes back in the client's warning.
  QuicRelay relay(R"({"connection":0,"endpoint":"quic"}
{"via":"datagram"}
{"market":{"messages":60}}
{"await_streams_read":true}
{"close":7})",
                  {.messages_per_second = 3000});
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, kQuick);
  ASSERT_TRUE(log.wait_for(warn,
                           "L2 QUIC connection error for AAPL: QUIC datagram read error: "
                           "closed by peer: 7"));
  const auto record = relay.connection(0);
  // The 60 messages split into one stream and 59 datagrams, so the snapshot counts among the 60.
  EXPECT_EQ(record.messages_sent, 60u);
  EXPECT_EQ(record.streams_sent, 1u) << "the snapshot is too large for a datagram";
  EXPECT_EQ(record.datagrams_sent, 59u);
  // Everything came before the close; the consumers may still be catching up.
  EXPECT_TRUE(run.wait_events([](const auto& e) {
    return e.contract_info.size() == 1 && !e.rt_volume.empty() && e.depth.size() > 25;
  })) << "company information, volume, snapshot rows and live changes";
}

TEST(QuicRelay, CloseEndsTheConnectionAfterItsMessages) {
  LogCapture log;
  std::string script = "{\"connection\":0,\"endpoint\":\"quic\"}\n{\"await_subscribe\":true}\n";
  // Running from 1 to 300 inclusive gives the 300 steps that the depth checks below count on.
  for (int i = 1; i <= 300; ++i)
    script += depthpane::testing::depth_step(static_cast<std::uint64_t>(i), i) + "\n";
  script += "{\"await_streams_read\":true}\n{\"close\":true}\n";
  QuicRelay relay(script);
  QuicTaskRun run("AAPL", relay.url(), std::nullopt, kQuick);
  ASSERT_TRUE(log.wait_for(warn,
                           "L2 QUIC connection error for AAPL: QUIC datagram read error: "
                           "closed by peer: 0"));
  // Every message was read before the close went out; the consumer may still be catching up.
  EXPECT_TRUE(run.wait_depth(300));
  EXPECT_EQ(run.events().depth.size(), 300u);
  // The relay may note the end later than the client logs it, hence the wait. The emptiness test
  // must come first, because quic[0] needs an element.
  ASSERT_TRUE(relay.server().wait_until(
      [](const auto& seen) { return !seen.quic.empty() && seen.quic[0].ended; }, 10s));
}

}  // namespace
}  // namespace depthpane::quic_client
