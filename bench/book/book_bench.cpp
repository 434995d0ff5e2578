// Speed of the order book: applying depth events, and one publication
// (both sides aggregated to depth 50, best prices, statistics update). Each
// runs on three row stores, std::unordered_map, boost::unordered_flat_map and
// the product's SideMap (rows side by side plus a position index), and
// through OrderBook itself; and a publication that keeps a history column
// too, its sorts done separately or once.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "book/best_price.hpp"
#include "book/book_stats.hpp"
#include "book/level_aggregation.hpp"
#include "book/order_book.hpp"
#include "book/price_order.hpp"
#include "book/row_update.hpp"

namespace depthpane::book {
namespace {

using feed::DepthEvent;
using feed::DepthOperation;
using feed::Side;

constexpr std::int32_t rows_per_side = 2000;
constexpr std::int32_t spare_positions = 400;
constexpr int price_ticks = 400;  // distinct prices per side, about 5 rows each
constexpr std::size_t events_per_pass = 1 << 16;
constexpr std::size_t display_depth = 50;

const std::vector<std::string> short_exchanges{"NSDQ", "ARCA", "BATS", "EDGX",
                                               "IEX",  "NYSE", "MEMX", "DRCTEDGE"};
// Longer than the small-string buffer (15 characters in libstdc++).
const std::vector<std::string> long_exchanges{
    "NASDAQ-ISLAND-ECN",  "NYSE-ARCA-EXCHANGE",  "CBOE-BZX-EXCHANGE",   "CBOE-EDGX-EXCHANGE",
    "INVESTORS-EXCHANGE", "NEW-YORK-STOCK-EXCH", "MEMBERS-EXCHANGE-US", "DIRECT-EDGE-ROUTER"};

struct Workload {
  std::vector<DepthEvent> initial;  // fills both sides
  std::vector<DepthEvent> events;   // the mix replayed on top
};

// A steady book: 60% updates of stored rows (new size, sometimes a new price),
// 20% inserts at free positions, 20% deletes of stored rows, the row count of
// each side held near 2000. Rows spread over 8 exchanges and 400 prices.
Workload make_workload(const std::vector<std::string>& exchanges) {
  std::mt19937_64 random(7);
  Workload w;
  struct SideState {
    std::vector<std::int32_t> stored;
    std::vector<std::int32_t> free;
  };
  SideState sides[2];
  const auto price_of = [&](Side side) {
    const auto tick = static_cast<double>(random() % price_ticks);
    return side == Side::Bid ? 100.00 - 0.01 * tick : 100.01 + 0.01 * tick;
  };
  const auto size_of = [&] { return static_cast<std::int64_t>(1 + random() % 50) * 100; };
  const auto exchange_of = [&] { return exchanges[random() % exchanges.size()]; };

  for (const Side side : {Side::Bid, Side::Ask}) {
    SideState& s = sides[static_cast<int>(side)];
    for (std::int32_t p = 0; p < rows_per_side + spare_positions; ++p) {
      if (p < rows_per_side) {
        s.stored.push_back(p);
        w.initial.push_back(
            {exchange_of(), price_of(side), size_of(), p, side, DepthOperation::Insert});
      } else {
        s.free.push_back(p);
      }
    }
  }
  const auto take = [&](std::vector<std::int32_t>& from) {
    const auto index = random() % from.size();
    const auto position = from[index];
    from[index] = from.back();
    from.pop_back();
    return position;
  };
  while (w.events.size() < events_per_pass) {
    const Side side = random() % 2 == 0 ? Side::Bid : Side::Ask;
    SideState& s = sides[static_cast<int>(side)];
    auto roll = random() % 10;
    if (roll >= 6 && roll < 8 && s.stored.size() > rows_per_side + 50) {
      roll = 9;
    } else if (roll >= 8 && s.stored.size() < rows_per_side - 50) {
      roll = 7;
    }
    if (roll < 6) {
      const auto position = s.stored[random() % s.stored.size()];
      w.events.push_back(
          {exchange_of(), price_of(side), size_of(), position, side, DepthOperation::Update});
    } else if (roll < 8) {
      const auto position = take(s.free);
      s.stored.push_back(position);
      w.events.push_back(
          {exchange_of(), price_of(side), size_of(), position, side, DepthOperation::Insert});
    } else {
      const auto position = take(s.stored);
      s.free.push_back(position);
      w.events.push_back({"", 0.0, 0, position, side, DepthOperation::Delete});
    }
  }
  return w;
}

const Workload& short_names() {
  static const Workload w = make_workload(short_exchanges);
  return w;
}

const Workload& long_names() {
  static const Workload w = make_workload(long_exchanges);
  return w;
}

// OrderBook's operations on a chosen map type: the same row update and the
// same counting as the product.
template <class Map>
class SidesOn {
 public:
  void apply_event(const DepthEvent& event) {
    apply_to_rows(event.side == Side::Bid ? bids_ : asks_, event);
    ++update_count_;
  }
  const Map& bids() const { return bids_; }
  const Map& asks() const { return asks_; }

 private:
  Map bids_;
  Map asks_;
  std::uint64_t update_count_ = 0;
};

using FlatSides = SidesOn<boost::unordered_flat_map<std::int32_t, BookRow>>;
using StdSides = SidesOn<std::unordered_map<std::int32_t, BookRow>>;
using DenseSides = SidesOn<SideMap>;

template <class Book>
void apply_all(Book& book, const std::vector<DepthEvent>& events) {
  for (const DepthEvent& e : events) {
    book.apply_event(e);
  }
}

template <class Book>
Book filled(const Workload& w) {
  Book book;
  apply_all(book, w.initial);
  return book;
}

template <class Book>
void BM_ApplyEvent(benchmark::State& state, const Workload& (*workload)()) {
  const Workload& w = workload();
  const Book start = filled<Book>(w);
  Book book;
  for (auto _ : state) {
    // Copying in the start state (and freeing the last pass) is not timed.
    state.PauseTiming();
    book = start;
    state.ResumeTiming();
    apply_all(book, w.events);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.events.size()));
  state.counters["rows_after"] = static_cast<double>(book.bids().size() + book.asks().size());
}

// The book after the whole event mix: a realistic storage order.
template <class Book>
Book settled(const Workload& w) {
  Book book = filled<Book>(w);
  apply_all(book, w.events);
  return book;
}

template <class Map>
void publish_once(const Map& bids, const Map& asks, BookStats& stats) {
  auto bid_levels = aggregate_rows(bids, display_depth, LevelOrder::descending);
  auto ask_levels = aggregate_rows(asks, display_depth, LevelOrder::ascending);
  const auto best_bid = best_price(bids, LevelOrder::descending);
  const auto best_ask = best_price(asks, LevelOrder::ascending);
  std::optional<double> spread;
  if (best_bid && best_ask) {
    spread = *best_ask - *best_bid;
  }
  const auto out = stats.update(bid_levels, ask_levels, best_bid);
  benchmark::DoNotOptimize(bid_levels.data());
  benchmark::DoNotOptimize(ask_levels.data());
  benchmark::DoNotOptimize(spread);
  benchmark::DoNotOptimize(out);
}

template <class Book>
void BM_Publication(benchmark::State& state) {
  const Book book = settled<Book>(short_names());
  BookStats stats;
  for (auto _ : state) {
    publish_once(book.bids(), book.asks(), stats);
  }
}

// The path the depth publisher takes, through OrderBook's own functions.
void BM_PublicationOrderBook(benchmark::State& state) {
  const OrderBook book = settled<OrderBook>(short_names());
  BookStats stats;
  for (auto _ : state) {
    auto bids = book.aggregate_levels(Side::Bid, display_depth);
    auto asks = book.aggregate_levels(Side::Ask, display_depth);
    const auto best_bid = book.best_bid();
    const auto best_ask = book.best_ask();
    const auto spread = book.spread();
    const auto out = stats.update(bids, asks, best_bid);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
    benchmark::DoNotOptimize(best_ask);
    benchmark::DoNotOptimize(spread);
    benchmark::DoNotOptimize(out);
  }
}

// Every level's total, lowest price first, as the history keeps a column.
std::int64_t sum_every_level(const PriceOrder& side) {
  std::int64_t levels = 0;
  side.for_each_level([&levels](std::int64_t, std::int64_t total) { levels += total != 0; });
  return levels;
}

// A publication that also keeps a history column: the ladder's levels and
// every level of the book, from the ladder's own aggregation and a sort of
// each side for the history, or from one sort of each side for both.
void BM_PublicationWithColumn_separately(benchmark::State& state) {
  const OrderBook book = settled<OrderBook>(short_names());
  for (auto _ : state) {
    auto bids = book.aggregate_levels(Side::Bid, display_depth);
    auto asks = book.aggregate_levels(Side::Ask, display_depth);
    auto levels =
        sum_every_level(PriceOrder(book.bids())) + sum_every_level(PriceOrder(book.asks()));
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
    benchmark::DoNotOptimize(levels);
  }
}

void BM_PublicationWithColumn_one_sort(benchmark::State& state) {
  const OrderBook book = settled<OrderBook>(short_names());
  for (auto _ : state) {
    const PriceOrder bid_order(book.bids());
    const PriceOrder ask_order(book.asks());
    auto bids = bid_order.levels(display_depth, LevelOrder::descending);
    auto asks = ask_order.levels(display_depth, LevelOrder::ascending);
    auto levels = sum_every_level(bid_order) + sum_every_level(ask_order);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
    benchmark::DoNotOptimize(levels);
  }
}

// The machine is shared: with repetitions, the fastest run is the one least
// disturbed by other processes. Read the time columns of the "min" rows; their
// counters are minima too, so a rate there is the slowest run's.
double fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}

void register_benchmarks() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("BM_ApplyEvent/flat_map", BM_ApplyEvent<FlatSides>, short_names)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_ApplyEvent/std_unordered_map", BM_ApplyEvent<StdSides>, short_names)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_ApplyEvent/dense_side_map", BM_ApplyEvent<DenseSides>, short_names)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_ApplyEvent/order_book", BM_ApplyEvent<OrderBook>, short_names)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_ApplyEvent/order_book_long_exchange_names", BM_ApplyEvent<OrderBook>,
                    long_names)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_Publication/flat_map", BM_Publication<FlatSides>)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_Publication/std_unordered_map", BM_Publication<StdSides>)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_Publication/dense_side_map", BM_Publication<DenseSides>)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_Publication/order_book", BM_PublicationOrderBook)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_PublicationWithColumn/separately", BM_PublicationWithColumn_separately)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", fastest);
  RegisterBenchmark("BM_PublicationWithColumn/one_sort", BM_PublicationWithColumn_one_sort)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", fastest);
}

}  // namespace

}  // namespace depthpane::book

int main(int argc, char** argv) {
  depthpane::book::register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
