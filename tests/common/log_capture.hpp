#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace depthpane::testing {

// Installs the process's loggers at DEBUG over a sink that keeps every line,
// in its parts and as the log writes it, for the life of the object, and lets
// a test wait for the lines it expects.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
    std::chrono::system_clock::time_point time;
    std::string formatted;  // as the log writes it, line end included
  };

  LogCapture() : sink_(std::make_shared<Sink>()) {
    spdlog::drop_all();
    if (!log::install_logging({sink_}, spdlog::level::debug))
      throw std::runtime_error("logging could not be installed");
  }
  ~LogCapture() { spdlog::drop_all(); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

  // The lines logged under `target`.
  std::vector<Line> lines_of(std::string_view target) const {
    std::vector<Line> out;
    for (auto& line : lines())
      if (line.target == target)
        out.push_back(std::move(line));
    return out;
  }

  // The texts logged under `target` at `level`.
  std::vector<std::string> texts_of(std::string_view target,
                                    spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& line : lines_of(target))
      if (line.level == level)
        out.push_back(std::move(line.text));
    return out;
  }

  // Every line as the log writes it.
  std::string all() const {
    std::lock_guard lock(sink_->mutex);
    std::string out;
    for (const auto& line : sink_->lines)
      out += line.formatted;
    return out;
  }

  // How many lines, as the log writes them, contain `part`.
  std::size_t count(std::string_view part) const {
    std::lock_guard lock(sink_->mutex);
    std::size_t n = 0;
    for (const auto& line : sink_->lines)
      n += line.formatted.find(part) != std::string::npos;
    return n;
  }

  // How many times exactly `text` was logged at `level`.
  std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
    std::lock_guard lock(sink_->mutex);
    return count_locked(level, text);
  }

  // Waits until `text` was logged at `level` at least `times` times.
  bool wait_for(spdlog::level::level_enum level, const std::string& text, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(sink_->mutex);
    return sink_->changed.wait_for(lock, timeout,
                                   [&] { return count_locked(level, text) >= times; });
  }

  bool wait_until(const std::function<bool(const std::vector<Line>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(sink_->mutex);
    return sink_->changed.wait_for(lock, timeout, [&] { return predicate(sink_->lines); });
  }

  // Every line with its level and target, for the report of a failed test.
  void print(std::ostream& out) const {
    for (const auto& line : lines())
      out << "  log: " << spdlog::level::to_string_view(line.level).data() << ' ' << line.target
          << ": " << line.text << '\n';
  }

 private:
  struct Sink final : spdlog::sinks::sink {
    void log(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(mutex);
        spdlog::memory_buf_t formatted;
        formatter->format(msg, formatted);
        lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                         std::string(msg.payload.begin(), msg.payload.end()), msg.time,
                         std::string(formatted.begin(), formatted.end())});
      }
      changed.notify_all();
    }
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
      set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override {
      std::lock_guard lock(mutex);
      formatter = std::move(sink_formatter);
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
    std::unique_ptr<spdlog::formatter> formatter = std::make_unique<spdlog::pattern_formatter>();
  };

  std::size_t count_locked(spdlog::level::level_enum level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->lines)
      n += line.level == level && line.text == text;
    return n;
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace depthpane::testing
