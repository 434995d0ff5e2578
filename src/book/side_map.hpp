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
      ranks_.of_slot.push_back(kUnranked);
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
      ranks_.of_slot[slot] = ranks_.of_slot.back();
      slot_of_position_.find(rows_[slot].first)->second = slot;
    }
    rows_.pop_back();
    ranks_.of_slot.pop_back();
    return 1;
  }

  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Each row's place in the price order of the last PriceOrder made over
  // these rows, kept with the row as rows move (kUnranked: added since, or
  // unpriced then). Rows move little between two publications, so rows put
  // in this order come nearly sorted. A memo only: any order sorts the same.
  static constexpr std::uint32_t kUnranked = UINT32_MAX;
  struct PriceRanks {
    std::vector<std::uint32_t> of_slot;       // one per row, as rows_
    std::uint32_t count = 0;                  // ranks given by the last sort
    std::vector<std::uint32_t> slot_of_rank;  // the sort's own memory, kept for the next
  };
  PriceRanks& price_ranks() const { return ranks_; }

 private:
  std::vector<value_type> rows_;
  boost::unordered_flat_map<std::int32_t, std::uint32_t> slot_of_position_;
  mutable PriceRanks ranks_;
};

}  // namespace depthpane::book
