#include "app/tick_source.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/clock_grid.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(IntervalTicks, FirstTickIsDueAtOnceThenNotBeforeTheInterval) {
  boost::asio::io_context context;
  IntervalTicks ticks(context.get_executor(), std::chrono::hours(1));
  EXPECT_TRUE(ticks.take_due());
  EXPECT_FALSE(ticks.take_due());
}

// The ticks fall on the steady clock's grid, where the paced feed reads, and
// the wait for one ends only after the read there has had its moment.
TEST(IntervalTicks, TheWaitEndsJustAfterTheNextPointOfTheClocksGrid) {
  boost::asio::io_context context;
  IntervalTicks ticks(context.get_executor(), 100ms);
  const auto point = runtime::next_grid_point(runtime::kClockGridOrigin, 100ms, Clock::now());
  ASSERT_TRUE(ticks.take_due());
  Clock::time_point woken;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await ticks.wait();
        woken = Clock::now();
      },
      boost::asio::detached);
  context.run();
  EXPECT_GE(woken, point + 2ms);
  EXPECT_TRUE(ticks.take_due());
  EXPECT_FALSE(ticks.take_due());
}

}  // namespace
}  // namespace depthpane::app
