// The queue from the core's threads to the window's thread: order, batching,
// wake-ups and closing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge_script.hpp"
#include "shell/ui_queue.hpp"

namespace depthpane::shell {
namespace {

using nlohmann::json;

// The events of a batch, parsed back out of its script.
json batch_events(const UiQueue::EventBatch& batch) {
  // The view points into `batch.script`, so the batch must outlive this call's parsing. The
  // returned document owns its data.
  std::string_view script = batch.script;
  EXPECT_TRUE(script.starts_with(kDeliverCallPrefix)) << script;
  EXPECT_TRUE(script.ends_with(kDeliverCallSuffix)) << script;
  // The prefix ends in the opening bracket and the suffix starts with the closing one. Leaving one
  // character of each turns the script's argument into a complete JSON array.
  script.remove_prefix(kDeliverCallPrefix.size() - 1);  // keep the '['
  script.remove_suffix(kDeliverCallSuffix.size() - 1);  // keep the ']'
  return json::parse(script);
}

// Drains the queue as the window's thread does at `now`, writing what it
// takes as "event-name,..." for a batch, "!" for an action and "hold" for a
// hold, which ends the draining.
std::vector<std::string> drain(UiQueue& queue,
                               UiQueue::Clock::time_point now = UiQueue::Clock::now()) {
  std::vector<std::string> taken;
  while (auto item = queue.next(now)) {
    // The held events stay in the queue, so the loop has to stop here instead of asking again with
    // the same `now`.
    if (std::holds_alternative<UiQueue::Hold>(*item)) {
      taken.push_back("hold");
      break;
    }
    if (auto* action = std::get_if<UiQueue::Action>(&*item)) {
      (*action)();
      taken.push_back("!");
      continue;
    }
    std::string names;
    // Parsing each batch also checks its script, so every test that drains events verifies the
    // wrapping too.
    for (const auto& event : batch_events(std::get<UiQueue::EventBatch>(*item)))
      names += (names.empty() ? "" : ",") + event["event"].get<std::string>();
    taken.push_back(names);
  }
  return taken;
}

TEST(UiQueue, ConsecutiveEventsLeaveAsOneBatchAndActionsKeepTheirPlace) {
  int wakes = 0;
  UiQueue queue([&] { ++wakes; });
  // The numbers recorded here show that actions ran in posting order, which the "!" marks alone
  // can't tell.
  std::vector<int> ran;
  queue.post_event("a", "1");
  queue.post_event("b", "2");
  queue.post_action([&] { ran.push_back(1); });
  queue.post_event("c", "3");
  queue.post_action([&] { ran.push_back(2); });
  queue.post_action([&] { ran.push_back(3); });
  queue.post_event("d", "4");
  EXPECT_EQ(wakes, 1) << "one wake-up per busy period";

  // An action ends the batch before it: "a" and "b" merge, "c" stands alone between two actions,
  // and "d" can't join "c". Adjacent actions are still handed out one by one.
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"a,b", "!", "c", "!", "!", "d"}));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  queue.post_event("e", "5");
  EXPECT_EQ(wakes, 2) << "an empty queue wakes the window's thread again";
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"e"}));
}

// Events that may wait (trades between two books) leave with the next event
// that may not, or with an action, or when the oldest has waited its time.
TEST(UiQueue, EventsThatMayWaitLeaveWithTheNextFrameOrAtTheirTime) {
  using enum UiQueue::Delivery;
  // An hour is far longer than the test runs, so no event comes due by itself. The test reaches
  // the time limit by passing a later `now`.
  constexpr auto kHold = std::chrono::hours(1);
  int wakes = 0;
  UiQueue queue([&] { ++wakes; }, {.hold = kHold});

  // Read before posting, this gives the lower bound for `until`; a reading after `next()` gives
  // the upper one. The deadline is the posting time plus the hold, and the exact posting time
  // isn't visible here.
  const auto first_posted = UiQueue::Clock::now();
  queue.post_event("trade", "1", with_next_frame);
  EXPECT_EQ(wakes, 1) << "the window's thread learns that something waits";
  auto item = queue.next();
  ASSERT_TRUE(item && std::holds_alternative<UiQueue::Hold>(*item));
  const auto until = std::get<UiQueue::Hold>(*item).until;
  EXPECT_GE(until, first_posted + kHold);
  EXPECT_LE(until, UiQueue::Clock::now() + kHold);
  queue.post_event("trade", "2", with_next_frame);
  EXPECT_EQ(wakes, 1) << "a held queue is not woken by more events that may wait";
  // An event that may not wait releases the held ones as well. They leave ahead of it in the same
  // batch, so posting order survives the hold.
  queue.post_event("depth", "3", now);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"trade,trade,depth"}));

  queue.post_event("trade", "4", with_next_frame);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"hold"}));
  queue.post_action([] {});
  // The third wake-up came from "trade" 4, posted to an emptied queue, and the fourth from the
  // action, although that queue was already holding an event.
  EXPECT_EQ(wakes, 4) << "an action does not wait";
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"trade", "!"}));

  queue.post_event("trade", "5", with_next_frame);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"hold"}));
  // This `now` is read after the event was posted, so adding the full hold lands on or after its
  // deadline.
  EXPECT_EQ(drain(queue, UiQueue::Clock::now() + kHold), (std::vector<std::string>{"trade"}))
      << "at its time the oldest leaves without waiting any longer";
  EXPECT_FALSE(queue.next());

  // With the default options there is no hold, and an event that may wait is handed out at the
  // first request.
  UiQueue without_hold([] {});
  without_hold.post_event("trade", "6", with_next_frame);
  EXPECT_EQ(drain(without_hold), (std::vector<std::string>{"trade"}));
}

TEST(UiQueue, PayloadsArriveIntact) {
  UiQueue queue([] {});
  const std::string payload =
      R"({"symbol":"ÄBC","text":"\u2028 </script> \"q\"","n":[1,2.5,null]})";
  queue.post_event("company-info", payload);
  // A payload is already JSON text, whereas a name is a plain string that must be escaped when the
  // script is built. The quote in this name would break the array otherwise.
  queue.post_event("quote\"name", "null");
  auto item = queue.next();
  ASSERT_TRUE(item);
  auto events = batch_events(std::get<UiQueue::EventBatch>(*item));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "company-info");
  EXPECT_EQ(events[0]["payload"], json::parse(payload));
  EXPECT_EQ(events[1]["event"], "quote\"name");
  EXPECT_TRUE(events[1]["payload"].is_null());
  EXPECT_EQ(std::get<UiQueue::EventBatch>(*item).count, 2u);
}

TEST(UiQueue, BatchesRespectTheLimits) {
  UiQueue by_count([] {}, {.max_batch_events = 2, .max_batch_bytes = 1 << 20});
  for (const char* name : {"a", "b", "c", "d", "e"})
    by_count.post_event(name, "0");
  // Five events with a limit of two give batches of two, two and one; the rest isn't held back
  // until a batch is full.
  EXPECT_EQ(drain(by_count), (std::vector<std::string>{"a,b", "c,d", "e"}));

  // A batch always carries at least one event, however large.
  UiQueue by_size([] {}, {.max_batch_events = 100, .max_batch_bytes = 80});
  // With its quotes this payload is 202 bytes, over the limit of 80 by itself. It therefore leaves
  // alone, and neither "a,b" before it nor "c" after it may share its batch.
  const std::string big = "\"" + std::string(200, 'x') + "\"";
  by_size.post_event("a", "0");
  by_size.post_event("b", "0");
  by_size.post_event("big", big);
  by_size.post_event("c", "0");
  EXPECT_EQ(drain(by_size), (std::vector<std::string>{"a,b", "big", "c"}));
}

TEST(UiQueue, ClosingDropsEventsAndDestroysActionsUnrunOnTheClosingThread) {
  int wakes = 0;
  UiQueue queue([&] { ++wakes; });
  // The use count tells whether an action still exists: one reference is the test's own, and each
  // stored action that captured `held` adds one.
  auto held = std::make_shared<int>(0);
  bool ran = false;
  queue.post_event("a", "1");
  queue.post_action([held, &ran] { ran = true; });
  queue.close();
  EXPECT_EQ(held.use_count(), 1) << "the queued action was destroyed by close()";
  EXPECT_FALSE(queue.next());

  // After closing, events and actions differ: neither can be taken out, but the action stays
  // stored, so its captures aren't destroyed on the posting thread. A second close() releases it.
  queue.post_event("late", "1");
  queue.post_action([held, &ran] { ran = true; });
  EXPECT_EQ(wakes, 1) << "nothing wakes the window's thread after closing";
  EXPECT_FALSE(queue.next());
  EXPECT_EQ(held.use_count(), 2) << "kept until the closing thread drops it";
  queue.close();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST(UiQueue, PostsFromManyThreadsAllArriveInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // The callback runs on whichever thread posts, so this counter must be atomic.
  std::atomic<int> wakes{0};
  UiQueue queue([&] { wakes.fetch_add(1); }, {.max_batch_events = 64, .max_batch_bytes = 1 << 20});

  std::atomic<bool> posting_done{false};
  std::vector<std::vector<int>> seen(kThreads);
  // A plain int is enough: actions run only on the `window` thread, and the test reads the total
  // after joining it.
  int actions = 0;
  std::thread window([&] {
    for (;;) {
      // The flag must be read before draining. Once it is true all posts are in the queue, so the
      // drain that follows takes the last of them. Read after the drain, it could miss items
      // posted between the final empty `next()` and the flag being set.
      const bool finished = posting_done.load();
      while (auto item = queue.next()) {
        if (auto* action = std::get_if<UiQueue::Action>(&*item)) {
          (*action)();
          continue;
        }
        // This queue has no hold, so whatever isn't an action is a batch.
        for (const auto& event : batch_events(std::get<UiQueue::EventBatch>(*item)))
          seen[event["payload"][0].get<int>()].push_back(event["payload"][1].get<int>());
      }
      if (finished)
        return;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The payload carries the thread and its running number, for example "[2,17]", so the
        // reader can sort events by sender.
        queue.post_event("e", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
        if (t == 0 && i % 100 == 0)
          queue.post_action([&actions] { ++actions; });
      }
    });
  for (auto& poster : posters)
    poster.join();
  // Set only after every poster has been joined; the reader takes it to mean that no more posts
  // will come.
  posting_done = true;
  window.join();

  for (int t = 0; t < kThreads; ++t) {
    // The size is asserted first, so the indexing below stays in range.
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach)) << t;
    // Matching index and value rules out lost, doubled and swapped events within one thread. How
    // the threads interleave is left open.
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_EQ(actions, kEach / 100);
  // How often the queue runs empty depends on scheduling, so only a lower bound can be checked.
  EXPECT_GE(wakes.load(), 1);
}

}  // namespace
}  // namespace depthpane::shell
