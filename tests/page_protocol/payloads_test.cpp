/*
 * Pins the exact JSON text of the payloads: field names, their order, the form of numbers, and
 * null for absent values. Depth updates go through to_json_text, which yields the text directly,
 * while the other payloads go through to_json, whose result is then dumped in compact form.
 * Because nearly all checks compare a whole payload, a renamed, moved or added field fails them.
 */
#include "page_protocol/payloads.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace depthpane::app {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(Payloads, DepthUpdateKeepsKeyOrderAndWritesLevelsWithExchangePairs) {
  DepthUpdatePayload payload;
  payload.bids = {book::AggregatedLevel{10.5, 300, {{"NSDQ", 200}, {"", 100}}}};
  // The second ask has no exchanges, so its list must appear as [] instead of being left out.
  payload.asks = {book::AggregatedLevel{10.6, 50, {{"ARCA", 50}}},
                  book::AggregatedLevel{10.7, 0, {}}};
  payload.spread = 0.1;
  payload.best_bid = 10.5;
  payload.best_ask = 10.6;
  // The largest 64-bit unsigned value must keep all its digits. Passed through a double it would
  // round up to 18446744073709551616.
  payload.update_count = 18446744073709551615ULL;
  // A whole double keeps its fraction, so 6.0 is written as 6.0, while the integer upticks below
  // is written as plain 3.
  payload.pressure = 6.0;
  payload.pressure_z = -1.25;
  payload.cumulative_delta = 0.5;
  payload.upticks = 3;
  payload.downticks = 20;
  payload.total_volume = 123456.0;
  payload.vwap = 10.55;
  EXPECT_EQ(to_json_text(payload),
            R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",200],["",100]]}],)"
            R"("asks":[{"price":10.6,"total_size":50,"exchanges":[["ARCA",50]]},)"
            R"({"price":10.7,"total_size":0,"exchanges":[]}],)"
            R"("spread":0.1,"best_bid":10.5,"best_ask":10.6,"update_count":18446744073709551615,)"
            R"("pressure":6.0,"pressure_z":-1.25,"cumulative_delta":0.5,"upticks":3,)"
            R"("downticks":20,"total_volume":123456.0,"vwap":10.55})");
}

TEST(Payloads, AbsentAndNonFiniteValuesAreNull) {
  DepthUpdatePayload payload;
  payload.spread = kNaN;
  // An empty optional and a non-finite number end in the same null, so a reader of the JSON cannot
  // tell them apart.
  payload.best_bid = std::nullopt;
  payload.best_ask = kInfinity;
  payload.pressure = -kInfinity;
  payload.pressure_z = std::nullopt;
  payload.cumulative_delta = kNaN;
  payload.total_volume = kInfinity;
  payload.vwap = kNaN;
  // The rule for non-finite numbers also holds inside a level. Negative sizes are written as they
  // are, neither clamped to 0 nor turned into null.
  payload.bids = {book::AggregatedLevel{kInfinity, -5, {{"X", -5}}}};
  // The counters were never set, so their zeros come from the payload's defaults, as does the
  // empty asks list.
  EXPECT_EQ(to_json_text(payload),
            R"({"bids":[{"price":null,"total_size":-5,"exchanges":[["X",-5]]}],"asks":[],)"
            R"("spread":null,"best_bid":null,"best_ask":null,"update_count":0,"pressure":null,)"
            R"("pressure_z":null,"cumulative_delta":null,"upticks":0,"downticks":0,)"
            R"("total_volume":null,"vwap":null})");

  // This payload takes the to_json path, so the null for NaN has to hold there as well as in the
  // depth text.
  TradeUpdatePayload trade{.time = "t", .price = kNaN, .size = 1, .exchange = ""};
  EXPECT_EQ(to_json(trade).dump(), R"({"time":"t","price":null,"size":1,"exchange":""})");
}

TEST(Payloads, StateSettingsStatusAndCompanyInfo) {
  // Only depth and ibkr_rows are set, so the first check also pins the defaults: both feeds
  // closed, no symbol, company or replay, and stats_visible as the one flag that starts true.
  StatePayload state;
  state.depth = 15;
  state.ibkr_rows = -3;
  const std::string closed_feed =
      R"({"state":"closed","last_message_ms":null,"next_attempt_ms":null,"error":null})";
  EXPECT_EQ(to_json(state).dump(),
            R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":-3,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false,"feeds":{"l2":)" +
                closed_feed + R"(,"luld":)" + closed_feed +
                R"(},"luld_enabled":false,"chart_visible":false,"replay":null})");

  // The same object is carried on, so depth 15 and ibkr_rows -3 stay in the expected text. Each
  // flag is flipped from its default, so one written as a constant would fail one of the two
  // checks.
  state.symbol = "ABAT";
  state.connected = true;
  state.company_info = CompanyInfoPayload{"American Battery", "Industrial", "Metals"};
  state.stats_visible = false;
  state.always_on_top = true;
  state.feeds.l2.state = feed::FeedState::reconnecting;
  state.feeds.l2.last_message_ms = 1700000000123;
  state.feeds.l2.next_attempt_ms = 1700000005124;
  state.feeds.l2.error = "L2 WS connect failed (ws://r/l2): Connection refused";
  // Only the state of this feed changes. Its times and error stay null even though it is live,
  // which shows that the l2 values do not leak into it.
  state.feeds.luld.state = feed::FeedState::live;
  state.luld_enabled = true;
  state.chart_visible = true;
  EXPECT_EQ(
      to_json(state).dump(),
      R"({"symbol":"ABAT","connected":true,"depth":15,"ibkr_rows":-3,)"
      R"("company_info":{"long_name":"American Battery","industry":"Industrial",)"
      R"("category":"Metals"},"stats_visible":false,"always_on_top":true,"feeds":{)"
      R"("l2":{"state":"reconnecting","last_message_ms":1700000000123,)"
      R"("next_attempt_ms":1700000005124,)"
      R"("error":"L2 WS connect failed (ws://r/l2): Connection refused"},)"
      R"("luld":{"state":"live","last_message_ms":null,"next_attempt_ms":null,"error":null}},)"
      R"("luld_enabled":true,"chart_visible":true,"replay":null})");

  // The position counts from the start of the recording, not from the epoch as start_ms does:
  // 120500 of 3600000 ms is two minutes and half a second into one hour.
  state.replay = ReplayStatusPayload{.file = "abat.dprec",
                                     .symbol = "ABAT",
                                     .start_ms = 1797317190000,
                                     .duration_ms = 3600000,
                                     .position_ms = 120500,
                                     .playing = true,
                                     .speed = 0.5,
                                     .ended = false,
                                     .damage = "recording offset 4096: block cut off",
                                     .reset = true};
  // Only the replay object is compared, as the fields around it are unchanged since the check
  // above.
  const auto replay = to_json(state)["replay"].dump();
  EXPECT_EQ(replay,
            R"({"file":"abat.dprec","symbol":"ABAT","start_ms":1797317190000,)"
            R"("duration_ms":3600000,"position_ms":120500,"playing":true,"speed":0.5,)"
            R"("ended":false,"damage":"recording offset 4096: block cut off","reset":true})");

  feed::FeedStatus connecting;
  connecting.state = feed::FeedState::connecting;
  // The feed's name and the status fields share one flat object here, whereas the state payload
  // nests each status under its feed's name.
  EXPECT_EQ(to_json(FeedStatusPayload{.feed = "luld", .status = connecting}).dump(),
            R"({"feed":"luld","state":"connecting","last_message_ms":null,)"
            R"("next_attempt_ms":null,"error":null})");

  EXPECT_EQ(to_json(SettingsPayload{"ws://r/l2", "", "ws://r/luld"}).dump(),
            R"({"remote":"ws://r/l2","api_key":"","luld_ws_url":"ws://r/luld"})");
  EXPECT_EQ(to_json(ConnectionStatusPayload{true, "AAPL", 10}).dump(),
            R"({"connected":true,"symbol":"AAPL","ibkr_rows":10})");
  // Without a symbol the key stays and holds null, and the row count is still sent.
  EXPECT_EQ(to_json(ConnectionStatusPayload{false, std::nullopt, 10}).dump(),
            R"({"connected":false,"symbol":null,"ibkr_rows":10})");
  EXPECT_EQ(to_json(TradeUpdatePayload{"09:30:00.123", 101.25, 200, "NSDQ"}).dump(),
            R"({"time":"09:30:00.123","price":101.25,"size":200,"exchange":"NSDQ"})");
}

TEST(Payloads, LuldRecords) {
  // The limits are given by position, and the distinct values 5.5 and 4.5 show that neither landed
  // under the other's name. The missing indicator keeps its key with null.
  EXPECT_EQ(to_json(LuldUpdatePayload{"ABAT", 5.5, 4.5, std::nullopt}).dump(),
            R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":null})");
  EXPECT_EQ(to_json(LuldUpdatePayload{"ABAT", 5.5, 4.5, "LULD"}).dump(),
            R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":"LULD"})");
  EXPECT_EQ(to_json(LuldConnectionStatusPayload{true}).dump(), R"({"connected":true})");
}

}  // namespace
}  // namespace depthpane::app
