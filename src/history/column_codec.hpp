#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "history/history_column.hpp"
#include "history/varint.hpp"

namespace depthpane::history {

// What a column is encoded against: the column before it. A fresh state
// encodes a column whole, which is how every segment of the store begins.
struct CodecState {
  std::int64_t time_ms = 0;
  std::vector<LevelSize> bids;
  std::vector<LevelSize> asks;
  std::optional<std::int64_t> best_bid_key;
  std::optional<std::int64_t> best_ask_key;
  double total_volume = 0.0;
  double vwap = 0.0;
  std::optional<PriceBand> luld;
  std::int64_t last_trade_key = 0;
};

// Appends `column` as its difference from `state` (the levels that changed,
// came or went; the figures that changed) and moves `state` on to it. The
// sides must list each price once, lowest first, with no zero size.
void encode_column(const HistoryColumn& column, CodecState& state, ByteWriter& out);

// Reads one column written by encode_column against the same state.
HistoryColumn decode_column(ByteReader& in, CodecState& state);

}  // namespace depthpane::history
