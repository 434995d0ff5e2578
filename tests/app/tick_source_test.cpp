#include "app/tick_source.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextGridTick, SkipsMissedTicksAndStaysOnTheGrid) {
  const Clock::time_point start{1000ms};
  struct Case {
    std::chrono::milliseconds now;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {1000ms, 1100ms},  // served on time: the next grid point
      {1001ms, 1100ms}, {1099ms, 1100ms},
      {1100ms, 1200ms}, {1350ms, 1400ms},  // two ticks missed: not made up
      {5000ms, 5100ms}, {900ms, 1000ms},   // before the grid began
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_grid_tick(start, 100ms, Clock::time_point{c.now}), Clock::time_point{c.expected})
        << c.now.count();
}

TEST(IntervalTicks, FirstTickIsDueAtOnceThenNotBeforeTheInterval) {
  boost::asio::io_context context;
  IntervalTicks ticks(context.get_executor(), std::chrono::hours(1));
  EXPECT_TRUE(ticks.take_due());
  EXPECT_FALSE(ticks.take_due());
}

}  // namespace
}  // namespace depthpane::app
