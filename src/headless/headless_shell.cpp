/*
 * Formats events and replies as single JSON lines and passes them to the sink under one lock, so
 * lines from different threads do not mix. The title has a lock of its own and does not wait for
 * output.
 */
#include "headless/headless_shell.hpp"

namespace depthpane::app {

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
  // The payload is already JSON text; splice it in rather than parse it again.
  std::string line = R"({"event":)";
  // dump() adds the quotes and escapes the event name.
  line += Json(event).dump();
  line += R"(,"payload":)";
  line += payload_json;
  line += '}';
  std::lock_guard lock(output_mutex_);
  sink_(line);
}

void HeadlessShell::set_main_title(std::string_view title) {
  std::lock_guard lock(window_mutex_);
  title_ = title;
}

Result<void> HeadlessShell::set_always_on_top(bool) {
  return {};
}

Result<void> HeadlessShell::close_window() {
  return {};
}

void HeadlessShell::write_reply(const Json& id, const Result<Json>& outcome) {
  Json line = Json::object();
  line["id"] = id;
  if (outcome)
    line["result"] = *outcome;
  else
    line["error"] = outcome.error();
  write_line(line);
}

void HeadlessShell::write_line(const Json& line) {
  // Invalid UTF-8 is replaced instead of throwing, and indent -1 keeps the text on one line.
  auto text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(output_mutex_);
  sink_(text);
}

std::string HeadlessShell::title() const {
  std::lock_guard lock(window_mutex_);
  return title_;
}

}  // namespace depthpane::app
