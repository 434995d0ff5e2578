#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace depthpane::shell {

// The one way from the core's threads to the window's thread. Events and
// window actions (command replies, the title, keeping above, closing) are
// queued in the order they are posted, and the window's thread takes them in
// that order. Consecutive events leave as one batch: the whole batch becomes
// one script evaluation in the page, so a burst of trades costs one
// evaluation, not one each. An event that may wait for the next frame waits,
// up to a bound, for one that makes a frame (or for an action), so that what
// arrives between two of those is drawn with the next one instead of in a
// frame of its own. Posting never blocks on the window's thread.
class UiQueue {
 public:
  // Asks the window's thread to call next() until it returns none. Called from
  // the posting thread, once per busy period: not again until next() has
  // returned none.
  using Wake = std::function<void()>;

  // A batch of events as the text of one script that delivers them to the page.
  struct EventBatch {
    std::string script;
    std::size_t count = 0;
  };
  using Action = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  // Only events that may wait are queued: ask again at `until` (or when woken).
  struct Hold {
    Clock::time_point until;
  };
  using Item = std::variant<EventBatch, Action, Hold>;

  enum class Delivery { now, with_next_frame };

  struct Limits {
    std::size_t max_batch_events = 2000;
    std::size_t max_batch_bytes = 4 << 20;
    // The longest an event posted `with_next_frame` waits (zero: it does not).
    Clock::duration hold = Clock::duration::zero();
  };

  explicit UiQueue(Wake wake) : UiQueue(std::move(wake), Limits{}) {}
  UiQueue(Wake wake, Limits limits) : wake_(std::move(wake)), limits_(limits) {}

  // Any thread. `payload_json` is the event's payload as JSON text.
  void post_event(std::string_view name, std::string_view payload_json,
                  Delivery delivery = Delivery::now);
  // Any thread. Runs on the window's thread after everything posted before it.
  void post_action(Action action);

  // Window's thread: the next batch or action, or none when the queue is empty
  // (the next post wakes the window's thread again). A batch holds as many of
  // the queued consecutive events as the limits allow. A Hold when every
  // queued event may still wait at `now`: only a post that must not wait wakes
  // the window's thread before the Hold's time.
  std::optional<Item> next(Clock::time_point now = Clock::now());

  // Window's thread, once the window is gone: events are dropped from now on
  // and nothing wakes the window's thread any more. Queued actions are
  // destroyed here, unrun, because what they hold belongs to the window's
  // thread; call it again after the core has stopped for those posted since.
  void close();

 private:
  // An event as its JSON item text {"event":...,"payload":...}.
  struct QueuedEvent {
    std::string text;
    bool may_wait = false;
    Clock::time_point posted;
  };

  void wake_if_idle(std::unique_lock<std::mutex>& lock);

  Wake wake_;
  Limits limits_;
  std::mutex mutex_;
  std::deque<std::variant<QueuedEvent, Action>> items_;
  std::size_t must_not_wait_ = 0;  // queued actions and events that may not wait
  bool awake_ = false;             // a wake-up is on its way or the queue is being drained
  bool holding_ = false;           // the window's thread was told to come back later
  bool closed_ = false;
};

}  // namespace depthpane::shell
