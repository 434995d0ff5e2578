#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "app/tick_source.hpp"

namespace depthpane::testing {

// Publication ticks that happen only when the test says so. Every tick
// source made by factory() (one per depth publisher) sees every tick().
class ManualClock {
 public:
  app::TickSourceFactory factory() {
    return [this](const boost::asio::any_io_executor& executor) {
      return std::make_unique<Source>(*this, executor);
    };
  }

  void tick() {
    std::lock_guard lock(mutex_);
    for (auto* source : sources_) {
      ++source->pending;
      source->wake.try_send(boost::system::error_code{});
    }
  }

  // Waits until at least one publisher is running and every running one has
  // served all its ticks and waits again.
  bool wait_settled(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] {
      return !sources_.empty() && std::all_of(sources_.begin(), sources_.end(), [](Source* s) {
        return s->pending == 0 && s->waiting;
      });
    });
  }

  // Ticks once and waits until it has been served.
  bool tick_and_settle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    tick();
    return wait_settled(timeout);
  }

 private:
  using WakeChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Source final : app::TickSource {
    Source(ManualClock& clock, const boost::asio::any_io_executor& executor)
        : clock(clock), wake(executor, 1) {
      std::lock_guard lock(clock.mutex_);
      clock.sources_.push_back(this);
    }
    ~Source() override {
      {
        std::lock_guard lock(clock.mutex_);
        std::erase(clock.sources_, this);
      }
      clock.changed_.notify_all();
    }

    bool take_due() override {
      std::lock_guard lock(clock.mutex_);
      if (pending == 0)
        return false;
      --pending;
      return true;
    }

    boost::asio::awaitable<void> wait() override {
      {
        std::lock_guard lock(clock.mutex_);
        if (pending > 0)
          co_return;
        waiting = true;
      }
      clock.changed_.notify_all();
      auto [ec] = co_await wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      {
        std::lock_guard lock(clock.mutex_);
        waiting = false;
      }
      if (ec) {
        // A cancelled receive leaves Boost 1.81's channel without its one
        // buffered slot, so that a later tick() could not leave its wake-up.
        wake.reset();
      }
    }

    ManualClock& clock;
    WakeChannel wake;
    int pending = 0;
    bool waiting = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Source*> sources_;
};

}  // namespace depthpane::testing
