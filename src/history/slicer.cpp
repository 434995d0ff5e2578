#include "history/slicer.hpp"

#include <algorithm>
#include <utility>

namespace depthpane::history {

Slicer::Slicer(std::int64_t from_ms, std::int64_t to_ms, std::size_t count)
    : from_ms_(from_ms), width_(static_cast<WideTime>(to_ms) - from_ms + 1), count_(count) {}

void Slicer::add(const HistoryColumn& column) {
  const std::size_t slice = slice_of(column.time_ms);
  if (!current_ || slice != current_slice_) {
    finish_current();
    fill_standing_until(slice);
    begin(slice, column);
  }
  current_->add(column);
  standing_ = column;
}

std::vector<HistoryColumn> Slicer::take() && {
  finish_current();
  fill_standing_until(count_);
  return std::move(result_);
}

std::size_t Slicer::slice_of(std::int64_t time_ms) const {
  const WideTime offset = std::max<WideTime>(static_cast<WideTime>(time_ms) - from_ms_, 0);
  const WideTime slice = offset * static_cast<WideTime>(count_) / width_;
  return static_cast<std::size_t>(std::min<WideTime>(slice, static_cast<WideTime>(count_ - 1)));
}

std::int64_t Slicer::start_of(std::size_t slice) const {
  return static_cast<std::int64_t>(from_ms_ + width_ * static_cast<WideTime>(slice) /
                                                  static_cast<WideTime>(count_));
}

// The slice starts from the book that stood at its start: the column before,
// unless its first column falls on the start itself.
void Slicer::begin(std::size_t slice, const HistoryColumn& first) {
  current_slice_ = slice;
  const std::int64_t start = start_of(slice);
  const bool standing_counts = standing_ && first.time_ms > start;
  current_.emplace(start, standing_counts ? *standing_ : first);
}

void Slicer::finish_current() {
  if (current_) {
    result_.push_back(std::move(*current_).take());
    current_.reset();
    next_slice_ = current_slice_ + 1;
  }
}

// Slices without a column of their own, before `slice`, show the book that
// stood then (when there was one).
void Slicer::fill_standing_until(std::size_t slice) {
  if (!standing_)
    return;
  for (std::size_t empty = next_slice_; empty < slice; ++empty)
    result_.push_back(std::move(SliceMerge(start_of(empty), *standing_)).take());
  next_slice_ = std::max(next_slice_, slice);
}

}  // namespace depthpane::history
