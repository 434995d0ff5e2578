/*
 * Encodes a history column as its difference from the one before and decodes it back.
 * encode_column and decode_column both take their reference values from a CodecState, then move it
 * on with the same advance(), so the two stay in step as long as columns are decoded in the order
 * they were written, from an equal starting state. Each side of the book travels as a list of
 * changed levels, made by level_changes and put back by apply_changes. The fields carry no tags,
 * so the write order and the read order must match exactly.
 */
#include "history/column_codec.hpp"

#include <utility>

namespace depthpane::history {
namespace {

// A best price is written whenever it is present, so one bit is enough for it. The band needs two:
// kHasBand alone means it equals the state's, while neither bit means there is none.
enum Flag : std::uint8_t {
  kHasBestBid = 1 << 0,
  kHasBestAsk = 1 << 1,
  kVolumeChanged = 1 << 2,
  kVwapChanged = 1 << 3,
  kHasBand = 1 << 4,
  kBandChanged = 1 << 5,
};

// The levels of `now` that differ from `before`: a new size, or 0 for a
// level that went. Both lists are sorted by price.
std::vector<LevelSize> level_changes(const std::vector<LevelSize>& before,
                                     const std::vector<LevelSize>& now) {
  std::vector<LevelSize> changes;
  auto old_level = before.begin();
  auto new_level = now.begin();
  while (old_level != before.end() || new_level != now.end()) {
    // Testing for the end of `now` first keeps new_level from being dereferenced there. With
    // 100:5, 101:7 before and 101:9, 102:1 now, the changes are 100:0, 101:9 and 102:1.
    if (new_level == now.end() ||
        (old_level != before.end() && old_level->price_key < new_level->price_key)) {
      changes.push_back({old_level->price_key, 0});
      ++old_level;
    } else if (old_level == before.end() || new_level->price_key < old_level->price_key) {
      changes.push_back(*new_level);
      ++new_level;
    } else {
      if (old_level->size != new_level->size)
        changes.push_back(*new_level);
      ++old_level;
      ++new_level;
    }
  }
  return changes;
}

// `levels` with `changes` applied; both sorted by price.
std::vector<LevelSize> apply_changes(const std::vector<LevelSize>& levels,
                                     const std::vector<LevelSize>& changes) {
  std::vector<LevelSize> result;
  result.reserve(levels.size() + changes.size());
  auto level = levels.begin();
  auto change = changes.begin();
  while (level != levels.end() || change != changes.end()) {
    if (change == changes.end() ||
        (level != levels.end() && level->price_key < change->price_key)) {
      result.push_back(*level++);
    } else {
      // A change replaces the level at its price, and size 0 drops it; either way the old level is
      // skipped below.
      if (change->size != 0)
        result.push_back(*change);
      if (level != levels.end() && level->price_key == change->price_key)
        ++level;
      ++change;
    }
  }
  return result;
}

void write_side(const std::vector<LevelSize>& before, const std::vector<LevelSize>& now,
                ByteWriter& out) {
  const auto changes = level_changes(before, now);
  out.unsigned_value(changes.size());
  std::int64_t previous_key = 0;
  for (const auto& change : changes) {
    // Each key is written as the step from the previous change, the first from 0, so neighbouring
    // prices take few bytes: after key 1000000, key 1000100 is just the step 100.
    out.signed_value(wrapping_difference(change.price_key, previous_key));
    out.signed_value(change.size);
    previous_key = change.price_key;
  }
}

std::vector<LevelSize> read_side(const std::vector<LevelSize>& before, ByteReader& in) {
  std::vector<LevelSize> changes(in.unsigned_value());
  std::int64_t previous_key = 0;
  for (auto& change : changes) {
    change.price_key = wrapping_sum(previous_key, in.signed_value());
    change.size = in.signed_value();
    previous_key = change.price_key;
  }
  return apply_changes(before, changes);
}

void write_optional_key(const std::optional<std::int64_t>& key,
                        const std::optional<std::int64_t>& before, ByteWriter& out) {
  // Nothing is written for an absent key, so the reader depends on the flag to know whether to
  // read one.
  if (key)
    out.signed_value(wrapping_difference(*key, before.value_or(0)));
}

// The state a column leaves for the next. A best price or a band that a
// column lacks stays as the reference for the next one that has it.
void advance(CodecState& state, const HistoryColumn& column) {
  state.time_ms = column.time_ms;
  state.bids = column.bids;
  state.asks = column.asks;
  if (column.best_bid_key)
    state.best_bid_key = column.best_bid_key;
  if (column.best_ask_key)
    state.best_ask_key = column.best_ask_key;
  state.total_volume = column.total_volume;
  state.vwap = column.vwap;
  if (column.luld)
    state.luld = column.luld;
}

}  // namespace

void encode_column(const HistoryColumn& column, CodecState& state, ByteWriter& out) {
  std::uint8_t flags = 0;
  if (column.best_bid_key)
    flags |= kHasBestBid;
  if (column.best_ask_key)
    flags |= kHasBestAsk;
  if (column.total_volume != state.total_volume)
    flags |= kVolumeChanged;
  // NaN compares unequal even to itself, so a NaN figure is written in full each time rather than
  // being taken for unchanged.
  if (column.vwap != state.vwap)
    flags |= kVwapChanged;
  if (column.luld)
    flags |= kHasBand;
  if (column.luld && column.luld != state.luld)
    flags |= kBandChanged;

  out.signed_value(wrapping_difference(column.time_ms, state.time_ms));
  out.byte(flags);
  write_optional_key(column.best_bid_key, state.best_bid_key, out);
  write_optional_key(column.best_ask_key, state.best_ask_key, out);
  if (flags & kVolumeChanged)
    out.float64(column.total_volume);
  if (flags & kVwapChanged)
    out.float64(column.vwap);
  if (flags & kBandChanged) {
    out.float64(column.luld->limit_up);
    out.float64(column.luld->limit_down);
  }
  write_side(state.bids, column.bids, out);
  write_side(state.asks, column.asks, out);
  out.unsigned_value(column.trades.size());
  for (const auto& trade : column.trades) {
    // Trade times count from the column's own time, while price steps run on from the last trade,
    // across columns too, since last_trade_key stays in the state.
    out.signed_value(wrapping_difference(trade.time_ms, column.time_ms));
    out.signed_value(wrapping_difference(trade.price_key, state.last_trade_key));
    out.signed_value(trade.size);
    out.byte(static_cast<std::uint8_t>(trade.trade_class));
    state.last_trade_key = trade.price_key;
  }

  // Comes last, since everything above is encoded against the previous column.
  advance(state, column);
}

HistoryColumn decode_column(ByteReader& in, CodecState& state) {
  HistoryColumn column;
  column.time_ms = wrapping_sum(state.time_ms, in.signed_value());
  const std::uint8_t flags = in.byte();
  if (flags & kHasBestBid)
    column.best_bid_key = wrapping_sum(state.best_bid_key.value_or(0), in.signed_value());
  if (flags & kHasBestAsk)
    column.best_ask_key = wrapping_sum(state.best_ask_key.value_or(0), in.signed_value());
  column.total_volume = (flags & kVolumeChanged) ? in.float64() : state.total_volume;
  column.vwap = (flags & kVwapChanged) ? in.float64() : state.vwap;
  if (flags & kBandChanged) {
    PriceBand band;
    band.limit_up = in.float64();
    band.limit_down = in.float64();
    column.luld = band;
  } else if (flags & kHasBand) {
    column.luld = state.luld;
  }
  column.bids = read_side(state.bids, in);
  column.asks = read_side(state.asks, in);
  column.trades.resize(in.unsigned_value());
  for (auto& trade : column.trades) {
    trade.time_ms = wrapping_sum(column.time_ms, in.signed_value());
    trade.price_key = wrapping_sum(state.last_trade_key, in.signed_value());
    trade.size = in.signed_value();
    // The remainder keeps the value within the three classes; bytes 0 to 2 pass unchanged.
    trade.trade_class = static_cast<TradeClass>(in.byte() % 3);
    state.last_trade_key = trade.price_key;
  }

  advance(state, column);
  return column;
}

}  // namespace depthpane::history
