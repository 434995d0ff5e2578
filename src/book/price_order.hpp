#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "book/book_types.hpp"
#include "book/saturating_add.hpp"
#include "book/side_map.hpp"

namespace depthpane::book {

// One side's rows sorted once by price key, for a publication that needs both
// the ladder's levels and every level of the book (the history's column):
// one sort serves both, a third of the time of the ladder's own aggregation
// beside a sort for the history (BM_PublicationWithColumn in bench/book). Rows of one key keep
// their storage order, so the levels come out exactly as `aggregate_levels` gives them. Rows whose
// price is not a number are left out, as there. Refers to `rows`, which must outlive it unchanged.
// It starts from the order the last one left with the rows (SideMap::price_ranks) and leaves its
// own there: make one only where the rows could be written, as under the book's lock.
class PriceOrder {
 public:
  explicit PriceOrder(const SideMap& rows);

  // The first `depth` levels in `order`, equal to aggregate_levels(rows, depth, order).
  std::vector<AggregatedLevel> levels(std::size_t depth, LevelOrder order) const;

  // Rows with a price, an upper bound of the number of levels.
  std::size_t row_count() const { return sorted_.size(); }

  // Calls `visit(key, total_size)` for every level, lowest price first.
  template <class Visit>
  void for_each_level(Visit visit) const {
    for (std::size_t i = 0; i < sorted_.size();) {
      const std::int64_t key = sorted_[i].key;
      std::int64_t total = 0;
      for (; i < sorted_.size() && sorted_[i].key == key; ++i)
        total = saturating_add(total, row(i).size);
      visit(key, total);
    }
  }

 private:
  struct KeyedSlot {
    std::int64_t key;
    std::uint32_t slot;  // the row's place in storage order
  };

  const BookRow& row(std::size_t sorted_index) const {
    return rows_.begin()[sorted_[sorted_index].slot].second;
  }
  AggregatedLevel level_of(std::size_t first, std::size_t end) const;
  // Sorts sorted_, whose first `nearly_sorted` rows came in the last sort's order.
  void sort(std::size_t nearly_sorted);

  const SideMap& rows_;
  std::vector<KeyedSlot> sorted_;
};

}  // namespace depthpane::book
