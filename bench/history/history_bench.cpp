// history_bench: the book's history over hours of the relay simulator's
// market, built as the depth publisher builds it (every message applied to a
// book; at each 100 ms tick with a change, one column of the whole book and
// the trades since the tick before), on a simulated clock.
// It prints the memory the history holds and the columns it kept, the cost of
// one column, and the time to answer queries over the whole span (median,
// 95th percentile, maximum of --queries runs).
//
//   history_bench [--hours H] [--rate MESSAGES_PER_SECOND] [--seed S] [--queries Q]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "book/order_book.hpp"
#include "book/price_key.hpp"
#include "history/book_levels.hpp"
#include "history/history_store.hpp"
#include "relay/market.hpp"

namespace {

using namespace depthpane;
using Clock = std::chrono::steady_clock;

// Fills a history store from a simulated market and times both the filling and the reading. main()
// applies the opening snapshot to the book, then on each tick draws the messages due, applies
// depth changes, gathers trades and volume figures, and appends a column if there was a depth
// change or a trade. The queries run after the last append, and percentiles() sums up their times.
struct Options {
  double hours = 4.0;
  double rate = 1000.0;
  std::uint64_t seed = 7;
  int queries = 20;
};

// Reads the arguments as pairs of name and value, so a last name with no value is passed over. An
// unknown name ends the program with status 2.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--hours")
      options.hours = std::atof(value);
    else if (name == "--rate")
      options.rate = std::atof(value);
    else if (name == "--seed")
      options.seed = std::strtoull(value, nullptr, 10);
    else if (name == "--queries")
      options.queries = std::atoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return options;
}

feed::DepthEvent depth_event(const relay::DepthChange& change) {
  feed::DepthEvent event;
  event.exchange = std::string(relay::exchange_name(change.exchange));
  event.price = relay::to_price(change.price);
  event.size = change.size;
  event.position = change.position;
  event.side = change.bid ? feed::Side::Bid : feed::Side::Ask;
  // Any operation that is neither remove nor update becomes an Insert.
  event.operation = change.operation == relay::DepthOp::remove   ? feed::DepthOperation::Delete
                    : change.operation == relay::DepthOp::update ? feed::DepthOperation::Update
                                                                 : feed::DepthOperation::Insert;
  return event;
}

struct Percentiles {
  double median, p95, max;
};

// Sorts its own copy, so the caller's order stays. The index is q times the count, cut to a whole
// number and capped at the last element: of 20 values the median is index 10 and p95 index 19,
// which is also the maximum. It needs at least one value.
Percentiles percentiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  return {at(0.5), at(0.95), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  relay::SyntheticMarket market(options.seed, "ABAT");
  book::OrderBook book("ABAT");
  for (const auto& row : market.snapshot())
    book.apply_event(depth_event(row));
  history::HistoryStore store;

  const std::int64_t ticks = static_cast<std::int64_t>(options.hours * 3600.0 * 10.0);
  const double messages_per_tick = options.rate / 10.0;
  double owed = 0.0;
  std::int64_t last_trade_key = 0;
  std::vector<relay::MarketEvent> events;
  std::vector<history::TradeMark> trades;
  double volume = 0.0, vwap = 0.0;
  std::uint64_t messages = 0;
  Clock::duration column_time{};
  const std::int64_t start_ms = 1'700'000'000'000;

  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    const std::int64_t now_ms = start_ms + tick * 100;
    // What is left over carries to the next tick: at 25 messages a second each tick adds 2.5, so
    // with one event a call the first tick takes two and the second three. A call that yields more
    // events than are owed takes this below zero, and later ticks make up for it.
    owed += messages_per_tick;
    bool changed = false;
    while (owed >= 1.0) {
      events.clear();
      market.next(events);
      for (const auto& event : events) {
        owed -= 1.0;
        ++messages;
        if (const auto* change = std::get_if<relay::DepthChange>(&event)) {
          book.apply_event(depth_event(*change));
          changed = true;
        } else if (const auto* print = std::get_if<relay::TradePrint>(&event)) {
          const auto key = book::price_key(relay::to_price(print->price));
          // A key of 0 means no trade has come yet, so the first print is flat instead of being
          // compared with that 0. Later prints are compared with the one before, even from an
          // earlier tick.
          const auto trade_class = trades.empty() && last_trade_key == 0 ? history::TradeClass::flat
                                   : key > last_trade_key                ? history::TradeClass::up
                                   : key < last_trade_key                ? history::TradeClass::down
                                                          : history::TradeClass::flat;
          trades.push_back({now_ms, key, print->size, trade_class});
          last_trade_key = key;
        } else if (const auto* update = std::get_if<relay::VolumeUpdate>(&event)) {
          // A volume update does not set changed, so a tick with nothing else adds no column and
          // the figures wait for the next one.
          volume = update->total_volume;
          vwap = update->vwap;
        }
      }
    }
    if (!changed && trades.empty())
      continue;
    // Timing starts once the book is up to date, so the cost of applying messages stays out of the
    // column's figure.
    const auto before = Clock::now();
    history::HistoryColumn column;
    column.time_ms = now_ms;
    column.bids = history::book_levels(book::PriceOrder(book.bids()));
    column.asks = history::book_levels(book::PriceOrder(book.asks()));
    if (const auto bid = book.best_bid())
      column.best_bid_key = book::price_key(*bid);
    if (const auto ask = book.best_ask())
      column.best_ask_key = book::price_key(*ask);
    column.trades = std::move(trades);
    // A moved-from vector is valid but its contents are unspecified; clear() makes it empty, which
    // the test for a tick without trades relies on.
    trades.clear();
    column.total_volume = volume;
    column.vwap = vwap;
    store.append(std::move(column));
    column_time += Clock::now() - before;
  }

  const auto span = store.span();
  const double kept_hours = span ? static_cast<double>(span->last_ms - span->first_ms) / 3.6e6 : 0;
  std::printf("market: %.1f h at %.0f messages/s (%llu messages), seed %llu\n", options.hours,
              options.rate, static_cast<unsigned long long>(messages),
              static_cast<unsigned long long>(options.seed));
  std::printf(
      "history: %zu columns over %.2f h kept in %.1f MiB (%.1f bytes a column)\n",
      store.column_count(), kept_hours, static_cast<double>(store.memory_bytes()) / 1048576.0,
      static_cast<double>(store.memory_bytes()) / static_cast<double>(store.column_count()));
  std::printf("one column (whole-book levels, encode, keep): %.2f us\n",
              std::chrono::duration<double, std::micro>(column_time).count() /
                  static_cast<double>(store.column_count()));

  struct Query {
    const char* name;
    double hours;
    std::size_t columns;
  };
  for (const Query query : {Query{"whole span", kept_hours, 800}, Query{"last hour", 1.0, 1600},
                            Query{"last minute", 1.0 / 60.0, 800}}) {
    if (!span)
      break;
    const std::int64_t to = span->last_ms;
    // Each window ends at the newest column: the last minute reaches back 60000 ms.
    const std::int64_t from = to - static_cast<std::int64_t>(query.hours * 3.6e6);
    std::vector<double> ms;
    std::size_t returned = 0;
    for (int run = 0; run < options.queries; ++run) {
      const auto before = Clock::now();
      // A result returned by value is destroyed within this statement, so freeing it is timed too.
      returned = store.query(from, to, query.columns).size();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const auto p = percentiles(ms);
    std::printf(
        "query %-11s at %4zu columns (%zu returned): median %.2f ms, p95 %.2f ms, max %.2f ms\n",
        query.name, query.columns, returned, p.median, p.p95, p.max);
  }
  return 0;
}
