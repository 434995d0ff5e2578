#include "book/book_stats.hpp"

#include <algorithm>
#include <cmath>

#include "book/saturating_add.hpp"

namespace depthpane::book {

namespace {

std::int64_t volume_of(const std::vector<AggregatedLevel>& levels) {
  std::int64_t volume = 0;
  for (const AggregatedLevel& level : levels) {
    volume = saturating_add(volume, level.total_size);
  }
  return volume;
}

// True when a + b > 0, also where the integer sum would overflow.
bool sum_is_positive(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return a > 0;  // both operands share a's sign when the sum overflows
  }
  return sum > 0;
}

}  // namespace

StatsOutput BookStats::update(const std::vector<AggregatedLevel>& bids,
                              const std::vector<AggregatedLevel>& asks,
                              std::optional<double> best_bid) {
  const std::int64_t bid_volume = volume_of(bids);
  const std::int64_t ask_volume = volume_of(asks);

  StatsOutput out;
  out.pressure =
      ask_volume > 0 ? static_cast<double>(bid_volume) / static_cast<double>(ask_volume) : 1.0;
  out.pressure_z = record_pressure(out.pressure);
  record_imbalance(bid_volume, ask_volume);
  out.cumulative_delta = cumulative_delta_;
  record_best_bid(best_bid);
  out.upticks = static_cast<std::uint32_t>(std::count(tick_window_.begin(), tick_window_.end(), 1));
  out.downticks =
      static_cast<std::uint32_t>(std::count(tick_window_.begin(), tick_window_.end(), -1));
  return out;
}

std::optional<double> BookStats::record_pressure(double pressure) {
  pressure_history_.push_back(pressure);
  if (pressure_history_.size() > pressure_history_length) {
    pressure_history_.pop_front();
  }
  if (pressure_history_.size() < pressure_z_minimum) {
    return std::nullopt;
  }
  // Both sums run oldest to newest so that results do not depend on where a
  // ring buffer would start.
  const auto count = static_cast<double>(pressure_history_.size());
  double sum = 0.0;
  for (const double value : pressure_history_) {
    sum += value;
  }
  const double mean = sum / count;
  double squares = 0.0;
  for (const double value : pressure_history_) {
    squares += (value - mean) * (value - mean);
  }
  const double deviation = std::sqrt(squares / count);
  return deviation > min_standard_deviation ? (pressure - mean) / deviation : 0.0;
}

void BookStats::record_imbalance(std::int64_t bid_volume, std::int64_t ask_volume) {
  if (!sum_is_positive(bid_volume, ask_volume)) {
    return;
  }
  const auto bid = static_cast<double>(bid_volume);
  const auto ask = static_cast<double>(ask_volume);
  const double imbalance = (bid - ask) / (bid + ask);
  imbalance_window_.push_back(imbalance);
  cumulative_delta_ += imbalance;
  if (imbalance_window_.size() > imbalance_window_length) {
    // Kept as a running sum: subtract what leaves rather than re-adding the window.
    cumulative_delta_ -= imbalance_window_.front();
    imbalance_window_.pop_front();
  }
}

void BookStats::record_best_bid(std::optional<double> best_bid) {
  if (!best_bid) {
    return;
  }
  if (last_best_bid_) {
    if (*best_bid > *last_best_bid_ + tick_threshold) {
      tick_window_.push_back(1);
    } else if (*best_bid < *last_best_bid_ - tick_threshold) {
      tick_window_.push_back(-1);
    }
    if (tick_window_.size() > tick_window_length) {
      tick_window_.pop_front();
    }
  }
  // The reference follows every publication with a best bid, so creeping
  // moves below the threshold never add up to a tick.
  last_best_bid_ = best_bid;
}

}  // namespace depthpane::book
