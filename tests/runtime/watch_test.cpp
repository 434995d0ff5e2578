/*
 * Exercises a watch channel whose sender hands a value, and its own end, to subscribed receivers.
 * The test thread runs the receiver's coroutine on an io_context through run_until, while sends
 * come from that same thread between runs or from a second thread during one. run_until gives none
 * when the deadline passes, so comparing its result with an event also fails on a time-out. A
 * context that has run out of work stays stopped, so restart() must come before the next run_until
 * on it.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "run_until.hpp"

namespace depthpane::runtime {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::run_until;

TEST(Watch, ReceiverSeesTheValueAndEachLaterChange) {
  asio::io_context context;
  ShutdownSender sender(false);
  auto receiver = sender.subscribe(context.get_executor());
  EXPECT_FALSE(receiver.value());

  // Sent before anyone waits: changed() has to find the change already pending, with no later
  // wake-up to rely on.
  sender.send(true);
  auto event = run_until(context, receiver.changed());
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, WatchEvent::changed);
  EXPECT_TRUE(receiver.value());
}

TEST(Watch, ChangeMadeBeforeSubscribingIsNotReported) {
  asio::io_context context;
  ShutdownSender sender(false);
  sender.send(true);
  auto receiver = sender.subscribe(context.get_executor());
  asio::steady_timer timer(context, std::chrono::milliseconds(50));
  auto outcome = run_until(context, [&]() -> asio::awaitable<int> {
    // The index names the winner: 0 for changed(), 1 for the timer. The operator cancels the loser
    // and waits for it to finish.
    auto result = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(result.index());
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 1) << "the timer must win: nothing changed after subscribing";
}

TEST(Watch, DroppedSenderIsReportedToEveryReceiver) {
  asio::io_context context;
  std::optional<ShutdownSender> sender(std::in_place, false);
  auto first = sender->subscribe(context.get_executor());
  // Cloned while the sender still lives; the end reported to the first receiver must not use up
  // the second one's report.
  auto second = first.clone();
  sender.reset();
  EXPECT_EQ(run_until(context, first.changed()), WatchEvent::sender_gone);
  context.restart();
  EXPECT_EQ(run_until(context, second.changed()), WatchEvent::sender_gone);
}

// A change followed by the sender's end: the change first, then the end.
TEST(Watch, PendingChangeIsReportedBeforeTheSendersEnd) {
  asio::io_context context;
  std::optional<ShutdownSender> sender(std::in_place, false);
  auto receiver = sender->subscribe(context.get_executor());
  // The value stays false, so this shows that a send counts as a change even when it repeats the
  // current value.
  sender->send(false);
  sender.reset();
  EXPECT_EQ(run_until(context, receiver.changed()), WatchEvent::changed);
  context.restart();
  EXPECT_EQ(run_until(context, receiver.changed()), WatchEvent::sender_gone);
}

TEST(Watch, WaitingReceiverIsWokenFromAnotherThread) {
  asio::io_context context;
  ShutdownSender sender(false);
  auto receiver = sender.subscribe(context.get_executor());
  // Declared after the sender, so the thread is joined before the sender is destroyed.
  std::jthread other([&] {
    // The receiver may or may not be waiting yet; either way it must see the change.
    sender.send(true);
  });
  EXPECT_EQ(run_until(context, receiver.changed()), WatchEvent::changed);
  EXPECT_TRUE(receiver.value());
}

TEST(Watch, CancelledWaitLeavesTheReceiverUsable) {
  asio::io_context context;
  ShutdownSender sender(false);
  auto receiver = sender.subscribe(context.get_executor());
  asio::steady_timer timer(context, std::chrono::milliseconds(10));
  auto first = run_until(context, [&]() -> asio::awaitable<std::size_t> {
    auto result = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  });
  EXPECT_EQ(first, 1u);
  sender.send(true);
  context.restart();
  EXPECT_EQ(run_until(context, receiver.changed()), WatchEvent::changed);
}

// A branch of a race that loses returns none instead of throwing, and the
// receiver still sees the next change.
TEST(Watch, AWaitThatLosesARaceReturnsQuietlyAndTheNextWaitSeesAChange) {
  asio::io_context context;
  ShutdownSender sender(false);
  auto receiver = sender.subscribe(context.get_executor());
  auto lost_with = run_until(context, [&]() -> asio::awaitable<std::optional<WatchEvent>> {
    // If the losing wait threw, the assignment below would be skipped and sender_gone would
    // remain.
    std::optional<WatchEvent> answer = WatchEvent::sender_gone;  // not what a loss gives
    auto wait = [&]() -> asio::awaitable<void> { answer = co_await receiver.changed_in_race(); };
    // The post completes almost at once, so it wins. Both branches have ended when this returns,
    // so the answer is already written.
    co_await (wait() || asio::post(asio::use_awaitable));
    co_return answer;
  });
  // Two layers of optional: the outer is empty on a time-out, the inner when the wait lost.
  ASSERT_TRUE(lost_with.has_value());
  EXPECT_EQ(*lost_with, std::nullopt);

  context.restart();
  sender.send(true);
  EXPECT_EQ(run_until(context, receiver.changed()), WatchEvent::changed);
}

TEST(Watch, AChangeRacingTheWaitAfterACancelledWaitIsSeen) {
  // A cancelled wait must not leave the receiver deaf to a change that comes
  // while it starts its next wait.
  for (int round = 0; round < 3000; ++round) {
    asio::io_context context;
    ShutdownSender sender(false);
    auto receiver = sender.subscribe(context.get_executor());
    auto lost = run_until(context, [&]() -> asio::awaitable<std::size_t> {
      auto result = co_await (receiver.changed() || asio::post(asio::use_awaitable));
      co_return result.index();
    });
    ASSERT_EQ(lost, 1u);
    context.restart();
    std::atomic<bool> go{false};
    std::jthread other([&] {
      // Spins until the coroutine is running, so that the send lands close to the start of
      // changed(). Where exactly varies, hence the many rounds.
      while (!go)
        ;
      sender.send(true);
    });
    auto seen = run_until(
        context,
        [&]() -> asio::awaitable<WatchEvent> {
          go = true;
          co_return co_await receiver.changed();
        },
        std::chrono::seconds(2));
    ASSERT_EQ(seen, WatchEvent::changed) << "round " << round;
  }
}

}  // namespace
}  // namespace depthpane::runtime
