#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "history/history_column.hpp"
#include "history/slice_merge.hpp"

namespace depthpane::history {

// Slice arithmetic over any two 64-bit times, without overflow.
__extension__ typedef __int128 WideTime;

// Cuts [from, to] into `count` equal slices of time and makes each one
// column from the columns given in time order (each may itself stand for
// several: a slice only takes the largest size of each price, which merging
// keeps). A slice without a column of its own shows the book standing then.
class Slicer {
 public:
  Slicer(std::int64_t from_ms, std::int64_t to_ms, std::size_t count);

  // The book as it stood before the first column given.
  void set_standing(const HistoryColumn& column) { standing_ = column; }
  void add(const HistoryColumn& column);
  std::vector<HistoryColumn> take() &&;

 private:
  std::size_t slice_of(std::int64_t time_ms) const;
  std::int64_t start_of(std::size_t slice) const;
  void begin(std::size_t slice, const HistoryColumn& first);
  void finish_current();
  void fill_standing_until(std::size_t slice);

  std::int64_t from_ms_;
  WideTime width_;
  std::size_t count_;
  std::optional<HistoryColumn> standing_;
  std::optional<SliceMerge> current_;
  std::size_t current_slice_ = 0;
  std::size_t next_slice_ = 0;
  std::vector<HistoryColumn> result_;
};

}  // namespace depthpane::history
