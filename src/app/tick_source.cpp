#include "app/tick_source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace depthpane::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Clock::time_point next_grid_tick(Clock::time_point start, Clock::duration interval,
                                 Clock::time_point now) {
  if (now < start)
    return start;
  return start + ((now - start) / interval + 1) * interval;
}

IntervalTicks::IntervalTicks(const asio::any_io_executor& executor, Clock::duration interval)
    : timer_(executor), interval_(interval), start_(Clock::now()), next_(start_) {}

bool IntervalTicks::take_due() {
  auto now = Clock::now();
  if (now < next_)
    return false;
  next_ = next_grid_tick(start_, interval_, now);
  return true;
}

asio::awaitable<void> IntervalTicks::wait() {
  timer_.expires_at(next_);
  // Cancelled, it returns: the publisher's race cancels it at every event.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

TickSourceFactory interval_ticks(Clock::duration interval) {
  return [interval](const asio::any_io_executor& executor) {
    return std::make_unique<IntervalTicks>(executor, interval);
  };
}

}  // namespace depthpane::app
