#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feed/feed_status.hpp"

namespace depthpane::testing {

// Every status a transport reported, in order, with waits for the ones a
// test expects. Must outlive the task that reports to it.
class StatusLog {
 public:
  std::shared_ptr<feed::FeedStatusReporter> reporter() {
    return std::make_shared<feed::FeedStatusReporter>([this](const feed::FeedStatus& status) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(status);
      }
      changed_.notify_all();
    });
  }

  std::vector<feed::FeedStatus> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  std::vector<feed::FeedState> states() const {
    std::vector<feed::FeedState> out;
    for (const auto& report : reports())
      out.push_back(report.state);
    return out;
  }

  bool wait_until(const std::function<bool(const std::vector<feed::FeedStatus>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(reports_); });
  }

  // Waits until `state` was reported at least `times` times.
  bool wait_for(feed::FeedState state, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<feed::FeedStatus>& reports) {
          std::size_t n = 0;
          for (const auto& report : reports)
            n += report.state == state;
          return n >= times;
        },
        timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<feed::FeedStatus> reports_;
};

// A transport's `options` reporting to `status`.
template <class Options>
Options reporting_to(StatusLog& status, Options options) {
  options.status = status.reporter();
  return options;
}

// The reports as letters: Connecting, Live, Reconnecting, X for closed.
inline std::string state_letters(const std::vector<feed::FeedStatus>& reports) {
  std::string out;
  for (const auto& report : reports)
    out += "CLRX"[static_cast<int>(report.state)];
  return out;
}

// A status with nothing but its state.
inline feed::FeedStatus plain(feed::FeedState state) {
  feed::FeedStatus status;
  status.state = state;
  return status;
}

// Unix epoch milliseconds now, to bound the times a transport reports.
inline std::int64_t now_ms() {
  return feed::epoch_ms(std::chrono::system_clock::now());
}

}  // namespace depthpane::testing
