#include "runtime/clock_grid.hpp"

#include <gtest/gtest.h>

namespace depthpane::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextGridPoint, SkipsMissedPointsAndStaysOnTheGrid) {
  const Clock::time_point start{1000ms};
  struct Case {
    std::chrono::milliseconds now;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {1000ms, 1100ms},  // served on time: the next grid point
      {1001ms, 1100ms}, {1099ms, 1100ms},
      {1100ms, 1200ms}, {1350ms, 1400ms},  // two points missed: not made up
      {5000ms, 5100ms}, {900ms, 1000ms},   // before the grid began
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_grid_point(start, 100ms, Clock::time_point{c.now}),
              Clock::time_point{c.expected})
        << c.now.count();
}

}  // namespace
}  // namespace depthpane::runtime
