// The feed status board on its own: which reports become `feed-status`
// events, which are dropped, and what `get_state` reads from it.

#include "app/feed_status_board.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording_shell.hpp"

namespace depthpane::app {
namespace {

using feed::FeedState;
using std::chrono::system_clock;
using testing::events_named;
using testing::Json;

// Drives one board through the handles that start() returns and compares the events its shell
// recorded, and what status() reads, with exact expected values. Starting a feed makes the new
// handle the one that counts; a second start or a stop of the same feed cuts the earlier handle
// off. A message time alone emits nothing: it travels with the next change of state or with a
// refresh. Payloads are compared as JSON text, so field order is checked too.
const system_clock::time_point kAt = system_clock::time_point(std::chrono::milliseconds(1000));
// kAt is 1000 ms and kLater 1250 ms after the epoch, the numbers seen in the expected payloads.
const system_clock::time_point kLater = kAt + std::chrono::milliseconds(250);

class Board : public ::testing::Test {
 protected:
  // The feed-status payloads emitted so far, as JSON text.
  std::vector<std::string> emitted() const {
    std::vector<std::string> out;
    for (const auto& payload : events_named(shell->events.lines(), event_name::kFeedStatus))
      out.push_back(payload.dump());
    return out;
  }

  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  // Initialized from shell, so it has to be declared after it.
  std::shared_ptr<FeedStatusBoard> board = std::make_shared<FeedStatusBoard>(shell);
};

const std::string kL2Connecting =
    R"({"feed":"l2","state":"connecting","last_message_ms":null,"next_attempt_ms":null,"error":null})";

TEST_F(Board, EachChangeIsEmittedOnceWithItsFieldsInOrder) {
  auto l2 = board->start(FeedName::l2);
  l2->connecting();  // the transport's first report: no change
  l2->live();
  l2->live();
  // Emits nothing by itself; the 1000 first shows in the reconnecting event that follows.
  l2->message_received(kAt);
  l2->reconnecting(kLater, "L2 WS error: Connection reset by peer");
  l2->reconnecting(kLater, "L2 WS error: Connection reset by peer");
  // Same state, but a new attempt time and no error, so it is an event again: 1250 + 5000 gives
  // 6250.
  l2->reconnecting(kLater + std::chrono::seconds(5), std::nullopt);
  l2->closed();
  EXPECT_EQ(
      emitted(),
      (std::vector<std::string>{
          kL2Connecting,
          R"({"feed":"l2","state":"live","last_message_ms":null,"next_attempt_ms":null,"error":null})",
          R"({"feed":"l2","state":"reconnecting","last_message_ms":1000,"next_attempt_ms":1250,)"
          R"("error":"L2 WS error: Connection reset by peer"})",
          R"({"feed":"l2","state":"reconnecting","last_message_ms":1000,"next_attempt_ms":6250,)"
          R"("error":null})",
          R"({"feed":"l2","state":"closed","last_message_ms":1000,"next_attempt_ms":null,"error":null})",
      }));
}

TEST_F(Board, ReportsOfAReplacedOrStoppedTaskNeverReachThePage) {
  auto first = board->start(FeedName::l2);
  first->live();
  // This start emits its own connecting event, and from here on the reports made through first are
  // ignored.
  auto second = board->start(FeedName::l2);
  first->reconnecting(kLater, "L2 WS error: Connection reset by peer");
  first->closed();
  second->live();
  auto luld = board->start(FeedName::luld);
  luld->live();
  // The stop itself emits closed, so the two reports of second after it add nothing.
  board->stop(FeedName::l2);
  second->reconnecting(kLater, "L2 WS error: late");
  second->closed();
  board->stop(FeedName::l2);  // already closed: nothing new

  std::vector<std::string> states;
  for (const auto& payload : events_named(shell->events.lines(), event_name::kFeedStatus))
    states.push_back(payload["feed"].get<std::string>() + " " +
                     payload["state"].get<std::string>());
  EXPECT_EQ(states,
            (std::vector<std::string>{"l2 connecting", "l2 live", "l2 connecting", "l2 live",
                                      "luld connecting", "luld live", "l2 closed"}));
  EXPECT_EQ(board->status(FeedName::luld).state, FeedState::live) << "the feeds are apart";
}

TEST_F(Board, AReplacedTaskReportingAllTheWhileIsCutOffAtTheReplacement) {
  auto old = board->start(FeedName::l2);
  std::atomic<bool> go_on{true};
  std::thread reporting([&] {
    while (go_on) {
      // Alternating two states makes each report a change, so events keep flowing until the handle
      // is cut off.
      old->live();
      old->reconnecting(kLater, "L2 WS error: again");
    }
  });
  // Twenty events prove that the thread is busy reporting before the replacement races with it.
  ASSERT_TRUE(shell->events.wait_until([](const std::vector<Json>& lines) {
    return events_named(lines, event_name::kFeedStatus).size() >= 20;
  }));
  board->start(FeedName::l2);
  // Whatever the old task reported before the replacement came first; from
  // the replacement's own event on, nothing of it.
  const std::size_t replaced_at = shell->events.size();
  for (int i = 0; i < 1000; ++i)
    old->live();
  go_on = false;
  // Joined before the lines are read, so that a late report would be among them and fail the size
  // check.
  reporting.join();
  const auto lines = shell->events.lines();
  ASSERT_GE(lines.size(), replaced_at);
  EXPECT_EQ(lines[replaced_at - 1]["payload"].dump(), kL2Connecting);
  EXPECT_EQ(lines.size(), replaced_at);
}

TEST_F(Board, RefreshSendsANewerMessageTimeOfALiveFeedOnly) {
  auto l2 = board->start(FeedName::l2);
  auto luld = board->start(FeedName::luld);
  l2->message_received(kAt);
  luld->message_received(kAt);
  board->refresh();
  EXPECT_EQ(emitted().size(), 2u) << "not live yet: the two connecting events only";

  // This change already carries the time 1000, so the two refreshes after it have nothing newer to
  // send.
  l2->live();
  board->refresh();
  board->refresh();
  l2->message_received(kLater);
  // 1250 and 1251 both arrive before the next refresh, which sends just 1251; the refresh after
  // that is silent.
  l2->message_received(kLater + std::chrono::milliseconds(1));
  board->refresh();
  board->refresh();
  const auto all = emitted();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(
      all[2],
      R"({"feed":"l2","state":"live","last_message_ms":1000,"next_attempt_ms":null,"error":null})");
  EXPECT_EQ(
      all[3],
      R"({"feed":"l2","state":"live","last_message_ms":1251,"next_attempt_ms":null,"error":null})")
      << "one event for the messages between two refreshes, with the newest time";
}

TEST_F(Board, StatusIsCurrentAndAStopKeepsTheLastMessageTime) {
  EXPECT_EQ(board->status(FeedName::l2), feed::FeedStatus{}) << "never started: closed";
  board->stop(FeedName::luld);
  EXPECT_TRUE(emitted().empty()) << "stopping what never ran changes nothing";

  auto l2 = board->start(FeedName::l2);
  l2->live();
  l2->message_received(kAt);
  EXPECT_EQ(board->status(FeedName::l2).last_message_ms, 1000) << "before any refresh";
  board->stop(FeedName::l2);
  const auto closed = board->status(FeedName::l2);
  EXPECT_EQ(closed.state, FeedState::closed);
  EXPECT_EQ(closed.last_message_ms, 1000);
  // Reported through a handle whose feed was stopped, so 1250 must not replace 1000.
  l2->message_received(kLater);
  EXPECT_EQ(board->status(FeedName::l2).last_message_ms, 1000) << "the stopped task is let go";

  board->start(FeedName::l2);
  EXPECT_EQ(board->status(FeedName::l2).state, FeedState::connecting);
  EXPECT_FALSE(board->status(FeedName::l2).last_message_ms) << "a new task starts without one";
}

}  // namespace
}  // namespace depthpane::app
