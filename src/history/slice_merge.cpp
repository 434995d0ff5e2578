/*
 * Folds several columns into one. Level sizes take the largest value seen at each price, trades
 * are summed, and the best prices, volume, VWAP and band are those of the last column added.
 */
#include "history/slice_merge.hpp"

#include "book/saturating_add.hpp"

#include <algorithm>
#include <utility>

namespace depthpane::history {

std::vector<LevelSize> max_by_price(const std::vector<LevelSize>& a,
                                    const std::vector<LevelSize>& b) {
  std::vector<LevelSize> result;
  result.reserve(std::max(a.size(), b.size()));
  auto left = a.begin();
  auto right = b.begin();
  while (left != a.end() || right != b.end()) {
    if (right == b.end() || (left != a.end() && left->price_key < right->price_key)) {
      result.push_back(*left++);
    } else if (left == a.end() || right->price_key < left->price_key) {
      result.push_back(*right++);
    } else {
      // Equal prices advance both sides, so each price comes out once: 100:5, 101:7 merged with
      // 101:9 gives 100:5, 101:9.
      result.push_back({left->price_key, std::max(left->size, right->size)});
      ++left;
      ++right;
    }
  }
  return result;
}

SliceMerge::SliceMerge(std::int64_t time_ms, const HistoryColumn& standing) : merged_(standing) {
  merged_.time_ms = time_ms;
  // Trades come in only through add(): those of `standing` belong to an earlier slice, or arrive
  // when the same column is added.
  merged_.trades.clear();
}

void SliceMerge::add(const HistoryColumn& column) {
  merged_.bids = max_by_price(merged_.bids, column.bids);
  merged_.asks = max_by_price(merged_.asks, column.asks);
  merged_.best_bid_key = column.best_bid_key;
  merged_.best_ask_key = column.best_ask_key;
  merged_.total_volume = column.total_volume;
  merged_.vwap = column.vwap;
  merged_.luld = column.luld;
  // A price and class pair keeps the time of its first trade; later ones only add their size.
  for (const auto& trade : column.trades) {
    auto same = std::find_if(merged_.trades.begin(), merged_.trades.end(), [&](const TradeMark& t) {
      return t.price_key == trade.price_key && t.trade_class == trade.trade_class;
    });
    if (same == merged_.trades.end())
      merged_.trades.push_back(trade);
    else
      same->size = book::saturating_add(same->size, trade.size);
  }
}

HistoryColumn SliceMerge::take() && {
  return std::move(merged_);
}

}  // namespace depthpane::history
