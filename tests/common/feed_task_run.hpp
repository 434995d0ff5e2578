#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "feed/feed_channels.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace depthpane::testing {

// Everything that left the task on its channels.
struct ReceivedEvents {
  std::vector<feed::DepthEvent> depth;
  std::vector<feed::TradeEvent> trade;
  std::vector<feed::RtVolumeEvent> rt_volume;
  std::vector<feed::ContractInfoEvent> contract_info;
  bool depth_ended = false;  // the depth channel reported the end of the feed
};

// One feed transport task on a runtime of two threads (one more than the
// product runs, so that the task must keep to its strand), with consumers
// that collect every event and a shutdown signal the test holds. The
// transport is whatever `make_task` starts.
class FeedTaskRun {
 public:
  using MakeTask =
      std::function<boost::asio::awaitable<void>(runtime::ShutdownReceiver, feed::FeedSenders)>;

  explicit FeedTaskRun(const MakeTask& make_task, bool shutdown_initially = false)
      : work_(io_.get_executor()), sender_(std::in_place, shutdown_initially) {
    auto [senders, receivers] = feed::make_feed_channels(io_.get_executor());
    consumers_.push_back(runtime::TaskHandle::spawn(
        io_.get_executor(), consume(std::move(receivers.depth), &ReceivedEvents::depth, true)));
    consumers_.push_back(runtime::TaskHandle::spawn(
        io_.get_executor(), consume(std::move(receivers.trade), &ReceivedEvents::trade)));
    consumers_.push_back(runtime::TaskHandle::spawn(
        io_.get_executor(), consume(std::move(receivers.rt_volume), &ReceivedEvents::rt_volume)));
    consumers_.push_back(runtime::TaskHandle::spawn(
        io_.get_executor(),
        consume(std::move(receivers.contract_info), &ReceivedEvents::contract_info)));
    // Spawned as the application spawns its tasks, so that it can be cancelled too.
    task_.emplace(runtime::TaskHandle::spawn(
        io_.get_executor(), make_task(sender_->subscribe(io_.get_executor()), std::move(senders))));
    ended_ = boost::asio::co_spawn(
        io_, [this]() -> boost::asio::awaitable<void> { co_await task_->wait(); },
        boost::asio::use_future);
    for (auto& thread : threads_)
      thread = std::thread([this] { io_.run(); });
  }

  // Ends the task and the consumers the way the product does before the
  // runtime goes away: suspended channel operations must not be destroyed
  // with the io_context.
  ~FeedTaskRun() {
    if (sender_)
      sender_->send(true);
    wait_ended();
    drop_receivers();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  FeedTaskRun(const FeedTaskRun&) = delete;
  FeedTaskRun& operator=(const FeedTaskRun&) = delete;

  void shutdown(bool value) { sender_->send(value); }
  void drop_shutdown_sender() { sender_.reset(); }

  // Cancels the task from outside and waits for its end.
  void cancel_task() {
    boost::asio::co_spawn(io_, task_->cancel_and_wait(), boost::asio::use_future).get();
  }

  // Cancels the consumers and waits until each has dropped its receiver.
  void drop_receivers() {
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
          for (auto& consumer : consumers_)
            co_await consumer.cancel_and_wait();
        },
        boost::asio::use_future)
        .get();
  }

  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ended_.wait_for(timeout) == std::future_status::ready;
  }

  template <class Predicate>
  bool wait_events(Predicate predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }

  bool wait_depth(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_events([&](const ReceivedEvents& e) { return e.depth.size() >= count; }, timeout);
  }

  ReceivedEvents events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  template <class T>
  boost::asio::awaitable<void> consume(feed::Receiver<T> receiver,
                                       std::vector<T> ReceivedEvents::*list,
                                       bool marks_end = false) {
    while (auto event = co_await receiver.receive()) {
      std::lock_guard lock(mutex_);
      (events_.*list).push_back(std::move(*event));
      changed_.notify_all();
    }
    if (marks_end) {
      std::lock_guard lock(mutex_);
      events_.depth_ended = true;
      changed_.notify_all();
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<runtime::ShutdownSender> sender_;
  std::vector<runtime::TaskHandle> consumers_;
  std::optional<runtime::TaskHandle> task_;
  std::future<void> ended_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ReceivedEvents events_;
  std::thread threads_[2];
};

}  // namespace depthpane::testing
