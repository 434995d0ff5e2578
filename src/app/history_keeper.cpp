/*
 * Gathers trades and the LULD band between ticks and joins them with the book's picture into
 * columns, which go into a store that queries read. A trade waits in a pending list until the next
 * column takes it. A mark saves that waiting state beside a column count, and restoring it pairs
 * the state with the same number of columns from another keeper's store.
 */
#include "app/history_keeper.hpp"

#include <cmath>
#include <utility>

#include "book/price_key.hpp"

namespace depthpane::app {
namespace {

// A NaN price counts as a missing one, so no key is made from it.
std::optional<std::int64_t> key_of(const std::optional<double>& price) {
  if (!price || std::isnan(*price))
    return std::nullopt;
  return book::price_key(*price);
}

}  // namespace

std::int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HistoryKeeper::HistoryKeeper(HistoryOptions options)
    : options_(std::move(options)), now_ms_(options_.now_ms), store_(options_.limits) {}

void HistoryKeeper::restart(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(mutex_);
  now_ms_ = now_ms ? std::move(now_ms) : options_.now_ms;
  store_ = history::HistoryStore(options_.limits);
  pending_trades_.clear();
  last_trade_price_.reset();
}

void HistoryKeeper::add_trade(const feed::TradeEvent& trade) {
  if (!options_.enabled)
    return;
  std::lock_guard lock(mutex_);
  // The clock is called under the lock, so it must not call back into this keeper: the mutex is
  // not recursive.
  const std::int64_t now = now_ms_();
  // Prices 10.00, 10.01, 10.01, 10.00 class as flat, up, flat, down: the first has none before it,
  // and an equal price meets neither test.
  auto trade_class = history::TradeClass::flat;
  if (last_trade_price_ && trade.price > *last_trade_price_)
    trade_class = history::TradeClass::up;
  else if (last_trade_price_ && trade.price < *last_trade_price_)
    trade_class = history::TradeClass::down;
  // Stored before the NaN test: a NaN trade leaves no mark, and the trade after it compares false
  // both ways and so is flat.
  last_trade_price_ = trade.price;
  if (std::isnan(trade.price))
    return;
  pending_trades_.push_back({now, book::price_key(trade.price), trade.size, trade_class});
}

bool HistoryKeeper::has_pending_trades() {
  std::lock_guard lock(mutex_);
  return !pending_trades_.empty();
}

void HistoryKeeper::set_band(std::optional<history::PriceBand> band) {
  std::lock_guard lock(mutex_);
  band_ = band;
}

std::optional<history::HistoryColumn> HistoryKeeper::take_column(BookPicture picture,
                                                                 bool book_changed,
                                                                 double total_volume, double vwap) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_ms_();
  if (!book_changed && pending_trades_.empty())
    return std::nullopt;
  history::HistoryColumn column;
  column.time_ms = now;
  column.bids = std::move(picture.bids);
  column.asks = std::move(picture.asks);
  column.best_bid_key = key_of(picture.best_bid);
  column.best_ask_key = key_of(picture.best_ask);
  // Leaves the pending list empty, so a trade lands in one column only.
  column.trades = std::exchange(pending_trades_, {});
  column.total_volume = total_volume;
  column.vwap = vwap;
  column.luld = band_;
  store_.append(column);
  return column;
}

HistoryKeeper::Answer HistoryKeeper::query(std::optional<std::int64_t> from_ms,
                                           std::optional<std::int64_t> to_ms, std::size_t columns) {
  std::lock_guard lock(mutex_);
  Answer answer;
  answer.kept = store_.span();
  // An empty store answers with no span and no columns. Otherwise a missing bound becomes the kept
  // one, read under the same lock as the query.
  if (!answer.kept)
    return answer;
  answer.columns = store_.query(from_ms.value_or(answer.kept->first_ms),
                                to_ms.value_or(answer.kept->last_ms), columns);
  return answer;
}

std::int64_t HistoryKeeper::now_ms() {
  std::lock_guard lock(mutex_);
  return now_ms_();
}

std::optional<HistoryKeeper::Mark> HistoryKeeper::mark() {
  std::lock_guard lock(mutex_);
  // A count of zero passes too, so a history without columns can be marked.
  if (store_.appended() % history::HistoryStore::kColumnsPerSegment != 0)
    return std::nullopt;
  return Mark{.columns = store_.appended(),
              .pending_trades = pending_trades_,
              .last_trade_price = last_trade_price_,
              .band = band_};
}

bool HistoryKeeper::restore(const Mark& mark, HistoryKeeper& source) {
  std::optional<history::HistoryStore> store;
  {
    // The source's lock is released before this keeper's is taken, so two keepers never wait on
    // each other here.
    std::lock_guard lock(source.mutex_);
    store = source.store_.prefix(mark.columns);
  }
  if (!store)
    return false;
  std::lock_guard lock(mutex_);
  store_ = std::move(*store);
  pending_trades_ = mark.pending_trades;
  last_trade_price_ = mark.last_trade_price;
  band_ = mark.band;
  return true;
}

std::size_t HistoryKeeper::memory_bytes() {
  std::lock_guard lock(mutex_);
  return store_.memory_bytes();
}

}  // namespace depthpane::app
