/*
 * Turns lines of JSON into commands and writes a reply for each. A line is parsed and checked on
 * the calling thread, then its command runs as a coroutine on the executor, so replies may come in
 * another order than the lines; the caller's `id` ties them together. A counter under the mutex
 * tracks commands in flight, which lets a thread block until they have all finished.
 */
#include "app/headless_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <utility>

#include "app/commands.hpp"
#include "app/connection.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

HeadlessSession::HeadlessSession(asio::any_io_executor executor, const LaunchConfig& config,
                                 HeadlessShell::LineSink sink, AppOptions options)
    : shell_(std::make_shared<HeadlessShell>(std::move(sink))),
      state_(AppState::create(std::move(executor), config, shell_, std::move(options))) {}

void HeadlessSession::on_close(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(handler);
}

void HeadlessSession::submit_line(std::string_view line) {
  Json message;
  try {
    message = Json::parse(line);
  } catch (const Json::parse_error& error) {
    // Text that does not parse yields no id, so the reply carries null.
    shell_->write_reply(nullptr, Error{std::string("invalid JSON: ") + error.what()});
    return;
  }
  if (!message.is_object() || !message.contains("cmd")) {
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
  {
    // Counted before the coroutine is started: on another thread it could finish first and lower
    // the count before it was raised.
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // One coroutine per command: its steps never overlap, so it needs no strand.
  asio::co_spawn(state_->executor(),
                 run_command(std::move(id), cmd.get<std::string>(), std::move(args)),
                 asio::detached);
}

asio::awaitable<void> HeadlessSession::run_command(Json id, std::string name, Json args) {
  const bool closing = name == "close_window";
  bool closed = false;
  // An exception from the command becomes an error reply, so the count is still lowered afterwards
  // and a thread in `wait_idle` is not left waiting.
  try {
    auto outcome = co_await invoke_command(state_, std::move(name), std::move(args));
    closed = closing && outcome.ok();
    shell_->write_reply(id, outcome);
  } catch (const std::exception& error) {
    shell_->write_reply(id, Error{error.what()});
  }
  finished(closed);
}

void HeadlessSession::finished(bool closing) {
  // The handler is copied under the lock but called after its release, so it can call back into
  // this session without deadlocking on the mutex. By then the reply to the closing command has
  // been written.
  std::function<void()> close_handler;
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (closing)
      close_handler = on_close_;
  }
  idle_.notify_all();
  if (close_handler)
    close_handler();
}

void HeadlessSession::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void HeadlessSession::stop_connection() {
  // Blocks the calling thread until the coroutine ends and rethrows its exception. Called from the
  // only thread that runs the executor, it would wait for ever.
  asio::co_spawn(state_->executor(), stop_before_exit(state_), asio::use_future).get();
}

}  // namespace depthpane::app
