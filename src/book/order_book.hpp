#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/feed_events.hpp"

namespace depthpane::book {

struct BookRow {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;  // never 0 in a stored row
  bool operator==(const BookRow&) const = default;
};

// One price level of one side, as sent to the page.
struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first
  bool operator==(const AggregatedLevel&) const = default;
};

enum class LevelOrder { descending, ascending };

// The price key that groups rows into a level: round(price x 10000), halves
// away from zero, saturated to 64 bits.
std::int64_t price_key(double price);

}  // namespace depthpane::book
