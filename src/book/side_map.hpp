#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "book/book_types.hpp"

namespace depthpane::book {

// The rows of one side keyed by position. Rows sit side by side in one array
// and a small hash index maps a position to its slot: a publication walks
// every row of both sides (aggregation and best prices), and a contiguous
// walk is several times faster than one through a hash table's sparse slots
// (bench/book). A removed row's slot is filled by the last row, so the
// storage order is no particular order.
class SideMap {
 public:
  using value_type = std::pair<std::int32_t, BookRow>;
  using const_iterator = std::vector<value_type>::const_iterator;

  // The row at `position`, created empty when there is none; `second` of
  // the result tells whether it was created. Inline with erase: they run
  // once per depth event.
  std::pair<value_type*, bool> try_emplace(std::int32_t position) {
    const auto [it, created] =
        slot_of_position_.try_emplace(position, static_cast<std::uint32_t>(rows_.size()));
    if (created) {
      rows_.emplace_back(position, BookRow{});
    }
    return {&rows_[it->second], created};
  }

  // Removes the row at `position`; returns how many rows were removed (0 or 1).
  std::size_t erase(std::int32_t position) {
    const auto it = slot_of_position_.find(position);
    if (it == slot_of_position_.end()) {
      return 0;
    }
    const std::uint32_t slot = it->second;
    slot_of_position_.erase(it);
    if (slot + 1 != rows_.size()) {
      rows_[slot] = std::move(rows_.back());
      slot_of_position_.find(rows_[slot].first)->second = slot;
    }
    rows_.pop_back();
    return 1;
  }

  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // The slots in the price order of the last PriceOrder made over these rows
  // (every slot of the rows then, unpriced ones last). Rows move little
  // between two publications, so rows visited in this order come nearly
  // sorted, and sort several times faster. Only a hint: any order gives the
  // same sort.
  std::vector<std::uint32_t>& order_hint() const { return order_hint_; }

 private:
  std::vector<value_type> rows_;
  boost::unordered_flat_map<std::int32_t, std::uint32_t> slot_of_position_;
  mutable std::vector<std::uint32_t> order_hint_;
};

}  // namespace depthpane::book
