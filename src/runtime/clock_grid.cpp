/*
 * Rounds a time up to the grid, strictly: with origin 0 and interval 100, 250 gives 300 and 300
 * gives 400.
 */
#include "runtime/clock_grid.hpp"

namespace depthpane::runtime {

using Clock = std::chrono::steady_clock;

Clock::time_point next_grid_point(Clock::time_point origin, Clock::duration interval,
                                  Clock::time_point now) {
  if (now < origin)
    return origin;
  return origin + ((now - origin) / interval + 1) * interval;
}

}  // namespace depthpane::runtime
