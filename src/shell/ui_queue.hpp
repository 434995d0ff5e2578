#pragma once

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
// evaluation, not one each. Posting never blocks on the window's thread.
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
  using Item = std::variant<EventBatch, Action>;

  struct Limits {
    std::size_t max_batch_events = 2000;
    std::size_t max_batch_bytes = 4 << 20;
  };

  explicit UiQueue(Wake wake) : UiQueue(std::move(wake), Limits{}) {}
  UiQueue(Wake wake, Limits limits) : wake_(std::move(wake)), limits_(limits) {}

  // Any thread. `payload_json` is the event's payload as JSON text.
  void post_event(std::string_view name, std::string_view payload_json);
  // Any thread. Runs on the window's thread after everything posted before it.
  void post_action(Action action);

  // Window's thread: the next batch or action, or none when the queue is empty
  // (the next post wakes the window's thread again). A batch holds as many of
  // the queued consecutive events as the limits allow.
  std::optional<Item> next();

  // Window's thread, once the window is gone: events are dropped from now on
  // and nothing wakes the window's thread any more. Queued actions are
  // destroyed here, unrun, because what they hold belongs to the window's
  // thread; call it again after the core has stopped for those posted since.
  void close();

 private:
  void wake_if_idle(std::unique_lock<std::mutex>& lock);

  Wake wake_;
  Limits limits_;
  std::mutex mutex_;
  // Events are kept as their JSON item text {"event":...,"payload":...}.
  std::deque<std::variant<std::string, Action>> items_;
  bool awake_ = false;
  bool closed_ = false;
};

}  // namespace depthpane::shell
