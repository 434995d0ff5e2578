#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "runtime/watch.hpp"

namespace depthpane::app {

// A task's view of the L2 shutdown signal: whether a stop was asked for, and
// a wait for the next change, for a branch of a race (a cancellation returns
// instead of throwing). Once the sender is gone the value can no longer
// change, and the wait is no longer offered.
class ShutdownWatch {
 public:
  explicit ShutdownWatch(runtime::ShutdownReceiver receiver) : receiver_(std::move(receiver)) {}

  bool stop_requested() const { return receiver_.value(); }
  bool can_change() const { return sender_alive_; }

  boost::asio::awaitable<void> changed_in_race() {
    auto event = co_await receiver_.changed_in_race();
    if (event == runtime::WatchEvent::sender_gone)
      sender_alive_ = false;
  }

 private:
  runtime::ShutdownReceiver receiver_;
  bool sender_alive_ = true;
};

}  // namespace depthpane::app
