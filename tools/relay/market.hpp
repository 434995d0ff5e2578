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
// and the symbol. Each side holds 5 to 10 price levels with one to four rows
// each, every row quoted by one venue and keyed by a position that stays put
// for the row's lifetime. The inside moves a cent at a time when a level is
// added inside the spread or the touch empties, and leans back toward the
// reference price so that the book stays inside its LULD band.
class SyntheticMarket {
 public:
  static constexpr int kMinLevels = 5;
  static constexpr int kMaxLevels = 10;
  static constexpr int kMaxRowsPerLevel = 4;

  SyntheticMarket(std::uint64_t seed, std::string symbol);

  const std::string& symbol() const { return symbol_; }
  Ticks reference_price() const { return reference_; }
  CompanyInfo company() const;
  VolumeUpdate volume() const { return {total_volume_, vwap_}; }

  // Every row, bids then asks, each side from the touch outward.
  std::vector<DepthChange> snapshot() const;

  // The next step of the live market: one depth change, or a trade with the
  // depth changes and the volume update it causes, or now and then a status
  // note. Appends to `out`.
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
  struct Side {
    bool bid = true;
    std::array<Level, kMaxLevels> levels{};
    int count = 0;
    std::uint64_t used_positions = 0;  // bit n: position n holds a row
  };

  Side& side(bool bid) { return bid ? bids_ : asks_; }
  bool mid_should_rise();
  int pick_level(const Side& s);
  std::uint8_t pick_exchange(const Level& level);
  std::int64_t pick_size(int depth_index);
  std::int32_t take_position(Side& s);

  DepthChange add_row(Side& s, int level_index);
  DepthChange remove_row(Side& s, int level_index, int row_index);
  DepthChange insert_level(Side& s, int level_index, Ticks price);
  DepthChange change_size();
  bool try_add(DepthChange& out);
  bool try_remove(DepthChange& out);
  bool try_improve(DepthChange& out);
  void trade(std::vector<MarketEvent>& out);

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
