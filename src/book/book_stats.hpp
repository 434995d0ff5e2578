#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "book/book_types.hpp"

namespace depthpane::book {

// The order-flow figures of one publication.
struct StatsOutput {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

// What the order-flow figures remember between publications. The windows
// count publications, not messages.
class BookStats {
 public:
  static constexpr std::size_t pressure_history_length = 20;
  static constexpr std::size_t pressure_z_minimum = 5;
  static constexpr std::size_t imbalance_window_length = 100;
  static constexpr std::size_t tick_window_length = 20;
  // Best-bid moves within this distance are noise, not ticks.
  static constexpr double tick_threshold = 0.00001;
  // Below this deviation the pressures are taken as constant (z-score 0).
  static constexpr double min_standard_deviation = 1e-9;

  // `bids` and `asks` are the levels the same publication shows (already cut
  // to the display depth); `best_bid` is the best bid of the whole book.
  StatsOutput update(const std::vector<AggregatedLevel>& bids,
                     const std::vector<AggregatedLevel>& asks, std::optional<double> best_bid);

  std::optional<double> last_best_bid() const { return last_best_bid_; }
  const std::deque<double>& pressure_history() const { return pressure_history_; }
  const std::deque<double>& imbalance_window() const { return imbalance_window_; }
  double cumulative_delta() const { return cumulative_delta_; }
  // +1 for a move up, -1 for a move down, oldest first.
  const std::deque<int>& tick_window() const { return tick_window_; }

 private:
  std::optional<double> record_pressure(double pressure);
  void record_imbalance(std::int64_t bid_volume, std::int64_t ask_volume);
  void record_best_bid(std::optional<double> best_bid);

  std::optional<double> last_best_bid_;
  std::deque<double> pressure_history_;
  std::deque<double> imbalance_window_;
  double cumulative_delta_ = 0.0;
  std::deque<int> tick_window_;
};

}  // namespace depthpane::book
