#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "history/column_codec.hpp"
#include "history/history_column.hpp"
#include "history/slice_merge.hpp"

namespace depthpane::history {

struct HistoryLimits {
  // What the encoded columns may take; beyond it the oldest segment goes.
  std::size_t max_bytes = 64u << 20;
};

// The first and last column time kept.
struct TimeSpan {
  std::int64_t first_ms = 0;
  std::int64_t last_ms = 0;
  bool operator==(const TimeSpan&) const = default;
};

// The book's history since the connect: one column per publication tick at
// which something changed, kept compactly (each column as its difference from
// the one before) within a memory bound, the oldest going first.
//
// Beside the columns it keeps coarser copies, each entry the merge of 4, 16,
// 64 or 256 columns, so that a query over hours reads a few thousand entries
// instead of every column: its cost depends on the columns asked for, not on
// the span. Not thread-safe: the owner locks.
class HistoryStore {
 public:
  // Columns per segment: a segment is the unit of memory given back, and
  // every resolution starts afresh in it, so a query decodes at most one
  // segment's worth of entries it does not return.
  static constexpr std::size_t kColumnsPerSegment = 256;
  // Resolutions: entries of 1, 4, 16, 64 and 256 columns.
  static constexpr std::size_t kResolutions = 5;

  explicit HistoryStore(HistoryLimits limits = {});

  // Keeps `column`. Its time never goes back: an earlier time is taken as
  // the last column's.
  void append(HistoryColumn column);

  // The columns between `from_ms` and `to_ms` (inclusive), as at most
  // `columns` columns. When more were kept, the range is cut into `columns`
  // equal slices of time, and each slice becomes one column: every price
  // gets the largest size it had during the slice (so a wall of size never
  // disappears by zooming out), the trades are summed by price and class,
  // and the best prices, volume, VWAP and band are the slice's last. A slice
  // without a column of its own shows the book that stood during it.
  // Slices after the last column show the book that stood last. Fewer kept
  // columns come back whole, beginning with the last one before `from_ms`
  // (the book standing when the range begins).
  std::vector<HistoryColumn> query(std::int64_t from_ms, std::int64_t to_ms,
                                   std::size_t columns) const;

  std::optional<TimeSpan> span() const;

  // Columns appended since the store was made, those dropped included.
  std::uint64_t appended() const { return appended_; }
  // A copy of the store as it stood when `appended` columns had been
  // appended: possible when that was at the end of a segment that is still
  // kept (none otherwise). A copy made from a store that has since dropped
  // its oldest segments lacks them too.
  std::optional<HistoryStore> prefix(std::uint64_t appended) const;
  std::size_t column_count() const { return column_count_; }
  // Bytes held by the encoded columns, counted by what is allocated.
  std::size_t memory_bytes() const { return memory_bytes_; }

 private:
  // The entries of one resolution within a segment.
  struct Stream {
    std::vector<std::uint8_t> bytes;
    std::size_t entries = 0;
  };
  struct Segment {
    std::array<Stream, kResolutions> streams;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
    std::size_t columns = 0;
    std::size_t bytes() const;
  };
  // The entry of a resolution being merged from the newest columns.
  struct OpenEntry {
    std::optional<SliceMerge> merge;
    std::size_t columns = 0;
  };

  void start_segment();
  void write_entry(std::size_t resolution, const HistoryColumn& entry);
  void drop_oldest_beyond_bound();
  std::size_t resolution_for(std::int64_t from_ms, std::int64_t to_ms, std::size_t columns) const;
  // Calls `visit(entry)` for every entry of `resolution` from the segment
  // holding the one in force at `from_ms` to the first entry after `to_ms`
  // (included, so the caller sees where the range ends), then for the
  // entry still open at that resolution.
  template <class Visit>
  void for_each_entry_from(std::size_t resolution, std::int64_t from_ms, std::int64_t to_ms,
                           Visit&& visit) const;

  HistoryLimits limits_;
  std::deque<Segment> segments_;
  std::array<CodecState, kResolutions> writers_;
  std::array<OpenEntry, kResolutions> open_;
  std::size_t column_count_ = 0;
  std::size_t memory_bytes_ = 0;
  std::uint64_t appended_ = 0;
};

}  // namespace depthpane::history
