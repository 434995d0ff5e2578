// The alert rules as sequences of what the page is sent and the alerts each
// must raise: once when a condition comes to hold, again after it stopped.

#include "app/alert_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace depthpane::testing {
namespace {

using app::AlertRule;
using Kind = AlertRule::Kind;

// The size defaults to 100 so that the price cases name a price alone; the print cases pass a size
// because their rule is judged on it. `alerts_of` supplies the same time and exchange for every
// trade.
struct Trade {
  double price;
  std::int64_t size = 100;
};
// The size of the best `sizes.size()` bid levels, from 10.00 down; asks of 5.
struct Bids {
  // The index is the distance from the top: sizes[0] rests at 10.00, sizes[2] at 9.98.
  std::vector<std::int64_t> sizes;
};
struct Band {
  double limit_up;
  double limit_down;
};
using Step = std::variant<Trade, Bids, Band>;

// Each level holds its whole size on one exchange. The asks stay at 5, far below the 1000 of the
// resting rule, so that case can only be set off by a bid.
app::DepthUpdatePayload book_of(const Bids& bids) {
  app::DepthUpdatePayload book;
  for (std::size_t i = 0; i < bids.sizes.size(); ++i) {
    book.bids.push_back({.price = 10.00 - 0.01 * static_cast<double>(i),
                         .total_size = bids.sizes[i],
                         .exchanges = {{"NSDQ", bids.sizes[i]}}});
    book.asks.push_back({.price = 10.01 + 0.01 * static_cast<double>(i),
                         .total_size = 5,
                         .exchanges = {{"ARCA", 5}}});
  }
  return book;
}

// Runs the steps, the clock one ms a step, and gives every alert's text.
std::vector<std::string> alerts_of(std::vector<AlertRule> rules, const std::vector<Step>& steps,
                                   std::string symbol = "ABAT") {
  app::AlertWatch watch;
  // The trade and book payloads carry no symbol, so the one named in `restart` is the one that
  // these steps are judged for and that the alerts must bear.
  watch.set_rules(std::move(rules));
  watch.restart(symbol);
  std::vector<std::string> texts;
  std::int64_t now = 0;
  for (const auto& step : steps) {
    std::vector<app::AlertPayload> raised;
    // Counted before the step, so the first step runs at 1 and an alert's time tells which step
    // raised it.
    ++now;
    // The last branch takes whatever is neither a trade nor bids as a band; `std::get` throws
    // there if `Step` gains a type without a branch of its own.
    if (const auto* trade = std::get_if<Trade>(&step))
      raised = watch.on_trade(
          {.time = "10:00:00", .price = trade->price, .size = trade->size, .exchange = "NSDQ"},
          now);
    else if (const auto* bids = std::get_if<Bids>(&step))
      raised = watch.on_book(book_of(*bids), now);
    else
      raised = watch.on_band({.symbol = symbol,
                              .limit_up = std::get<Band>(step).limit_up,
                              .limit_down = std::get<Band>(step).limit_down,
                              .indicator = std::nullopt},
                             now);
    for (const auto& alert : raised) {
      EXPECT_EQ(alert.time_ms, now);
      EXPECT_EQ(alert.symbol, symbol);
      texts.push_back(alert.text);
    }
  }
  return texts;
}

AlertRule price_rule(double price, AlertRule::Direction direction) {
  return {.kind = Kind::price, .symbol = "ABAT", .price = price, .direction = direction};
}

// The whole list of texts is compared, so an alert too many fails a case as surely as a missing
// one. In the first case 12.50 fires, 12.60 and 12.50 still hold the condition and stay silent,
// 12.49 ends it, and 12.70 fires again.
TEST(AlertWatch, EachRuleFiresOncePerCrossingAndArmsAgainOnlyOnceItStoppedHolding) {
  using Dir = AlertRule::Direction;
  struct Case {
    const char* name;
    std::vector<AlertRule> rules;
    std::vector<Step> steps;
    std::vector<std::string> alerts;
  };
  // In the resting case 5000 sits on the fourth level, outside the three watched. 1500 on the
  // third fires, and 2500 on the second only continues the same condition. A book without large
  // size ends it, so 1200 fires anew. In the LULD case 10.90 is 0.10 from 11.00, less than 1 %;
  // later the price stays at 10.50 and the band moves to within 0.05 of it, first from above, then
  // from below.
  const Case cases[] = {
      {"a price reached from below, held, left and reached again",
       {price_rule(12.5, Dir::above)},
       {Trade{12.4}, Trade{12.5}, Trade{12.6}, Trade{12.5}, Trade{12.49}, Trade{12.7}},
       {"ABAT traded at 12.50, at or above 12.50", "ABAT traded at 12.70, at or above 12.50"}},
      {"a price through from above",
       {price_rule(12.0, Dir::below)},
       {Trade{12.3}, Trade{11.9}, Trade{11.8}},
       {"ABAT traded at 11.90, at or below 12.00"}},
      {"already through when the rule is set: once, at the first trade",
       {price_rule(12.0, Dir::below)},
       {Trade{11.0}, Trade{11.0}},
       {"ABAT traded at 11.00, at or below 12.00"}},
      {"each large print, none below the size",
       {{.kind = Kind::print, .symbol = std::nullopt, .size = 5000}},
       {Trade{10.0, 4999}, Trade{10.01, 5000}, Trade{10.02, 9000}},
       {"ABAT print of 5000 at 10.01 on NSDQ", "ABAT print of 9000 at 10.02 on NSDQ"}},
      {"large size appears within the levels, stays, goes and comes back",
       {{.kind = Kind::resting, .symbol = std::nullopt, .size = 1000, .levels = 3}},
       {Bids{{100, 200, 300, 5000}}, Bids{{100, 200, 1500}}, Bids{{100, 2500, 300}},
        Bids{{100, 200, 300}}, Bids{{1200}}},
       {"ABAT 1500 resting on the bid at 9.98, within 3 levels of the top",
        "ABAT 1200 resting on the bid at 10.00, within 3 levels of the top"}},
      {"the price near the limit up by trades and by a new band, and near the limit down",
       {{.kind = Kind::luld, .symbol = std::nullopt, .percent = 1.0}},
       {Band{11.0, 9.0}, Trade{10.0}, Trade{10.9}, Trade{10.95}, Trade{10.5}, Band{10.55, 9.0},
        Band{11.0, 10.45}},
       {"ABAT at 10.90 is within 1 % of the LULD limit up 11.00",
        "ABAT at 10.50 is within 1 % of the LULD limit up 10.55",
        "ABAT at 10.50 is within 1 % of the LULD limit down 10.45"}},
      {"rules of another symbol are passed over",
       {{.kind = Kind::print, .symbol = "MSFT", .size = 1}, price_rule(1.0, Dir::above)},
       {Trade{10.0}},
       {"ABAT traded at 10.00, at or above 1.00"}},
      {"no rules, no alerts", {}, {Trade{10.0, 1'000'000}, Bids{{1'000'000}}, Band{10.0, 9.9}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alerts_of(c.rules, c.steps), c.alerts) << c.name;
}

// Drives the watch directly, because `alerts_of` restarts it only once.
TEST(AlertWatch, ANewConnectionArmsEveryRuleAgainAndForgetsTheBand) {
  app::AlertWatch watch;
  watch.set_rules({price_rule(12.0, AlertRule::Direction::above),
                   {.kind = Kind::luld, .symbol = std::nullopt, .percent = 5}});
  watch.restart("ABAT");
  // A band without a trade gives no price to compare, so nothing is raised yet.
  EXPECT_EQ(watch.on_band({.symbol = "ABAT", .limit_up = 12.5, .limit_down = 9, .indicator = {}}, 1)
                .size(),
            0u);
  // 12.10 is above 12.00 and also 0.40 below the limit up of 12.50, where 5 % is about 0.6, so
  // both rules fire on one trade.
  EXPECT_EQ(watch.on_trade({.time = "", .price = 12.1, .size = 1, .exchange = ""}, 2).size(), 2u);
  // The same symbol again: the restart itself must clear what is remembered, not a change of
  // symbol.
  watch.restart("ABAT");
  // The price rule fires again; the LULD rule waits for a band of this connection.
  EXPECT_EQ(watch.on_trade({.time = "", .price = 12.1, .size = 1, .exchange = ""}, 3).size(), 1u);
  // Without a symbol even the price rule, which would otherwise be armed again, stays silent.
  watch.restart(std::nullopt);
  EXPECT_EQ(watch.on_trade({.time = "", .price = 12.1, .size = 1, .exchange = ""}, 4).size(), 0u)
      << "disconnected: no symbol";
}

}  // namespace
}  // namespace depthpane::testing
