/*
 * Checks that TaskHandle::cancel_and_wait returns after the spawned coroutine has really ended,
 * whether it was suspended on a timer, waiting on a channel or already finished. Each test spawns
 * a task, then awaits the cancellation from a second coroutine driven by run_until, whose deadline
 * turns a hang into an empty result.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run_until.hpp"
#include "runtime/log.hpp"

namespace depthpane::runtime {
namespace {

namespace asio = boost::asio;
using testing::run_until;

TEST(TaskHandle, CancelAndWaitEndsASuspendedTaskBeforeReturning) {
  asio::thread_pool pool(2);
  std::atomic<bool> started{false};
  std::atomic<bool> cleaned_up{false};
  // Named, so the lambda that the coroutine refers to outlives it.
  auto body = [&]() -> asio::awaitable<void> {
    // Its destructor runs when the coroutine frame is destroyed, so the flag shows that the frame
    // is gone and not merely that cancellation was requested.
    struct Cleanup {
      std::atomic<bool>& flag;
      ~Cleanup() { flag = true; }
    } cleanup{cleaned_up};
    started = true;
    // Far longer than the five seconds run_until allows, so the test passes in time only if
    // cancellation ends the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto handle = TaskHandle::spawn(pool.get_executor(), body());

  asio::io_context context;
  auto done = run_until(context, [&]() -> asio::awaitable<bool> {
    // Cancelling before the body has begun would leave the flag unset, as Cleanup would not exist
    // yet.
    while (!started) {
      asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_await handle.cancel_and_wait();
    co_return cleaned_up.load();
  });
  ASSERT_TRUE(done) << "cancel_and_wait did not return";
  EXPECT_TRUE(*done) << "the task's frame must be gone when cancel_and_wait returns";
  EXPECT_TRUE(handle.finished());
  pool.join();
}

// A cancelled channel wait ends with the channel's own error code, not the usual
// operation_aborted, so the handle has to recognise both as cancellation.
TEST(TaskHandle, CancellingAWaitOnAChannelIsNotReportedAsAFailure) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  // Installation fails if logging is already installed, so earlier loggers are dropped first.
  spdlog::drop_all();
  ASSERT_TRUE(log::install_logging({sink}, spdlog::level::debug));
  asio::io_context context;
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> channel(
      context.get_executor(), 1);
  auto body = [&]() -> asio::awaitable<void> {
    co_await channel.async_receive(asio::use_awaitable);
  };
  auto handle = TaskHandle::spawn(context.get_executor(), body());
  // Lets the task run up to its wait on the empty channel.
  context.poll();
  EXPECT_TRUE(run_until(context, [&]() -> asio::awaitable<bool> {
    co_await handle.cancel_and_wait();
    co_return true;
  }));
  EXPECT_TRUE(handle.finished());
  // The sink takes messages from debug level up, so an empty buffer means that no failure was
  // logged.
  EXPECT_TRUE(sink->last_formatted().empty());
  spdlog::drop_all();
}

TEST(TaskHandle, WaitOnAFinishedTaskReturnsAtOnce) {
  asio::io_context context;
  auto handle =
      TaskHandle::spawn(context.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  context.run();
  // run() stopped the context when the task finished. Without a restart, run_until would return at
  // once with no value.
  context.restart();
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(run_until(context, [&]() -> asio::awaitable<bool> {
    co_await handle.cancel_and_wait();
    co_return true;
  }));
}

}  // namespace
}  // namespace depthpane::runtime
