#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "app/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Where page commands cross from a front end's own thread into the core: each
// command runs as its own task on the runtime (several may run at once, as the
// page may issue them), and its outcome is handed to a callback on a runtime
// thread. Both front ends submit through this, so commands behave the same
// from the window and from standard input.
class CommandRunner {
 public:
  using Completion = std::function<void(Result<Json> outcome)>;

  explicit CommandRunner(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // Starts `name` with its JSON arguments and returns at once. `done` runs
  // exactly once, on a runtime thread, with the result or the error text.
  void submit(std::string name, Json args, Completion done);

  // Blocks until every submitted command has completed. The runner must
  // outlive its commands: call this before destroying it.
  void wait_idle();

 private:
  boost::asio::awaitable<void> run(std::string name, Json args, Completion done);
  void finished();

  std::shared_ptr<AppState> state_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace depthpane::app
