#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "feed/feed_events.hpp"
#include "history/history_column.hpp"
#include "history/history_store.hpp"

namespace depthpane::app {

// The wall clock in milliseconds since the Unix epoch.
std::int64_t system_clock_ms();

struct HistoryOptions {
  // Off, no column is kept and the chart stays empty: for measuring what
  // keeping the history costs the real path.
  bool enabled = true;
  history::HistoryLimits limits;
  // What columns and trades are stamped with.
  std::function<std::int64_t()> now_ms = system_clock_ms;
};

// The book as the depth publisher saw it at a tick, taken under the book's
// lock so that the history needs no lock of the book.
struct BookPicture {
  std::vector<history::LevelSize> bids;
  std::vector<history::LevelSize> asks;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
};

// The book's history of the current connection: the trade publisher hands it
// each trade, the LULD client each band, and the depth publisher, at each tick
// at which something changed, the book; it keeps one column per such tick and
// answers queries over them. Thread-safe: one lock of its own, never held
// while another lock of the state is.
class HistoryKeeper {
 public:
  explicit HistoryKeeper(HistoryOptions options = {});

  // A new connection starts a new history, its columns and trades stamped by
  // `now_ms` (the options' clock when none is given; a replay gives the
  // recording's time).
  void restart(std::function<std::int64_t()> now_ms = {});

  // Classes the trade against the one before it (as time and sales does) and
  // keeps it for the next column.
  void add_trade(const feed::TradeEvent& trade);

  // The LULD band while it is shown; none once it is not.
  void set_band(std::optional<history::PriceBand> band);

  bool enabled() const { return options_.enabled; }

  // The time its columns are stamped with now: the wall clock's, a replay's
  // recording time.
  std::int64_t now_ms();

  // Whether trades came since the last column.
  bool has_pending_trades();

  // A column at this tick when the book changed or trades came since the
  // last one; it is kept, and returned for the page.
  std::optional<history::HistoryColumn> take_column(BookPicture picture, bool book_changed,
                                                    double total_volume, double vwap);

  struct Answer {
    std::optional<history::TimeSpan> kept;
    std::vector<history::HistoryColumn> columns;
  };
  // Columns between the two times (the first and last kept when not given),
  // merged down to `columns` when there are more.
  Answer query(std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
               std::size_t columns);

  std::size_t memory_bytes();

  // What the history holds at a moment, short of its columns, which it
  // finds again by their count: a replay comes back to it after a seek.
  struct Mark {
    std::uint64_t columns = 0;
    std::vector<history::TradeMark> pending_trades;
    std::optional<double> last_trade_price;
    std::optional<history::PriceBand> band;
  };
  // None unless the columns end a segment of the store, the only place a
  // store can be copied at.
  std::optional<Mark> mark();
  // Becomes the history `source` held at its `mark`, the columns copied from
  // `source`, which has gone on since (a replay's index, read through ahead).
  // False, with nothing changed, when `source` no longer keeps them.
  bool restore(const Mark& mark, HistoryKeeper& source);

 private:
  HistoryOptions options_;
  std::mutex mutex_;
  std::function<std::int64_t()> now_ms_;
  history::HistoryStore store_;
  std::vector<history::TradeMark> pending_trades_;
  std::optional<double> last_trade_price_;
  std::optional<history::PriceBand> band_;
};

}  // namespace depthpane::app
