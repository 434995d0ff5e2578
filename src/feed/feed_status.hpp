#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace depthpane::feed {

// What a transport knows about its feed. The connection as the page sees it
// ends only with the depth channel; this says whether data can flow now.
enum class FeedState {
  connecting,    // an attempt is under way, not yet subscribed
  live,          // connected and subscribed (however quiet the relay is)
  reconnecting,  // in the pause after a failed attempt or a lost connection
  closed,        // the task ended, or none was started
};

std::string_view to_text(FeedState state);

struct FeedStatus {
  FeedState state = FeedState::closed;
  // Unix epoch milliseconds of the last message received since the task
  // started (any kind: depth, trade, keep-alive, band); none before the first.
  std::optional<std::int64_t> last_message_ms;
  // Unix epoch milliseconds of the next attempt; only while reconnecting.
  std::optional<std::int64_t> next_attempt_ms;
  // The failure that led to the pause, as its log line gives it; only while
  // reconnecting, and none when the relay ended the connection in order.
  std::optional<std::string> error;

  bool operator==(const FeedStatus&) const = default;
};

inline std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The transports' side of the status: one reporter per transport task, called
// from that task only. State changes go to the listener at once; a received
// message only stores its time (one relaxed atomic store), which whoever
// listens reads when it wants to. Without a listener the states go nowhere.
class FeedStatusReporter {
 public:
  using Listener = std::function<void(const FeedStatus&)>;

  FeedStatusReporter() = default;
  explicit FeedStatusReporter(Listener listener) : listener_(std::move(listener)) {}
  FeedStatusReporter(const FeedStatusReporter&) = delete;
  FeedStatusReporter& operator=(const FeedStatusReporter&) = delete;

  void connecting();
  void live();
  void reconnecting(std::chrono::system_clock::time_point next_attempt,
                    std::optional<std::string> error);
  void closed();

  // Cheap enough for the receive path; a transport calls it once per batch
  // of messages read together rather than once per message.
  void message_received(std::chrono::system_clock::time_point at) noexcept {
    last_message_ms_.store(epoch_ms(at), std::memory_order_relaxed);
  }

  std::optional<std::int64_t> last_message_ms() const noexcept;

 private:
  static constexpr std::int64_t kNoMessage = std::numeric_limits<std::int64_t>::min();

  // A state without a pause or an error.
  void report(FeedState state);

  Listener listener_;
  std::atomic<std::int64_t> last_message_ms_{kNoMessage};
};

// Reports the feed closed when it goes out of scope, so that a transport task
// says so however it ends: by its signal, its consumers gone, or cancelled
// from outside.
class ClosedAtExit {
 public:
  explicit ClosedAtExit(FeedStatusReporter& reporter) : reporter_(reporter) {}
  ClosedAtExit(const ClosedAtExit&) = delete;
  ClosedAtExit& operator=(const ClosedAtExit&) = delete;
  ~ClosedAtExit() { reporter_.closed(); }

 private:
  FeedStatusReporter& reporter_;
};

}  // namespace depthpane::feed
