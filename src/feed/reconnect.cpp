/*
 * Holds a feed task between two connection attempts by racing a timer against the shutdown signal.
 */
#include "feed/reconnect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace depthpane::feed {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> pause_before_reconnect(runtime::ShutdownReceiver& shutdown,
                                             FeedStatusReporter& status,
                                             std::chrono::steady_clock::duration delay,
                                             std::optional<std::string> failure) {
  // Set before the wait so the status covers the whole pause; the wall clock gives the reported
  // time, the steady clock times the wait.
  status.reconnecting(std::chrono::system_clock::now() + delay, std::move(failure));
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Operand order sets the index: 0 is the shutdown side, 1 the timer.
  const auto first = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace depthpane::feed
