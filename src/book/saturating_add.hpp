#pragma once

#include <cstdint>
#include <limits>

namespace depthpane::book {

// Sizes come from the relay unchecked; a sum of sizes sticks at the int64
// limits instead of overflowing (undefined behaviour, wrapped sign).
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace depthpane::book
