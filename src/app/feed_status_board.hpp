#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "feed/feed_status.hpp"
#include "page_protocol/shell.hpp"

namespace depthpane::app {

// The two feeds whose status the page is told: the L2 transport's and the
// LULD client's.
enum class FeedName { l2, luld };

std::string_view to_text(FeedName feed);

// Turns the transports' status reports into `feed-status` events and keeps
// the last status of each feed for `get_state`. Each feed has at most one
// current reporter, the one of its running task; reports of a reporter that
// is no longer current are dropped under the same lock that replaces it, so
// once `start` or `stop` has returned nothing of the old task reaches the
// page. Only state changes are emitted at once; the time of the last message
// goes out with `refresh`.
class FeedStatusBoard : public std::enable_shared_from_this<FeedStatusBoard> {
 public:
  explicit FeedStatusBoard(std::shared_ptr<Shell> shell);

  // A reporter for a new task of `feed`, which becomes the current one: the
  // feed is "connecting", with no message yet, and that is emitted.
  std::shared_ptr<feed::FeedStatusReporter> start(FeedName feed);

  // The feed's task ended or was told to: the feed is "closed" (emitted when
  // it was not already), keeping the time of its last message.
  void stop(FeedName feed);

  // Emits the status of every live feed whose last message is newer than
  // the one last emitted for it. Run at most once a second, it keeps a busy
  // feed at one event a second.
  void refresh();

  // The feed's status now, with the time of its last message as received.
  feed::FeedStatus status(FeedName feed);

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::weak_ptr<feed::FeedStatusReporter> reporter;
    feed::FeedStatus status;  // as last emitted
  };

  void report(FeedName feed, std::uint64_t generation, const feed::FeedStatus& status);
  // Stores and emits `status` when it differs from the slot's; under the lock.
  void publish_locked(FeedName feed, Slot& slot, const feed::FeedStatus& status);
  Slot& slot(FeedName feed) { return slots_[static_cast<std::size_t>(feed)]; }

  std::shared_ptr<Shell> shell_;
  std::mutex mutex_;
  std::array<Slot, 2> slots_;
  std::uint64_t generations_ = 0;
};

// Calls `board.refresh()` every `interval` until cancelled; one such task
// runs per connection.
boost::asio::awaitable<void> feed_status_refresher(std::shared_ptr<FeedStatusBoard> board,
                                                   std::chrono::steady_clock::duration interval);

}  // namespace depthpane::app
