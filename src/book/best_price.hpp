#pragma once

#include <cmath>
#include <optional>

#include "book/book_types.hpp"

namespace depthpane::book {

// The price that a side's ladder would list first: the highest for
// descending (bids), the lowest for ascending (asks). Looks at every row.
// Rows whose price is not a number are left out, as in aggregation; a side
// holding only such rows has no best price.
template <class Rows>
std::optional<double> best_price(const Rows& rows, LevelOrder order) {
  std::optional<double> best;
  for (const auto& entry : rows) {
    const double price = entry.second.price;
    if (std::isnan(price)) {
      continue;
    }
    if (!best || (order == LevelOrder::descending ? price > *best : price < *best)) {
      best = price;
    }
  }
  return best;
}

}  // namespace depthpane::book
