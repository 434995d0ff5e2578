/*
 * Keeps, for each feed, the status last emitted and sends the page an event when a new one
 * differs. A reporter's callback carries the generation number it was created under, and starting
 * or stopping a feed takes a new number, which turns reports from an earlier task into no-ops.
 * Emission happens under the same mutex as the change, so events leave in the order in which the
 * slots changed. The refresher task adds the times of last messages, which it reads from the
 * reporters.
 */
#include "app/feed_status_board.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "page_protocol/emit.hpp"

namespace depthpane::app {

namespace asio = boost::asio;
using feed::FeedState;
using feed::FeedStatus;
using feed::FeedStatusReporter;

std::string_view to_text(FeedName feed) {
  return feed == FeedName::l2 ? "l2" : "luld";
}

FeedStatusBoard::FeedStatusBoard(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

std::shared_ptr<FeedStatusReporter> FeedStatusBoard::start(FeedName feed) {
  std::lock_guard lock(mutex_);
  Slot& current = slot(feed);
  // One counter serves both feeds. If a start takes 1, the stop 2 and the next start 3, a late
  // report tagged 1 no longer matches the slot and is dropped.
  current.generation = ++generations_;
  // The reporter may outlive the board's owner (a transport is never
  // awaited), so it holds the board, and the board only looks at it.
  auto reporter = std::make_shared<FeedStatusReporter>(
      [board = shared_from_this(), feed, generation = current.generation](
          const FeedStatus& status) { board->report(feed, generation, status); });
  current.reporter = reporter;
  FeedStatus connecting;
  connecting.state = FeedState::connecting;
  publish_locked(feed, current, connecting);
  return reporter;
}

void FeedStatusBoard::stop(FeedName feed) {
  std::lock_guard lock(mutex_);
  Slot& current = slot(feed);
  FeedStatus closed;
  // The slot's time is the one last emitted and may lag behind, so a reporter that still exists is
  // asked for the newer one. If it is already gone, the slot's time stands.
  closed.last_message_ms = current.status.last_message_ms;
  if (auto reporter = current.reporter.lock())
    closed.last_message_ms = reporter->last_message_ms();
  current.generation = ++generations_;
  current.reporter.reset();
  publish_locked(feed, current, closed);
}

void FeedStatusBoard::refresh() {
  std::lock_guard lock(mutex_);
  for (FeedName feed : {FeedName::l2, FeedName::luld}) {
    Slot& current = slot(feed);
    if (current.status.state != FeedState::live)
      continue;
    auto reporter = current.reporter.lock();
    if (!reporter)
      continue;
    // Works on a copy so that the comparison when publishing can see whether the time moved; a
    // feed that has been quiet since the last refresh emits nothing.
    FeedStatus now = current.status;
    now.last_message_ms = reporter->last_message_ms();
    publish_locked(feed, current, now);
  }
}

FeedStatus FeedStatusBoard::status(FeedName feed) {
  std::lock_guard lock(mutex_);
  Slot& current = slot(feed);
  // The fresh time goes into the returned copy only. Written to the slot, it would make the next
  // refresh see no difference, and the page would not be sent it.
  FeedStatus now = current.status;
  if (auto reporter = current.reporter.lock())
    now.last_message_ms = reporter->last_message_ms();
  return now;
}

void FeedStatusBoard::report(FeedName feed, std::uint64_t generation, const FeedStatus& status) {
  std::lock_guard lock(mutex_);
  Slot& current = slot(feed);
  if (current.generation != generation)
    return;  // a task that was replaced or stopped
  publish_locked(feed, current, status);
}

void FeedStatusBoard::publish_locked(FeedName feed, Slot& current, const FeedStatus& status) {
  if (status == current.status)
    return;
  current.status = status;
  emit_event(*shell_, event_name::kFeedStatus,
             to_json(FeedStatusPayload{.feed = to_text(feed), .status = status}));
}

asio::awaitable<void> feed_status_refresher(std::shared_ptr<FeedStatusBoard> board,
                                            std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // From the end of one refresh to the next, so two are never closer.
    timer.expires_after(interval);
    // Cancellation makes this wait throw, which is how the endless loop ends.
    co_await timer.async_wait(asio::use_awaitable);
    board->refresh();
  }
}

}  // namespace depthpane::app
