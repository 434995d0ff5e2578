#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// The shell of the headless front end: every event and every command reply
// becomes one JSON line, written in the order they happen. There is no
// window: the title is only remembered, and keeping above and closing always
// succeed (the session ends the front end once `close_window` has answered).
class HeadlessShell final : public Shell {
 public:
  // Receives each output line (without line feed), one call at a time.
  using LineSink = std::function<void(std::string_view line)>;

  explicit HeadlessShell(LineSink sink) : sink_(std::move(sink)) {}

  void emit(std::string_view event, std::string payload_json) override;
  void set_main_title(std::string_view title) override;
  Result<void> set_always_on_top(bool enabled) override;
  Result<void> close_window() override;
  static constexpr std::string_view kName = "headless";
  std::string_view name() const override { return kName; }

  // {"id": ..., "result": ...} or {"id": ..., "error": "..."}.
  void write_reply(const Json& id, const Result<Json>& outcome);

  std::string title() const;

 private:
  void write_line(const Json& line);

  LineSink sink_;
  mutable std::mutex output_mutex_;  // one line at a time, in call order
  mutable std::mutex window_mutex_;
  std::string title_ = "vmL2";
};

}  // namespace depthpane::app
