#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/system/system_error.hpp>

namespace depthpane::runtime {

// A value with change notification, one sender and any number of receivers
// (the shutdown signals of a connection and of the LULD client).
// A receiver sees every change made after it was created or after it last
// looked, and learns when the sender is gone.
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

enum class WatchEvent { changed, sender_gone };

namespace detail {

// One wake-up slot per receiver: a channel of capacity 1 that a change fills.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct WatchState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<WakeChannel*> wakers;

  explicit WatchState(T initial) : value(std::move(initial)) {}

  void wake_all_locked() {
    for (auto* waker : wakers)
      waker->try_send(boost::system::error_code{});
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      unregister();
      state_ = std::move(other.state_);
      waker_ = std::move(other.waker_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { unregister(); }

  // The current value.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Another receiver of the same signal that has seen what this one has seen.
  WatchReceiver clone() const { return WatchReceiver(state_, waker_->get_executor(), seen_); }

  // Completes when the value changed since this receiver last looked, or
  // when the sender is gone (a change still pending is reported first).
  // Throws on cancellation of the awaiting task.
  boost::asio::awaitable<WatchEvent> changed() {
    auto event = co_await changed_in_race();
    if (!event)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return *event;
  }

  // As changed(), but a cancellation is an answer (none), not an exception:
  // for a branch of a race, cancelled whenever another branch wins.
  boost::asio::awaitable<std::optional<WatchEvent>> changed_in_race() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          waker_->try_receive([](boost::system::error_code) {});
          co_return WatchEvent::changed;
        }
        if (!state_->sender_alive)
          co_return WatchEvent::sender_gone;
      }
      auto [ec] = co_await waker_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        // Boost 1.81's channel loses its buffer slot when a waiting receive
        // is cancelled, and a wake-up sent before the next wait would then be
        // dropped. Resetting restores the slot; a wake-up cleared by it is
        // caught by the version check above.
        waker_->reset();
        co_return std::nullopt;
      }
    }
  }

 private:
  friend class WatchSender<T>;

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state,
                const boost::asio::any_io_executor& executor, std::uint64_t seen)
      : state_(std::move(state)),
        waker_(std::make_unique<detail::WakeChannel>(executor, 1)),
        seen_(seen) {
    std::lock_guard lock(state_->mutex);
    state_->wakers.push_back(waker_.get());
  }

  void unregister() {
    if (!state_ || !waker_)
      return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->wakers, waker_.get());
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::unique_ptr<detail::WakeChannel> waker_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Stores the value and wakes every receiver, also when it is unchanged.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all_locked();
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver whose wake-ups complete on `executor`; it has seen the current value.
  WatchReceiver<T> subscribe(const boost::asio::any_io_executor& executor) const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, executor, version);
  }

 private:
  void release() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all_locked();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

}  // namespace depthpane::runtime
