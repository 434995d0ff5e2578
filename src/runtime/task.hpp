#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

namespace depthpane::runtime {

// A spawned coroutine that can be cancelled and awaited: the publisher tasks
// and the LULD client are stopped this way, so that an old task never writes
// into the state of the next connection.
class TaskHandle {
 public:
  // Runs `body` on its own strand of `executor`. An exception that escapes
  // the body (other than its cancellation) is logged.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor,
                          boost::asio::awaitable<void> body);

  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  ~TaskHandle() = default;  // dropping a handle leaves the task running

  // Requests terminal cancellation and completes once the task has ended.
  boost::asio::awaitable<void> cancel_and_wait();
  // Completes once the task has ended.
  boost::asio::awaitable<void> wait();
  bool finished() const;

 private:
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace depthpane::runtime
