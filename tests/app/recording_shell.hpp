#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_log.hpp"
#include "page_protocol/shell.hpp"

namespace depthpane::testing {

// A shell that records what the core asked of it. Events land in `events`
// as {"event": name, "payload": payload}; the window calls can be told to fail.
class RecordingShell final : public app::Shell {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = Json::parse(payload_json);
    events.add(line.dump());
  }

  void notify_desktop(std::string_view summary, std::string_view body) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::string(summary) + ": " + std::string(body));
  }

  void set_main_title(std::string_view title) override {
    std::lock_guard lock(mutex_);
    titles_.emplace_back(title);
  }

  Result<void> set_always_on_top(bool enabled) override {
    std::lock_guard lock(mutex_);
    on_top_requests_.push_back(enabled);
    if (refusal_)
      return Error{*refusal_};
    return {};
  }

  Result<void> close_window() override {
    std::lock_guard lock(mutex_);
    ++close_requests_;
    if (refusal_)
      return Error{*refusal_};
    return {};
  }

  std::string_view name() const override { return "recording"; }

  // Makes the window calls fail with this text.
  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }

  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<bool> on_top_requests() const {
    std::lock_guard lock(mutex_);
    return on_top_requests_;
  }
  int close_requests() const {
    std::lock_guard lock(mutex_);
    return close_requests_;
  }
  // Each as "summary: body".
  std::vector<std::string> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

  OutputLog events;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
  std::vector<bool> on_top_requests_;
  int close_requests_ = 0;
  std::vector<std::string> notifications_;
  std::optional<std::string> refusal_;
};

}  // namespace depthpane::testing
