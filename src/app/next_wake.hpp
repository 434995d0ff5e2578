#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>

#include "app/shutdown_watch.hpp"
#include "app/tick_source.hpp"
#include "feed/channel.hpp"

namespace depthpane::app {

// What a publisher's wait brought: nothing (the shutdown signal or a tick
// woke it), or the channel's next value, or its end (an empty inner value).
template <class T>
using Received = std::optional<std::optional<T>>;

namespace detail {

// The receive branch of a race keeps what it received even when another
// branch wins at the same moment: a value taken off the channel is never
// thrown away with the losing branch.
template <class T>
boost::asio::awaitable<void> receive_into(feed::Receiver<T>& events, Received<T>& out) {
  out = co_await events.receive_in_race();
}

// Unwraps the failures that nested races wrap around each other.
inline std::exception_ptr first_failure(std::exception_ptr failure) {
  for (;;) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::asio::multiple_exceptions& nested) {
      failure = nested.first_exception();
    } catch (...) {
      return failure;
    }
  }
}

}  // namespace detail

// Suspends until the channel yields a value or ends, the shutdown signal
// changes or (when given) a tick may be due, whichever comes first. The
// caller then looks at the three in its own priority order.
//
// The race cancels its losers at every wake-up; they return quietly rather
// than throw: a throw, its message and its unwinding, twice for each
// message, were about half of depthpane-headless's CPU with the simulator's
// live market (3.3 to 3.7 % of a core with them, 1.5 to 2.5 % without).
// A cancellation of the task itself still ends it with operation_aborted.
//
// Boost 1.81's channel forgets its buffer when a waiting receive is
// cancelled, until the next value is handed straight to a waiting receiver;
// meanwhile a send waits for the receiver instead of buffering. Sender::send
// falls back to waiting, so nothing is lost, and the next wait here heals it.
template <class T>
boost::asio::awaitable<Received<T>> next_wake(feed::Receiver<T>& events, ShutdownWatch& shutdown,
                                              TickSource* ticks) {
  using namespace boost::asio::experimental::awaitable_operators;
  Received<T> received;
  try {
    if (shutdown.can_change() && ticks)
      co_await (detail::receive_into(events, received) || shutdown.changed_in_race() ||
                ticks->wait());
    else if (shutdown.can_change())
      co_await (detail::receive_into(events, received) || shutdown.changed_in_race());
    else if (ticks)
      co_await (detail::receive_into(events, received) || ticks->wait());
    else
      co_await detail::receive_into(events, received);
  } catch (const boost::asio::multiple_exceptions& failures) {
    // Cancelling the task fails every branch (the races nest); what matters
    // is the first failure, the cancellation itself.
    std::rethrow_exception(detail::first_failure(failures.first_exception()));
  }
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return received;
}

}  // namespace depthpane::app
