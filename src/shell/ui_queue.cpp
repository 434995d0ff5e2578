#include "shell/ui_queue.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "shell/bridge_script.hpp"

namespace depthpane::shell {

void UiQueue::post_event(std::string_view name, std::string_view payload_json) {
  // The payload is already JSON text; splice it in rather than parse it again.
  std::string item = R"({"event":)";
  item += nlohmann::json(name).dump();
  item += R"(,"payload":)";
  item += payload_json;
  item += '}';
  std::unique_lock lock(mutex_);
  if (closed_)
    return;
  items_.emplace_back(std::move(item));
  wake_if_idle(lock);
}

void UiQueue::post_action(Action action) {
  std::unique_lock lock(mutex_);
  items_.emplace_back(std::move(action));
  if (!closed_)
    wake_if_idle(lock);
}

void UiQueue::wake_if_idle(std::unique_lock<std::mutex>& lock) {
  if (awake_)
    return;
  awake_ = true;
  lock.unlock();
  wake_();
}

std::optional<UiQueue::Item> UiQueue::next() {
  std::vector<std::string> events;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty() || closed_) {
      awake_ = false;
      return std::nullopt;
    }
    if (auto* action = std::get_if<Action>(&items_.front())) {
      Item item = std::move(*action);
      items_.pop_front();
      return item;
    }
    // Only the taking happens under the lock; posting threads never wait for
    // the batch's text to be built.
    std::size_t bytes = 0;
    while (!items_.empty() && events.size() < limits_.max_batch_events) {
      auto* event = std::get_if<std::string>(&items_.front());
      if (event == nullptr || (!events.empty() && bytes + event->size() > limits_.max_batch_bytes))
        break;
      bytes += event->size() + 1;
      events.push_back(std::move(*event));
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
  std::deque<std::variant<std::string, Action>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
}

}  // namespace depthpane::shell
