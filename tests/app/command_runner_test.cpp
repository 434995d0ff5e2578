/*
 * Checks in which order submitted commands run: some wait for their turn in the order sent, while
 * the reads and closing the window overtake them. Holding the connect lock stalls the first
 * ordered command, which separates the commands that answer at once from those queued behind it.
 * Each completion callback appends to one mutex-guarded list, and the test reads the order from
 * there.
 */
#include "app/command_runner.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recording_shell.hpp"

namespace depthpane::app {
namespace {

// The outcomes of submitted commands, in the order they completed.
class Completions {
 public:
  // The callback keeps a pointer to this object, which therefore has to outlive every command
  // submitted with it.
  CommandRunner::Completion of(std::string name) {
    return [this, name = std::move(name)](Result<Json> outcome) {
      std::lock_guard lock(mutex_);
      completed_.emplace_back(name, std::move(outcome));
      changed_.notify_all();
    };
  }

  // Completions that arrived before the call count too, since the size is tested under the lock.
  // Returns false after ten seconds, so a stuck command fails the test instead of hanging it.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return completed_.size() >= count; });
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, outcome] : completed_)
      names.push_back(name);
    return names;
  }

  // Returns a copy, because a later completion may reallocate the list once the lock is released.
  Result<Json> outcome(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [completed, outcome] : completed_)
      if (completed == name)
        return outcome;
    return Error{"not completed"};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Result<Json>>> completed_;
};

// `disconnect` takes the connect lock; held here, it keeps `disconnect`
// running for as long as the test wants, with commands submitted behind it.
TEST(CommandRunner, OrderedCommandsStartInTurnAndTheOthersAtOnce) {
  boost::asio::thread_pool pool(2);
  LaunchConfig config;
  config.remote = "ws://127.0.0.1:9/api/ws/l2";
  config.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
  config.depth = 5;
  auto shell = std::make_shared<testing::RecordingShell>();
  auto state = AppState::create(pool.get_executor(), config, shell);
  CommandRunner runner(state);
  Completions completions;

  ASSERT_TRUE(state->connect_lock.try_lock());
  runner.submit("disconnect", nullptr, completions.of("disconnect"));
  runner.submit("set_depth", Json{{"depth", 50}}, completions.of("set_depth"));
  runner.submit("no_such_command", nullptr, completions.of("no_such_command"));
  runner.submit("get_state", nullptr, completions.of("get_state"));
  runner.submit("get_settings", nullptr, completions.of("get_settings"));
  runner.submit("close_window", nullptr, completions.of("close_window"));

  // The reads and `close_window` answer while `disconnect` waits; nothing
  // queued behind it has run.
  ASSERT_TRUE(completions.wait_for(3));
  // The three run independently of each other, so their order is open; sorting takes it out of the
  // comparison.
  auto at_once = completions.names();
  std::sort(at_once.begin(), at_once.end());
  EXPECT_EQ(at_once, (std::vector<std::string>{"close_window", "get_settings", "get_state"}));
  auto snapshot = completions.outcome("get_state");
  ASSERT_TRUE(snapshot) << snapshot.error();
  // `set_depth` with 50 was submitted before `get_state`, yet the snapshot still shows 5 because
  // the change waits behind `disconnect`.
  EXPECT_EQ((*snapshot)["depth"], 5);
  EXPECT_EQ(state->depth.get(), 5u);
  EXPECT_EQ(shell->close_requests(), 1);
  EXPECT_TRUE(shell->events.lines().empty()) << "disconnect has not stopped anything yet";

  // Lets `disconnect` go on; the list is complete only after wait_idle() has returned.
  state->connect_lock.unlock();
  runner.wait_idle();
  // Then the ordered ones, one after the other, in the order they were sent.
  const auto names = completions.names();
  // The size has to be certain before names.begin() + 3 is formed: three commands answered at
  // once, three in turn.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"disconnect", "set_depth", "no_such_command"}));
  EXPECT_EQ(state->depth.get(), 50u);
  // An unknown name is not refused on submission: it takes its place in the queue and fails
  // through its completion.
  EXPECT_EQ(completions.outcome("no_such_command").error(), "command `no_such_command` not found");
  pool.join();
}

}  // namespace
}  // namespace depthpane::app
