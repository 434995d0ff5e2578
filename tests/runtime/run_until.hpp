#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace depthpane::testing {

// Runs `body` on `context` until it completes or the deadline passes; the
// value it returned, or none on time-out.
template <class T>
std::optional<T> run_until(boost::asio::io_context& context, boost::asio::awaitable<T> body,
                           std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  std::optional<T> out;
  boost::asio::co_spawn(context, std::move(body), [&](std::exception_ptr e, T value) {
    if (e)
      std::rethrow_exception(e);
    out = std::move(value);
  });
  context.run_for(deadline);
  return out;
}

// The same for a coroutine lambda: co_spawn keeps the lambda alive while its
// coroutine runs, which a lambda invoked in place would not be.
template <class F>
requires std::is_invocable_v<F>
auto run_until(boost::asio::io_context& context, F make_body,
               std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  using T = typename std::invoke_result_t<F>::value_type;
  std::optional<T> out;
  boost::asio::co_spawn(context, std::move(make_body), [&](std::exception_ptr e, T value) {
    if (e)
      std::rethrow_exception(e);
    out = std::move(value);
  });
  context.run_for(deadline);
  return out;
}

}  // namespace depthpane::testing
