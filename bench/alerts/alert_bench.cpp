// What evaluating alerts costs: a trade and a published book (depth 50 a
// side, three exchanges a level) against as many rules as a trader may set
// (50), none of them firing, which is the usual case and the whole of the
// cost (a rule that fires formats its text once). Compare with the real
// path's cost per message (ws_client_bench: about 0.3 to 0.7 us of CPU):
// trades are a few hundredths of the messages, a book is published at most
// ten times a second.

#include <benchmark/benchmark.h>

#include <vector>

#include "app/alert_watch.hpp"

namespace depthpane::app {
namespace {

std::vector<AlertRule> rules_of(AlertRule::Kind kind, int count) {
  std::vector<AlertRule> rules;
  for (int i = 0; i < count; ++i)
    rules.push_back({.kind = kind,
                     .symbol = i % 2 ? std::optional<std::string>("ABAT") : std::nullopt,
                     .price = 1000.0 + i,
                     .direction = AlertRule::Direction::above,
                     .size = 1'000'000,
                     .levels = 3 + i % 10,
                     .percent = 0.01});
  return rules;
}

// Twelve and a half rules of each kind, rounded to 50.
std::vector<AlertRule> mixed_rules() {
  std::vector<AlertRule> rules;
  for (auto kind : {AlertRule::Kind::price, AlertRule::Kind::print, AlertRule::Kind::resting,
                    AlertRule::Kind::luld}) {
    auto some = rules_of(kind, kind == AlertRule::Kind::luld ? 14 : 12);
    rules.insert(rules.end(), some.begin(), some.end());
  }
  return rules;
}

DepthUpdatePayload book_of_depth(int depth) {
  DepthUpdatePayload book;
  for (int i = 0; i < depth; ++i) {
    book.bids.push_back({.price = 10.0 - 0.01 * i,
                         .total_size = 300,
                         .exchanges = {{"NSDQ", 100}, {"ARCA", 100}, {"EDGX", 100}}});
    book.asks.push_back({.price = 10.01 + 0.01 * i,
                         .total_size = 300,
                         .exchanges = {{"NSDQ", 100}, {"ARCA", 100}, {"EDGX", 100}}});
  }
  return book;
}

void Trade(benchmark::State& state) {
  AlertWatch watch;
  watch.set_rules(mixed_rules());
  watch.restart("ABAT");
  (void)watch.on_band({.symbol = "ABAT", .limit_up = 11, .limit_down = 9, .indicator = {}}, 0);
  TradeUpdatePayload trade{.time = "10:00:00", .price = 10.0, .size = 100, .exchange = "NSDQ"};
  std::int64_t now = 0;
  for (auto _ : state) {
    trade.price = 10.0 + 0.01 * static_cast<double>(now % 7);
    benchmark::DoNotOptimize(watch.on_trade(trade, ++now));
  }
}
BENCHMARK(Trade);

void Book(benchmark::State& state) {
  AlertWatch watch;
  watch.set_rules(mixed_rules());
  watch.restart("ABAT");
  const auto book = book_of_depth(50);
  std::int64_t now = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(watch.on_book(book, ++now));
}
BENCHMARK(Book);

void NoRules(benchmark::State& state) {
  AlertWatch watch;
  watch.restart("ABAT");
  TradeUpdatePayload trade{.time = "10:00:00", .price = 10.0, .size = 100, .exchange = "NSDQ"};
  std::int64_t now = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(watch.on_trade(trade, ++now));
}
BENCHMARK(NoRules);

}  // namespace
}  // namespace depthpane::app

BENCHMARK_MAIN();
