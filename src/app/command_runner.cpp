#include "app/command_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "app/commands.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

void CommandRunner::submit(std::string name, Json args, Completion done) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  asio::co_spawn(state_->executor(), run(std::move(name), std::move(args), std::move(done)),
                 asio::detached);
}

// One coroutine per command: its steps never overlap, so it needs no strand.
asio::awaitable<void> CommandRunner::run(std::string name, Json args, Completion done) {
  try {
    done(co_await invoke_command(state_, std::move(name), std::move(args)));
  } catch (const std::exception& error) {
    done(Error{error.what()});
  }
  finished();
}

void CommandRunner::finished() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

void CommandRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace depthpane::app
