#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

struct ReplayRequest {
  // show_book: the book again, as the display depth now asks (a paused
  // replay has no tick to show it at).
  enum class Kind { play, pause, set_speed, seek, step, show_book };
  Kind kind = Kind::pause;
  double speed = 1.0;             // set_speed; 0: as fast as possible
  std::uint64_t position_ms = 0;  // seek
};

// What the replay commands and `get_state` reach of a running replay: the
// requests go to its task, which does them one at a time between messages,
// and its status comes back. Thread-safe.
class ReplayControl {
 public:
  explicit ReplayControl(ReplayStatusPayload status) : status_(std::move(status)) {}

  // Hands the request to the replay's task and completes once it is done
  // (a seek: once the book at the new time is published).
  boost::asio::awaitable<Result<void>> ask(ReplayRequest request);

  ReplayStatusPayload status();

  // For the replay's task.
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Pending {
    ReplayRequest request;
    std::shared_ptr<Done> done;
  };
  // `wake` makes a waiting task look at its requests; it may be called on
  // any thread, also after the task has ended.
  void serve(std::function<void()> wake);
  std::optional<Pending> take_request();
  bool has_request();
  void set_status(ReplayStatusPayload status);
  // The task has ended: what waits and what comes is refused.
  void close();

 private:
  std::mutex mutex_;
  ReplayStatusPayload status_;
  std::deque<Pending> requests_;
  std::function<void()> wake_;
  bool closed_ = false;
};

}  // namespace depthpane::app
