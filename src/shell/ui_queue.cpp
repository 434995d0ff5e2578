#include "shell/ui_queue.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "shell/bridge_script.hpp"

namespace depthpane::shell {

void UiQueue::post_event(std::string_view name, std::string_view payload_json, Delivery delivery) {
  // The payload is already JSON text; splice it in rather than parse it again.
  std::string item = R"({"event":)";
  item += nlohmann::json(name).dump();
  item += R"(,"payload":)";
  item += payload_json;
  item += '}';
  const bool may_wait = delivery == Delivery::with_next_frame;
  const auto posted = Clock::now();
  std::unique_lock lock(mutex_);
  if (closed_)
    return;
  items_.emplace_back(QueuedEvent{std::move(item), may_wait, posted});
  if (!may_wait)
    ++must_not_wait_;
  // The window's thread already knows of events that wait: it comes back for
  // them at their time, or earlier when one that must not wait wakes it.
  if (!may_wait || !holding_)
    wake_if_idle(lock);
}

void UiQueue::post_action(Action action) {
  std::unique_lock lock(mutex_);
  items_.emplace_back(std::move(action));
  ++must_not_wait_;
  if (!closed_)
    wake_if_idle(lock);
}

void UiQueue::wake_if_idle(std::unique_lock<std::mutex>& lock) {
  if (awake_)
    return;
  awake_ = true;
  holding_ = false;
  lock.unlock();
  wake_();
}

std::optional<UiQueue::Item> UiQueue::next(Clock::time_point now) {
  std::vector<std::string> events;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    if (items_.empty() || closed_) {
      awake_ = false;
      return std::nullopt;
    }
    if (must_not_wait_ == 0) {
      // Only events that may wait, the oldest first in line.
      const auto until = std::get<QueuedEvent>(items_.front()).posted + limits_.hold;
      if (now < until) {
        awake_ = false;
        holding_ = true;
        return Hold{until};
      }
    }
    if (auto* action = std::get_if<Action>(&items_.front())) {
      Item item = std::move(*action);
      items_.pop_front();
      --must_not_wait_;
      return item;
    }
    // Only the taking happens under the lock; posting threads never wait for
    // the batch's text to be built.
    std::size_t bytes = 0;
    while (!items_.empty() && events.size() < limits_.max_batch_events) {
      auto* event = std::get_if<QueuedEvent>(&items_.front());
      if (event == nullptr ||
          (!events.empty() && bytes + event->text.size() > limits_.max_batch_bytes))
        break;
      bytes += event->text.size() + 1;
      if (!event->may_wait)
        --must_not_wait_;
      events.push_back(std::move(event->text));
      items_.pop_front();
    }
  }
  EventBatch batch;
  batch.count = events.size();
  batch.script = kDeliverCallPrefix;
  for (const auto& event : events) {
    if (&event != &events.front())
      batch.script += ',';
    batch.script += event;
  }
  batch.script += kDeliverCallSuffix;
  return batch;
}

void UiQueue::close() {
  std::deque<std::variant<QueuedEvent, Action>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    must_not_wait_ = 0;
    dropped.swap(items_);
  }
}

}  // namespace depthpane::shell
