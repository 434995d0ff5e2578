/*
 * Runs reconnect_loop on a local io_context against scripted attempt outcomes and checks how many
 * attempts it makes and which feed statuses it reports. A test fills a Script, the fixture starts
 * the loop as a coroutine that draws each outcome from next_attempt, and the reporter appends each
 * status to reported_, which the assertions read afterwards. The shutdown signal belongs to the
 * fixture, so a test can change it while the loop is pausing.
 */
#include "feed/reconnect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_support.hpp"
#include "runtime/watch.hpp"

namespace depthpane::feed {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Next = AttemptEnd::Next;

// The attempts' outcomes in order, and how many were asked for.
struct Script {
  std::vector<AttemptEnd> ends;
  std::size_t attempts = 0;
};

boost::asio::awaitable<AttemptEnd> next_attempt(Script& script) {
  // The index is taken before the increment, so attempts counts this call too. An attempt beyond
  // the script makes at() throw instead of reading past the end.
  co_return script.ends.at(script.attempts++);
}

class ReconnectLoopTest : public ::testing::Test {
 protected:
  // Runs the loop until it ends; false when it did not by the deadline.
  bool run_loop(Script& script, std::chrono::steady_clock::duration delay) {
    auto loop = spawn(io_, with_done(script, delay));
    return run_until_done(io_, *loop);
  }

  // Holds the script by reference across suspensions, so the caller's Script must outlive the
  // spawned loop.
  boost::asio::awaitable<bool> with_done(Script& script,
                                         std::chrono::steady_clock::duration delay) {
    co_await reconnect_loop(shutdown_, status_, delay, [&] { return next_attempt(script); });
    co_return true;
  }

  std::vector<FeedState> states() const {
    std::vector<FeedState> out;
    for (const auto& status : reported_)
      out.push_back(status.state);
    return out;
  }

  boost::asio::io_context io_;
  // Optional so that a test can destroy the sender while the receiver is still in use. It must
  // stay declared after io_ and before shutdown_, whose initializer subscribes through both.
  std::optional<runtime::ShutdownSender> sender_{runtime::ShutdownSender(false)};
  runtime::ShutdownReceiver shutdown_ = sender_->subscribe(io_.get_executor());
  std::vector<FeedStatus> reported_;
  FeedStatusReporter status_{[this](const FeedStatus& status) { reported_.push_back(status); }};
};

// Attempts follow one another until one ends the task; a pause is reported
// with what ended the attempt before it, an immediate reconnection is not,
// and the feed is reported closed at the end.
TEST_F(ReconnectLoopTest, AttemptsUntilOneEndsTheTask) {
  struct Case {
    std::string name;
    std::vector<AttemptEnd> ends;
    std::vector<FeedState> states;
    // One entry for each reconnecting status, in order; nullopt stands for a pause reported
    // without an error.
    std::vector<std::optional<std::string>> pause_errors;
  };
  const std::vector<Case> cases = {
      {"the first ends it", {{Next::end}}, {FeedState::closed}, {}},
      {"a failure pauses with its text",
       {{Next::pause, "connect failed"}, {Next::end}},
       {FeedState::reconnecting, FeedState::closed},
       {"connect failed"}},
      {"an orderly end pauses without an error",
       {{Next::pause}, {Next::pause, "lost"}, {Next::end}},
       {FeedState::reconnecting, FeedState::reconnecting, FeedState::closed},
       {std::nullopt, "lost"}},
      {"an immediate reconnection reports no pause",
       {{Next::reconnect_now}, {Next::reconnect_now}, {Next::end}},
       {FeedState::closed},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so statuses left from the previous case would otherwise be
    // counted again.
    reported_.clear();
    Script script{c.ends};
    ASSERT_TRUE(run_loop(script, 0s));
    EXPECT_EQ(script.attempts, c.ends.size());
    EXPECT_EQ(states(), c.states);
    std::vector<std::optional<std::string>> pause_errors;
    for (const auto& status : reported_)
      if (status.state == FeedState::reconnecting)
        pause_errors.push_back(status.error);
    EXPECT_EQ(pause_errors, c.pause_errors);
  }
}

TEST_F(ReconnectLoopTest, ThePauseNamesTheNextAttemptsTime) {
  Script script{{{Next::pause, "lost"}, {Next::end}}};
  // Taken before the loop starts, so it is the earliest time a 50 ms pause can name: started at
  // 1000, the bound is 1050, and a pause beginning at 1003 names 1053.
  const auto before = epoch_ms(std::chrono::system_clock::now() + 50ms);
  ASSERT_TRUE(run_loop(script, 50ms));
  const auto after = epoch_ms(std::chrono::system_clock::now());
  ASSERT_EQ(states(), (std::vector<FeedState>{FeedState::reconnecting, FeedState::closed}));
  ASSERT_TRUE(reported_[0].next_attempt_ms);
  EXPECT_GE(*reported_[0].next_attempt_ms, before);
  EXPECT_LE(*reported_[0].next_attempt_ms, after) << "the next attempt came after the pause";
}

// Whatever the signal says, a change of it, or its sender gone, cuts the
// pause short and ends the task without another attempt.
TEST_F(ReconnectLoopTest, AnyChangeOfTheSignalDuringThePauseEndsTheTask) {
  const std::vector<
      std::pair<std::string, std::function<void(std::optional<runtime::ShutdownSender>&)>>>
      changes = {
          {"turned true", [](auto& sender) { sender->send(true); }},
          {"sent false again", [](auto& sender) { sender->send(false); }},
          {"sender gone", [](auto& sender) { sender.reset(); }},
      };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // An earlier case has changed or destroyed the sender, so each one starts with a new sender at
    // false and a receiver subscribed to it.
    sender_.emplace(false);
    shutdown_ = sender_->subscribe(io_.get_executor());
    reported_.clear();
    Script script{{{Next::pause, "lost"}, {Next::end}}};
    // With an hour's pause, the delay running out cannot be what ends the loop.
    auto loop = spawn(io_, with_done(script, 1h));
    // Lets the loop make its first attempt and reach the pause, so that the change below arrives
    // during it.
    run_ready(io_);
    ASSERT_FALSE(loop->done()) << "pausing";
    change(sender_);
    ASSERT_TRUE(run_until_done(io_, *loop));
    EXPECT_EQ(script.attempts, 1u);
    EXPECT_EQ(states(), (std::vector<FeedState>{FeedState::reconnecting, FeedState::closed}));
  }
}

}  // namespace
}  // namespace depthpane::feed
