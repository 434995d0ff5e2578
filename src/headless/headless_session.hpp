#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command_runner.hpp"
#include "headless/headless_shell.hpp"
#include "startup/launch_config.hpp"

namespace depthpane::app {

// The headless front end without its input and output streams: it takes
// command lines, runs each as its own task (as the window's page would, so
// several may run at once) and writes replies and events through its shell.
//
// An input line is one JSON object {"id": <any JSON>, "cmd": "<name>",
// "args": {...}} ("args" may be left out). A line that is not JSON or has no
// "cmd" is answered with {"id": null, "error": "..."}.
class HeadlessSession {
 public:
  HeadlessSession(boost::asio::any_io_executor executor, const LaunchConfig& config,
                  HeadlessShell::LineSink sink, AppOptions options = {});

  // Called once `close_window` has been answered; from a runtime thread.
  void on_close(std::function<void()> handler);

  // Starts the command of one input line and returns at once.
  void submit_line(std::string_view line);

  // Blocks until every submitted command has been answered.
  void wait_idle();

  // Stops the running connection (the transport is told to stop, the
  // publishers end) and blocks until that is done. The front end calls it
  // before it stops the runtime, so that nothing of the connection is torn
  // down with the runtime's own machinery.
  void stop_connection();

  const std::shared_ptr<AppState>& state() const { return state_; }
  HeadlessShell& shell() { return *shell_; }

 private:
  void closed();

  std::shared_ptr<HeadlessShell> shell_;
  std::shared_ptr<AppState> state_;
  CommandRunner commands_;
  std::mutex mutex_;
  std::function<void()> on_close_;
};

}  // namespace depthpane::app
