#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace depthpane::book {

// The price key that groups rows into a level: round(price x 10000), halves
// away from zero, saturated to 64 bits. A price that is not a number has key 0.
// Inline because aggregation computes one key per row.
inline std::int64_t price_key(double price) {
  const double rounded = std::round(price * 10000.0);  // std::round: halves away from zero
  if (std::isnan(rounded)) {
    return 0;
  }
  // 2^63 is the first double beyond int64's range; -2^63 itself converts exactly.
  if (rounded >= 0x1p63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (rounded < -0x1p63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace depthpane::book
