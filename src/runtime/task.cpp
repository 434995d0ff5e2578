/*
 * Runs a coroutine on a strand of its own and records its end in a shared State. The completion
 * handler holds one reference to that state and the handle another, so a task whose handle was
 * dropped still has it. When the body ends, the handler sets the flag and closes the channel,
 * which releases the waiters.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.hpp"

namespace depthpane::runtime {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), done(executor, 1) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // touched only on `strand`
  std::atomic<bool> finished{false};
  // Closed when the task ends; waiters see the close.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(executor);
  // The handler runs for a normal return too, with a null exception pointer, so waiters are
  // released however the body ends.
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& error) {
                       // A cancelled wait on a channel ends with channel_cancelled
                       // rather than operation_aborted; both are the cancellation.
                       if (error.code() != asio::error::operation_aborted &&
                           error.code() != asio::experimental::error::channel_cancelled)
                         log::app()->error("Background task failed: {}", error.what());
                     } catch (const std::exception& error) {
                       log::app()->error("Background task failed: {}", error.what());
                     }
                   }
                   state->finished = true;
                   state->done.close();
                 }));
  return TaskHandle(std::move(state));
}

asio::awaitable<void> TaskHandle::cancel_and_wait() {
  auto state = state_;
  // Posted to the strand because the signal is not thread-safe and the body runs there. Emitting
  // only asks the body to stop, hence the wait that follows.
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  co_await wait();
}

asio::awaitable<void> TaskHandle::wait() {
  // This copy keeps the state alive if the handle is moved from or destroyed during the
  // suspension.
  auto state = state_;
  // A close that falls between this check and the receive is not missed: receiving on a closed
  // channel completes with an error, which as_tuple returns instead of throwing.
  if (state->finished)
    co_return;
  // The channel never carries a value: the receive completes when it closes.
  co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

bool TaskHandle::finished() const {
  return state_->finished;
}

}  // namespace depthpane::runtime
