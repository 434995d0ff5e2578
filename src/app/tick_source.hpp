#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace depthpane::app {

// The publication ticks of the depth publisher. The publisher asks whether a
// tick is due only when no event is waiting, which is what gives events
// priority over ticks.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // True, once per tick, when a tick is due now.
  virtual bool take_due() = 0;
  // Completes when a tick may be due, or (without throwing) when cancelled.
  virtual boost::asio::awaitable<void> wait() = 0;
};

using TickSourceFactory =
    std::function<std::unique_ptr<TickSource>(const boost::asio::any_io_executor&)>;

// Ticks on the steady clock's grid of `interval`: the first at once, then at
// each point of the grid. Ticks missed while the publisher was busy are not
// made up; the next one falls on the grid after the delay.
//
// The wait for a tick ends a little after its point: a WebSocket feed paced
// on the same grid reads just then, and the events it hands over wake the
// publisher, which finds the tick due and publishes what was just read. The
// timer only wakes the publisher of a feed with nothing to hand over.
class IntervalTicks final : public TickSource {
 public:
  IntervalTicks(const boost::asio::any_io_executor& executor,
                std::chrono::steady_clock::duration interval);

  bool take_due() override;
  boost::asio::awaitable<void> wait() override;

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
};

inline constexpr std::chrono::milliseconds kPublishInterval{100};

// Interval ticks of the given period.
TickSourceFactory interval_ticks(std::chrono::steady_clock::duration interval = kPublishInterval);

}  // namespace depthpane::app
