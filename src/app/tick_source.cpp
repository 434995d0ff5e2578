#include "app/tick_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/clock_grid.hpp"

namespace depthpane::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long after its point a tick's wait ends: enough for a read on the same
// point to be handled first.
constexpr std::chrono::milliseconds kWakeAfterTick{2};

}  // namespace

IntervalTicks::IntervalTicks(const asio::any_io_executor& executor, Clock::duration interval)
    : timer_(executor), interval_(interval), next_(Clock::now()) {}

bool IntervalTicks::take_due() {
  auto now = Clock::now();
  if (now < next_)
    return false;
  next_ = runtime::next_grid_point(runtime::kClockGridOrigin, interval_, now);
  return true;
}

asio::awaitable<void> IntervalTicks::wait() {
  timer_.expires_at(next_ + kWakeAfterTick);
  // Cancelled, it returns: the publisher's race cancels it at every event.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

TickSourceFactory interval_ticks(Clock::duration interval) {
  return [interval](const asio::any_io_executor& executor) {
    return std::make_unique<IntervalTicks>(executor, interval);
  };
}

}  // namespace depthpane::app
