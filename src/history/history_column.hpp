#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace depthpane::history {

// The total size resting at one price of one side, summed over exchanges.
// Prices are price keys (round(price x 10000)), the ladder's own grid.
struct LevelSize {
  std::int64_t price_key = 0;
  std::int64_t size = 0;
  bool operator==(const LevelSize&) const = default;
};

// As time and sales classes a print: against the print before it.
enum class TradeClass : std::uint8_t { flat = 0, up = 1, down = 2 };

struct TradeMark {
  std::int64_t time_ms = 0;
  std::int64_t price_key = 0;
  std::int64_t size = 0;
  TradeClass trade_class = TradeClass::flat;
  bool operator==(const TradeMark&) const = default;
};

struct PriceBand {
  double limit_up = 0.0;
  double limit_down = 0.0;
  bool operator==(const PriceBand&) const = default;
};

// The book as it stood at one publication tick, with what traded since the
// tick before. Both sides list every level of the whole book (not only the
// levels on screen), lowest price first.
struct HistoryColumn {
  std::int64_t time_ms = 0;
  std::vector<LevelSize> bids;
  std::vector<LevelSize> asks;
  std::optional<std::int64_t> best_bid_key;
  std::optional<std::int64_t> best_ask_key;
  std::vector<TradeMark> trades;
  double total_volume = 0.0;
  double vwap = 0.0;
  std::optional<PriceBand> luld;
  bool operator==(const HistoryColumn&) const = default;
};

}  // namespace depthpane::history
