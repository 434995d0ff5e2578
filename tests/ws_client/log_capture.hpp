/*
 * Keeps log records in memory so that a test can read, count or wait for them while other threads
 * go on logging. A logging thread appends under the sink's mutex and then signals the condition
 * variable; readers take the same mutex, so they see whole lines in the order they were stored.
 * spdlog's registry is global to the process, so only one capture can be in use at a time.
 */
#pragma once

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.hpp"

namespace depthpane::testing {

// Installs the process's loggers at DEBUG over a sink that keeps every line,
// and lets a test wait for the lines it expects.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
    std::chrono::system_clock::time_point time;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {
    // Registering a name twice throws in spdlog, so loggers left from before go first.
    spdlog::drop_all();
    if (!log::install_logging({sink_}, spdlog::level::debug))
      throw std::runtime_error("logging could not be installed");
  }
  ~LogCapture() { spdlog::drop_all(); }

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

  std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
    std::lock_guard lock(sink_->mutex);
    return count_locked(level, text);
  }

  // Waits until `text` was logged at `level` at least `times` times.
  bool wait_for(spdlog::level::level_enum level, const std::string& text, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(sink_->mutex);
    // The predicate runs with the mutex held, so it uses count_locked(); count() would lock the
    // same non-recursive mutex again.
    return sink_->changed.wait_for(lock, timeout,
                                   [&] { return count_locked(level, text) >= times; });
  }

  // The predicate also runs under the mutex: it must neither log through these loggers nor call
  // lines() or count().
  bool wait_until(const std::function<bool(const std::vector<Line>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(sink_->mutex);
    return sink_->changed.wait_for(lock, timeout, [&] { return predicate(sink_->lines); });
  }

 private:
  struct Sink final : spdlog::sinks::sink {
    void log(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(mutex);
        // Name and payload are views that are valid only during this call, hence the copies.
        lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                         std::string(msg.payload.begin(), msg.payload.end()), msg.time});
      }
      changed.notify_all();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
  };

  // The caller holds sink_->mutex. A line counts only if its whole text is equal.
  std::size_t count_locked(spdlog::level::level_enum level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->lines)
      n += line.level == level && line.text == text;
    return n;
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace depthpane::testing
