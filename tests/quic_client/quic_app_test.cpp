// End to end in one process over QUIC: the headless front end's command
// loop, the application core with protocol "quic", the real QUIC transport
// and the relay simulator's QUIC endpoint on loopback. Publication ticks are
// made by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/manual_ticks.hpp"
#include "app/relay_messages.hpp"
#include "app/session_harness.hpp"
#include "app/wait.hpp"
#include "log_capture.hpp"
#include "quic_relay_fixture.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using testing::contract_info_message;
using testing::events_named;
using testing::is_event;
using testing::Json;
using testing::rt_volume_message;
using testing::send;
using testing::snapshot_message;
using testing::trade_message;

// A test calls start first: relay_ and harness_ are empty until then, and app() dereferences
// without a check. Members are destroyed in reverse order, so the application goes before the
// relay and the clock it was given, and the log capture outlives them all.
class QuicEndToEnd : public ::testing::Test {
 protected:
  void start(const std::string& protocol, const std::optional<std::string>& api_key,
             const std::string& quic_url_suffix = "") {
    relay::Scenario scenario;
    // Both endpoints get this same script, so a test learns which transport was used from the
    // relay's records, not from the data. The marker trade comes last, which makes it the sign
    // that the opening has been played.
    const std::vector<relay::Step> opening{
        relay::step::AwaitSubscribe{},
        send(snapshot_message("ABAT", {{0, "bid", 10.00, 300, "NSDQ"}, {1, "bid", 9.99, 100, ""}},
                              {{0, "ask", 10.02, 400, "EDGX"}})),
        send(contract_info_message("ABAT", "American Battery Technology", "Industrial", "Metals")),
        send(rt_volume_message("ABAT", 150000, 10.01)),
        send(trade_message("ABAT", "marker", 10.01, 1, "NSDQ"))};
    scenario.on(0, opening, relay::Endpoint::quic);
    scenario.on(0, opening, relay::Endpoint::l2);
    relay_.emplace(std::move(scenario), relay::RelayOptions{.api_key = api_key});
    LaunchConfig config;
    // The WebSocket URL and the QUIC URL are both set whatever the protocol, so config.protocol
    // alone decides between them.
    config.remote = relay_->server().url(relay::Endpoint::l2);
    config.luld_ws_url = relay_->server().url(relay::Endpoint::luld);
    config.protocol = protocol;
    config.quic_url = relay_->url() + quic_url_suffix;
    config.api_key = api_key;
    AppOptions options;
    // Ticks come from the test's clock, so no depth update is published at a moment the test did
    // not choose.
    options.make_ticks = clock_.factory();
    harness_.emplace(config, std::move(options));
  }

  testing::SessionHarness& app() { return *harness_; }

  Json connect(const std::string& symbol) {
    Json args = Json::object();
    args["symbol"] = symbol;
    args["depth"] = 15;
    return app().call("connect", args).line;
  }

  bool wait_for_marker_trade() {
    return app().out.wait_for_line(0, [](const Json& line) {
      return is_event(line, event_name::kTradeUpdate) && line["payload"]["time"] == "marker";
    }) >= 0;
  }

  testing::LogCapture logs_;
  testing::ManualClock clock_;
  std::optional<testing::QuicRelay> relay_;
  std::optional<testing::SessionHarness> harness_;
};

TEST_F(QuicEndToEnd, ConnectOverQuicGivesDepthUpdates) {
  start("quic", "s3cret-key");
  // The symbol goes in with blanks and in lower case; the log line and the subscribe line below
  // must both show ABAT.
  ASSERT_TRUE(connect(" abat ").contains("result"));
  EXPECT_EQ(logs_.count("L2 GUI: connecting via QUIC to " + relay_->url() + " for ABAT"), 1u);

  ASSERT_TRUE(wait_for_marker_trade());
  // The tick follows the marker trade so that the single update already holds the snapshot and the
  // volume message.
  ASSERT_TRUE(clock_.tick_and_settle());
  const auto updates = events_named(app().out.lines(), event_name::kDepthUpdate);
  ASSERT_EQ(updates.size(), 1u);
  // Comparing the dumped text also fixes the order of the members and the number format: 10.00
  // comes out as 10.0, and an empty exchange name is kept.
  EXPECT_EQ(updates[0]["bids"].dump(),
            R"([{"price":10.0,"total_size":300,"exchanges":[["NSDQ",300]]},)"
            R"({"price":9.99,"total_size":100,"exchanges":[["",100]]}])");
  EXPECT_EQ(updates[0]["asks"].dump(),
            R"([{"price":10.02,"total_size":400,"exchanges":[["EDGX",400]]}])");
  EXPECT_EQ(updates[0]["vwap"], 10.01);

  const auto seen = relay_->server().observe();
  ASSERT_EQ(seen.quic.size(), 1u);
  // The relay records the lines without their line feed. The order matters: authentication first,
  // then the subscription.
  EXPECT_EQ(seen.quic[0].texts,
            (std::vector<std::string>{R"({"action":"auth","api_key":"s3cret-key"})",
                                      R"({"action":"subscribe","symbol":"ABAT"})"}));
  EXPECT_TRUE(seen.l2.empty()) << "no WebSocket connection";
  // The key did reach the relay, as the recorded auth line shows, so its absence here is a
  // property of the logging.
  EXPECT_EQ(logs_.count("s3cret"), 0u) << logs_.all();
}

TEST_F(QuicEndToEnd, OnlyExactlyQuicSelectsQuic) {
  // The comparison is case sensitive: "QUIC" in capitals falls back to the WebSocket endpoint,
  // where the same opening is played.
  start("QUIC", std::nullopt);
  ASSERT_TRUE(connect("ABAT").contains("result"));
  ASSERT_TRUE(wait_for_marker_trade());
  const auto seen = relay_->server().observe();
  EXPECT_EQ(seen.l2.size(), 1u);
  EXPECT_TRUE(seen.quic.empty());
  EXPECT_EQ(logs_.count("connecting via QUIC"), 0u);
}

TEST_F(QuicEndToEnd, AKeyInTheQuicUrlIsRedactedWhereverTheUrlIsLogged) {
  // A query makes the port unreadable: the transport's error quotes it.
  start("quic", std::nullopt, "?api_key=url-s3cret");
  // The command still answers with a result although this URL cannot be used; the failure shows up
  // later, in the log.
  ASSERT_TRUE(connect("ABAT").contains("result"));
  EXPECT_EQ(logs_.count("L2 GUI: connecting via QUIC to " + relay_->url() +
                        "?api_key=[REDACTED] for ABAT"),
            1u);
  // Wait for the transport's error before looking for the key, or the check could pass before the
  // line that quotes the URL was written.
  ASSERT_TRUE(testing::eventually([&] { return logs_.count("L2 QUIC connection error") > 0; }));
  EXPECT_EQ(logs_.count("url-s3cret"), 0u) << logs_.all();
}

}  // namespace
}  // namespace depthpane::app
