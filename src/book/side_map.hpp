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
  // the result tells whether it was created.
  std::pair<value_type*, bool> try_emplace(std::int32_t position);
  // Removes the row at `position`; returns how many rows were removed (0 or 1).
  std::size_t erase(std::int32_t position);

  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

 private:
  std::vector<value_type> rows_;
  boost::unordered_flat_map<std::int32_t, std::uint32_t> slot_of_position_;
};

}  // namespace depthpane::book
