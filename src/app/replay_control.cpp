/*
 * Queues requests for the replay's task and hands each asker its outcome through a channel of its
 * own. The asker queues, wakes the task and suspends; the task takes requests oldest first and
 * signals the channel that came with each.
 */
#include "app/replay_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace depthpane::app {

namespace asio = boost::asio;

asio::awaitable<Result<void>> ReplayControl::ask(ReplayRequest request) {
  // Room for one result lets the task answer before the asker has begun to wait.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      co_return Error{"The replay has stopped"};
    requests_.push_back({request, done});
    // Copied so that it is called after the lock is released; a wake that calls back into this
    // object would otherwise deadlock.
    wake = wake_;
  }
  if (wake)
    wake();
  auto [error] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error)
    co_return Error{"The replay has stopped"};
  co_return Result<void>{};
}

ReplayStatusPayload ReplayControl::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void ReplayControl::serve(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<ReplayControl::Pending> ReplayControl::take_request() {
  std::lock_guard lock(mutex_);
  if (requests_.empty())
    return std::nullopt;
  auto pending = std::move(requests_.front());
  requests_.pop_front();
  return pending;
}

bool ReplayControl::has_request() {
  std::lock_guard lock(mutex_);
  return !requests_.empty();
}

void ReplayControl::set_status(ReplayStatusPayload status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void ReplayControl::close() {
  std::lock_guard lock(mutex_);
  // Set under the lock that guards queueing, so no request can slip in after the queue is emptied.
  closed_ = true;
  wake_ = nullptr;
  for (auto& pending : requests_)
    pending.done->try_send(asio::error::operation_aborted);
  requests_.clear();
}

}  // namespace depthpane::app
