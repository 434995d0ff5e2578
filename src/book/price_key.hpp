#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace depthpane::book {

// The price key that groups rows into a level: round(price x 10000), halves
// away from zero, saturated to 64 bits. A price that is not a number has key 0.
// Inline and without a libm call because aggregation computes one key per row.
inline std::int64_t price_key(double price) {
  const double scaled = price * 10000.0;
  if (std::isnan(scaled)) {
    return 0;
  }
  // 2^63 is the first double beyond int64's range; -2^63 itself converts exactly.
  if (scaled >= 0x1p63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (scaled < -0x1p63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  // Truncate, then step away from zero when the dropped fraction is a half or
  // more. The fraction is exact: it is the low bits of `scaled` itself.
  const auto truncated = static_cast<std::int64_t>(scaled);
  const double fraction = scaled - static_cast<double>(truncated);
  if (fraction >= 0.5) {
    return truncated + 1;
  }
  if (fraction <= -0.5) {
    return truncated - 1;
  }
  return truncated;
}

}  // namespace depthpane::book
