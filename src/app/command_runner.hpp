#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Where page commands cross from a front end's own thread into the core: each
// command runs as a task on the runtime, and its outcome is handed to a
// callback on a runtime thread. Both front ends submit through this, so
// commands behave the same from the window and from standard input.
//
// When a command starts is its entry's order in the command table. Ordered
// commands (those that change what the program does) take effect in the
// order they were submitted: each starts once the one submitted before it
// has finished, so a quick "connect AAA, connect BBB" ends on BBB and
// "connect, disconnect" ends disconnected. The others (those that only read,
// and `close_window`) start at once, alongside them.
class CommandRunner {
 public:
  using Completion = std::function<void(Result<Json> outcome)>;

  explicit CommandRunner(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  // Starts `name` with its JSON arguments, or queues it behind the ordered
  // commands still running, and returns at once. `done` runs exactly once, on
  // a runtime thread, with the result or the error text.
  void submit(std::string name, Json args, Completion done);

  // Blocks until every submitted command has completed. The runner must
  // outlive its commands: call this before destroying it.
  void wait_idle();

 private:
  struct Pending {
    std::string name;
    Json args;
    Completion done;
  };

  void start(Pending command, bool ordered);
  boost::asio::awaitable<void> run(Pending command, bool ordered);
  void finished(bool ordered);

  std::shared_ptr<AppState> state_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // submitted and not yet completed, queued ones included
  bool ordered_running_ = false;
  std::deque<Pending> ordered_queue_;
};

}  // namespace depthpane::app
