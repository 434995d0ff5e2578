/*
 * Turns input lines into commands and their outcomes into reply lines. A line is parsed and
 * checked first; a bad one is answered on the spot, a good one goes to the command runner, whose
 * callback writes the reply. A successful `close_window` then calls the close handler.
 */
#include "headless/headless_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "app/connection.hpp"
#include "page_protocol/command_json.hpp"

namespace depthpane::app {

// The shell comes first because the state is built on it, and the runner on the state; the member
// order keeps this.
HeadlessSession::HeadlessSession(boost::asio::any_io_executor executor, const LaunchConfig& config,
                                 HeadlessShell::LineSink sink, AppOptions options)
    : shell_(std::make_shared<HeadlessShell>(std::move(sink))),
      state_(AppState::create(std::move(executor), config, shell_, std::move(options))),
      commands_(state_) {}

void HeadlessSession::on_close(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(handler);
}

void HeadlessSession::submit_line(std::string_view line) {
  auto parsed = parse_command_json(line);
  if (!parsed) {
    shell_->write_reply(nullptr, Error{"invalid JSON: " + parsed.error()});
    return;
  }
  Json message = std::move(*parsed);
  if (!message.is_object() || !message.contains("cmd")) {
    // The id is not read yet, so this reply carries null even if the line had one.
    shell_->write_reply(nullptr, Error{"a command line is a JSON object with a `cmd`"});
    return;
  }
  Json id = message.value("id", Json(nullptr));
  const Json& cmd = message["cmd"];
  if (!cmd.is_string()) {
    shell_->write_reply(id, Error{"`cmd` must be a string"});
    return;
  }
  Json args = message.value("args", Json(nullptr));
  const bool closing = cmd.get<std::string>() == "close_window";
  commands_.submit(cmd.get<std::string>(), std::move(args),
                   [this, id = std::move(id), closing](Result<Json> outcome) {
                     shell_->write_reply(id, outcome);
                     // A failed `close_window` is answered but leaves the session open.
                     if (closing && outcome)
                       closed();
                   });
}

void HeadlessSession::closed() {
  std::function<void()> handler;
  {
    // Copied under the lock and called outside it, so a handler may call on_close without
    // deadlock.
    std::lock_guard lock(mutex_);
    handler = on_close_;
  }
  if (handler)
    handler();
}

void HeadlessSession::wait_idle() {
  commands_.wait_idle();
}

void HeadlessSession::stop_connection() {
  // get() blocks until the coroutine ends and rethrows its exception, so the executor must still
  // be running.
  boost::asio::co_spawn(state_->executor(), stop_before_exit(state_), boost::asio::use_future)
      .get();
}

}  // namespace depthpane::app
