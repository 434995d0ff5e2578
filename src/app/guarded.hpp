#pragma once

#include <mutex>
#include <utility>

namespace depthpane::app {

// One field of the application state behind its own lock. The lock is only
// ever held for one read or one write (or a replay's run of writes to the
// book, ReplayPipeline::Run), never across a suspension point, so a plain
// mutex serves and no runtime thread waits long on it.
template <class T>
class Guarded {
 public:
  // Exclusive access for as long as the accessor lives.
  class Access {
   public:
    Access(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  template <class... A>
  explicit Guarded(A&&... initial) : value_(std::forward<A>(initial)...) {}

  Access lock() { return Access(mutex_, value_); }

  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Swaps in `value` and returns what was there (taking a sender or a task
  // handle out of its field).
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace depthpane::app
