#include "app/command_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "app/command_table.hpp"
#include "app/commands.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

void CommandRunner::submit(std::string name, Json args, Completion done) {
  // A name the table does not know queues like an ordered command, so its
  // refusal comes back in the order it was sent.
  const Command* known = find_command(name);
  const bool ordered = known == nullptr || known->order == Order::ordered;
  Pending command{std::move(name), std::move(args), std::move(done)};
  {
    std::lock_guard lock(mutex_);
    ++running_;
    if (ordered) {
      if (ordered_running_) {
        ordered_queue_.push_back(std::move(command));
        return;
      }
      ordered_running_ = true;
    }
  }
  start(std::move(command), ordered);
}

void CommandRunner::start(Pending command, bool ordered) {
  asio::co_spawn(state_->executor(), run(std::move(command), ordered), asio::detached);
}

// One coroutine per command: its steps never overlap, so it needs no strand.
asio::awaitable<void> CommandRunner::run(Pending command, bool ordered) {
  try {
    command.done(co_await invoke_command(state_, std::move(command.name), std::move(command.args)));
  } catch (const std::exception& error) {
    command.done(Error{error.what()});
  }
  finished(ordered);
}

void CommandRunner::finished(bool ordered) {
  std::optional<Pending> next;
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (ordered) {
      if (ordered_queue_.empty()) {
        ordered_running_ = false;
      } else {
        next.emplace(std::move(ordered_queue_.front()));
        ordered_queue_.pop_front();
      }
    }
  }
  idle_.notify_all();
  if (next)
    start(std::move(*next), true);
}

void CommandRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace depthpane::app
