/*
 * Turns a transport's state changes into FeedStatus values and passes them to the listener within
 * the reporting call. Each value also carries the time of the last message, read from an atomic
 * that the receive path updates without calling the listener.
 */
#include "feed/feed_status.hpp"

#include <utility>

namespace depthpane::feed {

std::string_view to_text(FeedState state) {
  switch (state) {
    case FeedState::connecting:
      return "connecting";
    case FeedState::live:
      return "live";
    case FeedState::reconnecting:
      return "reconnecting";
    case FeedState::closed:
      return "closed";
  }
  // Only a value outside the enumerators gets here.
  return "closed";
}

void FeedStatusReporter::connecting() {
  report(FeedState::connecting);
}

void FeedStatusReporter::live() {
  report(FeedState::live);
}

void FeedStatusReporter::reconnecting(std::chrono::system_clock::time_point next_attempt,
                                      std::optional<std::string> error) {
  // An empty std::function would throw when called.
  if (!listener_)
    return;
  FeedStatus status;
  status.state = FeedState::reconnecting;
  status.last_message_ms = last_message_ms();
  status.next_attempt_ms = epoch_ms(next_attempt);
  status.error = std::move(error);
  listener_(status);
}

void FeedStatusReporter::closed() {
  report(FeedState::closed);
}

std::optional<std::int64_t> FeedStatusReporter::last_message_ms() const noexcept {
  const std::int64_t at = last_message_ms_.load(std::memory_order_relaxed);
  // The marker is the smallest int64, so 0, the epoch itself, still counts as a time.
  if (at == kNoMessage)
    return std::nullopt;
  return at;
}

void FeedStatusReporter::report(FeedState state) {
  if (!listener_)
    return;
  FeedStatus status;
  status.state = state;
  status.last_message_ms = last_message_ms();
  listener_(status);
}

}  // namespace depthpane::feed
