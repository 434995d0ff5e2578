/*
 * Starts a command as a coroutine on the thread pool and blocks the caller on a future until it
 * ends. A call from one of the pool's own threads would hold a thread the command may need.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.hpp"

namespace depthpane::testing {

// Runs one page command on the runtime and waits for its outcome.
inline Result<app::Json> run_command(boost::asio::thread_pool& pool,
                                     std::shared_ptr<app::AppState> state, std::string name,
                                     app::Json args = nullptr) {
  namespace asio = boost::asio;
  // The optional gives co_spawn a result type it can default-construct; get() rethrows what the
  // coroutine threw.
  auto outcome = asio::co_spawn(
                     pool,
                     [state, name, args]() -> asio::awaitable<std::optional<Result<app::Json>>> {
                       co_return co_await app::invoke_command(state, name, args);
                     },
                     asio::use_future)
                     .get();
  return std::move(*outcome);
}

}  // namespace depthpane::testing
