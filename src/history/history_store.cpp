/*
 * Keeps appended columns as encoded differences in segments of 256, at five resolutions side by
 * side, and answers range queries from one of them. An append writes the finest stream at once and
 * feeds the coarser merges, which are written as they fill; then old segments go if memory runs
 * over. A query picks a resolution, decodes from a segment's start and returns the entries whole
 * or passes them through the slicer.
 */
#include "history/history_store.hpp"

#include <algorithm>
#include <utility>

#include "history/slicer.hpp"

namespace depthpane::history {
namespace {

// Four to the power of the resolution: resolution 3 gives 1 << 6 = 64 columns.
constexpr std::size_t columns_per_entry(std::size_t resolution) {
  return std::size_t{1} << (2 * resolution);
}

static_assert(columns_per_entry(HistoryStore::kResolutions - 1) == HistoryStore::kColumnsPerSegment,
              "the coarsest entry is a whole segment, so entries never straddle two");

}  // namespace

// Counts capacity rather than size, to match what write_entry adds to memory_bytes_.
std::size_t HistoryStore::Segment::bytes() const {
  std::size_t total = 0;
  for (const auto& stream : streams)
    total += stream.bytes.capacity();
  return total;
}

HistoryStore::HistoryStore(HistoryLimits limits) : limits_(limits) {}

void HistoryStore::append(HistoryColumn column) {
  // Clamping keeps segment start times in order, which the binary search in for_each_entry_from
  // relies on.
  if (!segments_.empty())
    column.time_ms = std::max(column.time_ms, segments_.back().last_ms);
  if (segments_.empty() || segments_.back().columns == kColumnsPerSegment)
    start_segment();
  Segment& segment = segments_.back();
  if (segment.columns == 0)
    segment.first_ms = column.time_ms;
  segment.last_ms = column.time_ms;
  ++segment.columns;
  ++column_count_;
  ++appended_;

  write_entry(0, column);
  for (std::size_t resolution = 1; resolution < kResolutions; ++resolution) {
    OpenEntry& open = open_[resolution];
    if (!open.merge)
      open.merge.emplace(column.time_ms, column);
    open.merge->add(column);
    // 256 is a multiple of 4, 16 and 64, so a segment's last column closes every open entry and
    // none carries into the next segment.
    if (++open.columns == columns_per_entry(resolution)) {
      write_entry(resolution, std::move(*open.merge).take());
      open = OpenEntry{};
    }
  }
  drop_oldest_beyond_bound();
}

void HistoryStore::write_entry(std::size_t resolution, const HistoryColumn& entry) {
  Stream& stream = segments_.back().streams[resolution];
  const std::size_t before = stream.bytes.capacity();
  ByteWriter out(stream.bytes);
  encode_column(entry, writers_[resolution], out);
  ++stream.entries;
  memory_bytes_ += stream.bytes.capacity() - before;
}

void HistoryStore::start_segment() {
  if (!segments_.empty()) {
    // A full segment grows no more: give back what its buffers reserved.
    for (auto& stream : segments_.back().streams) {
      // shrink_to_fit is only a request, so the saving is measured, not assumed.
      const std::size_t before = stream.bytes.capacity();
      stream.bytes.shrink_to_fit();
      memory_bytes_ -= before - stream.bytes.capacity();
    }
  }
  segments_.emplace_back();
  // Each segment is read from its own start: its first entries are written whole.
  writers_ = {};
}

void HistoryStore::drop_oldest_beyond_bound() {
  // The newest segment stays even when it alone exceeds the bound, since appends still write to
  // it.
  while (memory_bytes_ > limits_.max_bytes && segments_.size() > 1) {
    memory_bytes_ -= segments_.front().bytes();
    column_count_ -= segments_.front().columns;
    segments_.pop_front();
  }
}

std::optional<HistoryStore> HistoryStore::prefix(std::uint64_t appended) const {
  // The number of columns dropped so far. With 1000 appended and two segments dropped, 488 remain
  // and this is 512: prefix(768) copies one segment, prefix(512) gives an empty copy and
  // prefix(1000) gives none.
  const std::uint64_t first_kept = appended_ - column_count_;
  if (appended > appended_ || appended < first_kept || appended % kColumnsPerSegment != 0)
    return std::nullopt;
  // Whole segments only: after the last one copied every resolution's entry
  // was closed, and the next append starts a segment afresh, as it did here.
  HistoryStore copy(limits_);
  copy.appended_ = appended;
  for (const Segment& segment : segments_) {
    if (copy.column_count_ == appended - first_kept)
      break;
    copy.segments_.push_back(segment);
    copy.column_count_ += segment.columns;
    // Measured on the copy, whose buffers may differ in capacity from the originals.
    copy.memory_bytes_ += copy.segments_.back().bytes();
  }
  return copy;
}

std::optional<TimeSpan> HistoryStore::span() const {
  if (segments_.empty())
    return std::nullopt;
  return TimeSpan{segments_.front().first_ms, segments_.back().last_ms};
}

template <class Visit>
void HistoryStore::for_each_entry_from(std::size_t resolution, std::int64_t from_ms,
                                       std::int64_t to_ms, Visit&& visit) const {
  // The last segment that starts at or before `from_ms` holds the entry in
  // force then; with none, the range starts before everything kept.
  auto segment =
      std::upper_bound(segments_.begin(), segments_.end(), from_ms,
                       [](std::int64_t time, const Segment& s) { return time < s.first_ms; });
  if (segment != segments_.begin())
    --segment;
  for (; segment != segments_.end(); ++segment) {
    const Stream& stream = segment->streams[resolution];
    // Entries are differences, so decoding has to begin at the segment's first one with a fresh
    // state.
    CodecState state;
    ByteReader in(stream.bytes);
    for (std::size_t i = 0; i < stream.entries; ++i) {
      HistoryColumn entry = decode_column(in, state);
      const bool past_range = entry.time_ms > to_ms;
      visit(std::move(entry));
      if (past_range)
        return;
    }
  }
  // Takes from a copy, because take() consumes its object and the open entry must go on collecting
  // columns.
  if (const auto& open = open_[resolution]; resolution > 0 && open.merge)
    visit(SliceMerge(*open.merge).take());
}

// The finest resolution whose entries a slice still takes at least two of on
// average, judged from the columns of the segments the range touches.
std::size_t HistoryStore::resolution_for(std::int64_t from_ms, std::int64_t to_ms,
                                         std::size_t columns) const {
  // Counts whole segments, even those partly in range. With 1024 columns counted and 100 asked
  // for, resolution 1 passes (2 x 4 x 100 = 800) and resolution 2 does not (3200), so entries of 4
  // are read.
  std::size_t in_range = 0;
  for (const auto& segment : segments_)
    if (segment.last_ms >= from_ms && segment.first_ms <= to_ms)
      in_range += segment.columns;
  std::size_t resolution = 0;
  while (resolution + 1 < kResolutions &&
         2 * columns_per_entry(resolution + 1) * columns <= in_range)
    ++resolution;
  return resolution;
}

std::vector<HistoryColumn> HistoryStore::query(std::int64_t from_ms, std::int64_t to_ms,
                                               std::size_t columns) const {
  if (columns == 0 || from_ms > to_ms)
    return {};
  const std::size_t resolution = resolution_for(from_ms, to_ms, columns);
  std::optional<HistoryColumn> standing;  // the last entry before from_ms
  std::vector<HistoryColumn> whole;
  std::optional<Slicer> slicer;
  for_each_entry_from(resolution, from_ms, to_ms, [&](HistoryColumn entry) {
    if (entry.time_ms < from_ms && !slicer) {
      standing = std::move(entry);
      return;
    }
    if (entry.time_ms > to_ms)
      return;
    if (slicer) {
      slicer->add(entry);
      return;
    }
    whole.push_back(std::move(entry));
    // The standing column counts towards the limit: with 3 asked for, it and 2 in range come back
    // whole, and a third in range starts slicing. Coarse entries in range are sliced regardless.
    if (resolution > 0 || whole.size() + (standing ? 1 : 0) > columns) {
      slicer.emplace(from_ms, to_ms, columns);
      if (standing)
        slicer->set_standing(*standing);
      for (const auto& kept : whole)
        slicer->add(kept);
      whole.clear();
    }
  });
  if (slicer)
    return std::move(*slicer).take();
  if (standing)
    whole.insert(whole.begin(), std::move(*standing));
  return whole;
}

}  // namespace depthpane::history
