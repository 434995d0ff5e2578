#pragma once

// Runs coroutines on an io_context owned by the test thread, waiting for
// their completion with a deadline instead of sleeping.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "feed/channel.hpp"

namespace depthpane::feed::testing {

inline constexpr std::chrono::seconds kDeadline{10};

// The outcome of a spawned coroutine, filled in when it completes.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done() const { return value.has_value() || error != nullptr; }
};

template <class T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error, T value) {
    outcome->error = error;
    if (!error)
      outcome->value = std::move(value);
  });
  return outcome;
}

// Runs handlers until `outcome` is complete or the deadline passes.
template <class T>
bool run_until_done(boost::asio::io_context& io, const Outcome<T>& outcome) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  io.restart();
  while (!outcome.done() && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0)
      io.restart();
  }
  if (outcome.error)
    std::rethrow_exception(outcome.error);
  return outcome.done();
}

// Spawns `task` and runs it to completion; nullopt when the deadline passed.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto outcome = spawn(io, std::move(task));
  run_until_done(io, *outcome);
  return outcome->value;
}

// Runs only what is ready now: whatever is still pending afterwards is
// waiting for something.
inline void run_ready(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// The values buffered in `receiver` right now.
template <class T>
std::vector<T> drain(Receiver<T>& receiver) {
  std::vector<T> values;
  bool ended = false;
  while (auto value = receiver.try_receive(ended))
    values.push_back(std::move(*value));
  return values;
}

}  // namespace depthpane::feed::testing
