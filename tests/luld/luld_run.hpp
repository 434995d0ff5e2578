#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../app/recording_shell.hpp"
#include "luld/luld_client.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace depthpane::testing {

// One LULD client task on a two-thread runtime, spawned the way start_luld
// spawns it, with a shutdown signal the test holds and a shell that records
// the events.
class LuldRun {
 public:
  LuldRun(std::string symbol, std::string url, app::LuldOptions options)
      : work_(io_.get_executor()), sender_(std::in_place, false) {
    task_.emplace(runtime::TaskHandle::spawn(
        io_.get_executor(),
        app::luld_client_task(std::move(symbol), std::move(url),
                              sender_->subscribe(io_.get_executor()), shell, options)));
    ended_ = boost::asio::co_spawn(
        io_, [this]() -> boost::asio::awaitable<void> { co_await task_->wait(); },
        boost::asio::use_future);
    for (auto& thread : threads_)
      thread = std::thread([this] { io_.run(); });
  }

  ~LuldRun() {
    if (!wait_ended(std::chrono::milliseconds(0)))
      cancel_task();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  void signal(bool value) { sender_->send(value); }
  void drop_sender() { sender_.reset(); }

  // Cancels the task from outside and waits for its end.
  void cancel_task() {
    boost::asio::co_spawn(io_, task_->cancel_and_wait(), boost::asio::use_future).get();
  }

  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ended_.wait_for(timeout) == std::future_status::ready;
  }

  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<runtime::ShutdownSender> sender_;
  std::optional<runtime::TaskHandle> task_;
  std::future<void> ended_;
  std::thread threads_[2];
};

}  // namespace depthpane::testing
