#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/random.hpp"

namespace depthpane::relay {

// Prices are whole cents; they become floats only on the wire.
using Ticks = std::int64_t;

inline double to_price(Ticks ticks) {
  return static_cast<double>(ticks) / 100.0;
}

// The quoting venues; index 0 stands for rows without an exchange.
std::string_view exchange_name(std::uint8_t exchange);

enum class DepthOp : std::int32_t { insert = 0, update = 1, remove = 2 };

struct DepthChange {
  std::int32_t position = 0;
  DepthOp operation = DepthOp::insert;
  bool bid = true;
  Ticks price = 0;
  std::int64_t size = 0;
  std::uint8_t exchange = 0;
};

struct TradePrint {
  Ticks price = 0;
  std::int64_t size = 0;
  std::uint8_t exchange = 0;
};

struct VolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct StatusNote {
  std::string message;
};

using MarketEvent = std::variant<DepthChange, TradePrint, VolumeUpdate, StatusNote>;

struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
};

// The synthetic Level II market of one symbol, a pure function of the seed
// and the symbol, shaped like a busy stock. Each side holds 25 to 40 price
// levels, most of them quoted by two to four venues with one row each, every
// row keyed by a position that stays put for the row's lifetime. Sizes are
// round lots, larger away from the touch. Most steps change a size near the
// touch; quotes come and go. The inside moves a cent at a time when a level
// is quoted inside the spread or the touch empties, and leans back toward the
// reference price so that the book stays inside its LULD band. Trades come in
// bursts that take from the touch.
class SyntheticMarket {
 public:
  static constexpr int kMinLevels = 25;
  static constexpr int kMaxLevels = 40;
  static constexpr int kMaxRowsPerLevel = 4;

  SyntheticMarket(std::uint64_t seed, std::string symbol);

  const std::string& symbol() const { return symbol_; }
  Ticks reference_price() const { return reference_; }
  CompanyInfo company() const;
  VolumeUpdate volume() const { return {total_volume_, vwap_}; }

  // Every row, bids then asks, each side from the touch outward.
  std::vector<DepthChange> snapshot() const;

  // The next step of the live market: one depth change, or a burst of trades
  // with the depth changes and volume updates they cause, or now and then a
  // status note. Appends to `out`; the events of one step belong together in
  // time.
  void next(std::vector<MarketEvent>& out);

  // The next step restricted to single depth changes (for firehoses).
  DepthChange next_depth();

  Ticks best_bid() const;
  Ticks best_ask() const;

 private:
  struct Row {
    std::int32_t position = 0;
    std::uint8_t exchange = 0;
    std::int64_t size = 0;
  };
  struct Level {
    Ticks price = 0;
    std::array<Row, kMaxRowsPerLevel> rows{};
    int count = 0;
  };
  // The positions of one side: the lowest free one is taken first, so that
  // keys stay small and are reused once their row is gone.
  class Positions {
   public:
    std::int32_t take();
    void release(std::int32_t position);

   private:
    static constexpr int kWords = (kMaxLevels * kMaxRowsPerLevel + 63) / 64;
    std::array<std::uint64_t, kWords> used_{};
  };
  struct Side {
    bool bid = true;
    std::array<Level, kMaxLevels> levels{};  // from the touch outward
    int count = 0;
    Positions positions;
  };

  Side& side(bool bid) { return bid ? bids_ : asks_; }
  bool mid_should_rise();
  int pick_level(const Side& s);
  std::uint8_t pick_exchange(const Level& level);
  std::int64_t pick_size(int depth_index);

  DepthChange add_row(Side& s, int level_index);
  DepthChange remove_row(Side& s, int level_index, int row_index);
  DepthChange insert_level(Side& s, int level_index, Ticks price);
  DepthChange insert_deepest(Side& s);
  DepthChange change_size();
  bool try_add(DepthChange& out);
  bool try_remove(DepthChange& out);
  bool try_improve(DepthChange& out);
  void trade_burst(std::vector<MarketEvent>& out);

  std::string symbol_;
  Random random_;
  Ticks reference_ = 0;
  Side bids_;
  Side asks_;
  double total_volume_ = 0.0;
  double vwap_ = 0.0;
};

// The LULD band of one symbol: a reference price that drifts a few cents at a
// time around the market's reference, with a 5% band (10% below $3).
class LuldBand {
 public:
  LuldBand(std::uint64_t seed, const std::string& symbol);
  void advance();
  double limit_up() const;
  double limit_down() const;
  const std::string& indicator() const { return indicator_; }

 private:
  Random random_;
  Ticks anchor_ = 0;
  Ticks reference_ = 0;
  std::string indicator_ = "A";
};

}  // namespace depthpane::relay
