#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// Bids are listed highest price first, asks lowest price first.
enum class LevelOrder { descending, ascending };

}  // namespace depthpane::book
