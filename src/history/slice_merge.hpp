#pragma once

#include <cstdint>
#include <vector>

#include "history/history_column.hpp"

namespace depthpane::history {

// One slice of time made into one column: it starts from the book that stood
// when the slice began and takes in each column of the slice.
class SliceMerge {
 public:
  SliceMerge(std::int64_t time_ms, const HistoryColumn& standing);

  void add(const HistoryColumn& column);
  HistoryColumn take() &&;

 private:
  HistoryColumn merged_;
};

// Per price, the larger size of the two; both sorted by price.
std::vector<LevelSize> max_by_price(const std::vector<LevelSize>& a,
                                    const std::vector<LevelSize>& b);

}  // namespace depthpane::history
