#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "page_protocol/payloads.hpp"

namespace depthpane::testing {

using app::Json;

// The lines a headless front end wrote, parsed, in order. Thread-safe.
class OutputLog {
 public:
  void add(std::string_view line) {
    Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    {
      std::lock_guard lock(mutex_);
      raw_.emplace_back(line);
      lines_.push_back(std::move(parsed));
    }
    changed_.notify_all();
  }

  std::vector<Json> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // Waits until the predicate over all lines so far holds.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
  }

  // The index of the first line at or after `from` that satisfies the
  // predicate, waiting for it; -1 on time-out.
  std::ptrdiff_t wait_for_line(std::size_t from, const std::function<bool(const Json&)>& predicate,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::ptrdiff_t found = -1;
    wait_until(
        [&](const std::vector<Json>& lines) {
          for (std::size_t i = from; i < lines.size(); ++i) {
            if (predicate(lines[i])) {
              found = static_cast<std::ptrdiff_t>(i);
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> raw_;
  std::vector<Json> lines_;
};

inline bool is_event(const Json& line, std::string_view name) {
  return line.is_object() && line.contains("event") && line["event"] == name;
}

inline bool is_reply(const Json& line, const Json& id) {
  return line.is_object() && line.contains("id") && line["id"] == id &&
         (line.contains("result") || line.contains("error"));
}

// The events named `name` among `lines`, from index `from` on.
inline std::vector<Json> events_named(const std::vector<Json>& lines, std::string_view name,
                                      std::size_t from = 0) {
  std::vector<Json> out;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (is_event(lines[i], name))
      out.push_back(lines[i]["payload"]);
  return out;
}

}  // namespace depthpane::testing
