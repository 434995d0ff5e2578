#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "feed/feed_status.hpp"
#include "runtime/watch.hpp"

namespace depthpane::feed {

// What a feed task does after one connection attempt.
struct AttemptEnd {
  enum class Next {
    end,            // the task is over
    pause,          // reconnect after the task's delay
    reconnect_now,  // reconnect without a pause
  };
  Next next;
  // What ended the attempt, as logged, for the feed's status during a
  // pause; none when the relay ended it in order.
  std::optional<std::string> failure = std::nullopt;
};

// Reports the feed as reconnecting at the next attempt's time, with the
// failure, and waits `delay`, cut short by any change of the shutdown signal
// or the loss of its sender: true then, and the task ends.
boost::asio::awaitable<bool> pause_before_reconnect(runtime::ShutdownReceiver& shutdown,
                                                    FeedStatusReporter& status,
                                                    std::chrono::steady_clock::duration delay,
                                                    std::optional<std::string> failure);

// The reconnect loop of every feed task: attempts until one says the task
// is over or a pause is cut short by the shutdown signal, and reports the
// feed closed however it ends. `attempt` is called for each attempt and
// returns an awaitable AttemptEnd; it logs its own lines, the shutdown
// looked at before connecting included. The delay is each transport's own
// option.
template <typename Attempt>
boost::asio::awaitable<void> reconnect_loop(runtime::ShutdownReceiver& shutdown,
                                            FeedStatusReporter& status,
                                            std::chrono::steady_clock::duration delay,
                                            Attempt attempt) {
  const ClosedAtExit closed(status);
  for (;;) {
    AttemptEnd ended = co_await attempt();
    if (ended.next == AttemptEnd::Next::end)
      co_return;
    if (ended.next == AttemptEnd::Next::pause &&
        co_await pause_before_reconnect(shutdown, status, delay, std::move(ended.failure)))
      co_return;
  }
}

}  // namespace depthpane::feed
