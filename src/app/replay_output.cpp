/*
 * Sorts each event by its name into one of four stores while holding, and otherwise passes it
 * straight to the front shell. take() is the one way in for emit() and emit_unless_replaced();
 * release() empties the stores under the lock and sends afterwards without it. Trades go into
 * recent_trades_ in both cases, and held_trades_ tells how many at its back still wait to be sent.
 * Title and window calls go straight through.
 */
#include "app/replay_output.hpp"

#include <algorithm>

#include "page_protocol/emit.hpp"
#include "page_protocol/history_payloads.hpp"

namespace depthpane::app {

ReplayOutput::ReplayOutput(std::shared_ptr<Shell> front) : front_(std::move(front)) {}

// Runs the maker once and then drops it, which also frees what it captured; later calls give the
// stored text.
const std::string& ReplayOutput::Payload::text() {
  if (make_) {
    text_ = make_();
    make_ = nullptr;
  }
  return text_;
}

void ReplayOutput::emit(std::string_view event, std::string payload_json) {
  take(event, Payload(std::move(payload_json)));
}

void ReplayOutput::emit_unless_replaced(std::string_view event,
                                        std::function<std::string()> payload) {
  take(event, Payload(std::move(payload)));
}

void ReplayOutput::take(std::string_view event, Payload payload) {
  // A text may be made with this lock held, so a maker must not call back into this object: the
  // mutex is not recursive.
  std::unique_lock lock(mutex_);
  const bool trade = event == event_name::kTradeUpdate;
  if (!holding_) {
    std::string text = payload.text();
    if (trade)
      remember_trade(Payload(text));
    // The front shell is called without the lock, so a slow one does not keep other callers
    // waiting.
    lock.unlock();
    front_->emit(event, std::move(text));
    return;
  }
  if (trade) {
    remember_trade(std::move(payload));
    // The count runs on while older trades fall out of recent_trades_: after 250 held, 200 are
    // left, and left_out_ makes the next release a reset.
    if (++held_trades_ > kMostTrades)
      left_out_ = true;
    return;
  }
  if (event == event_name::kAlert) {
    if (alerts_.size() < kMostAlerts)
      alerts_.push_back({std::string(event), std::move(payload)});
    return;
  }
  if (event == event_name::kHistoryColumn) {
    if (columns_.size() < kMostColumns)
      columns_.push_back({std::string(event), std::move(payload)});
    else
      left_out_ = true;
    return;
  }
  auto same = std::find_if(latest_.begin(), latest_.end(),
                           [event](const Event& held) { return held.name == event; });
  if (same != latest_.end())
    same->payload = std::move(payload);
  else
    latest_.push_back({std::string(event), std::move(payload)});
}

void ReplayOutput::remember_trade(Payload payload) {
  recent_trades_.push_back(std::move(payload));
  if (recent_trades_.size() > kMostTrades)
    recent_trades_.pop_front();
}

void ReplayOutput::release(ReplayStatusPayload status, bool keep_holding) {
  std::vector<Event> latest;
  std::vector<std::string> trades;
  std::vector<Event> columns;
  std::vector<Event> alerts;
  std::optional<Notification> notification;
  // A jump, not a release that left some out: only a jump drops the alerts.
  const bool jumped = status.reset;
  {
    std::lock_guard lock(mutex_);
    latest = std::exchange(latest_, {});
    columns = std::exchange(columns_, {});
    alerts = std::exchange(alerts_, {});
    notification = std::exchange(notification_, std::nullopt);
    status.reset = status.reset || std::exchange(left_out_, false);
    // With 3 held and 200 kept, a plain release sends the last 3 and a reset sends all 200.
    const std::size_t sent =
        status.reset ? recent_trades_.size() : std::min(held_trades_, recent_trades_.size());
    // Made here, and kept made: a later reset sends them again.
    for (auto trade = recent_trades_.end() - static_cast<std::ptrdiff_t>(sent);
         trade != recent_trades_.end(); ++trade)
      trades.push_back(trade->text());
    held_trades_ = 0;
    holding_ = keep_holding;
  }
  // Sent from this thread only: the replay's task is the one that releases,
  // and it makes the events that are held.
  for (auto& event : latest)
    front_->emit(event.name, std::string(event.payload.text()));
  // On a reset the page loads the chart anew, so the columns taken out above are not sent.
  if (!status.reset)
    for (auto& column : columns)
      front_->emit(column.name, std::string(column.payload.text()));
  // The status goes before the trades: on a reset the page clears time and sales when it arrives,
  // and would wipe trades sent earlier.
  emit_event(*front_, event_name::kReplayStatus, to_json(status));
  for (auto& trade : trades)
    front_->emit(event_name::kTradeUpdate, std::move(trade));
  if (jumped)
    return;
  for (auto& alert : alerts)
    front_->emit(alert.name, std::string(alert.payload.text()));
  if (notification)
    front_->notify_desktop(notification->summary, notification->body);
}

std::vector<std::string> ReplayOutput::recent_trades() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> trades;
  trades.reserve(recent_trades_.size());
  for (auto& trade : recent_trades_)
    trades.push_back(trade.text());
  return trades;
}

void ReplayOutput::replace_recent_trades(const std::vector<std::string>& trades) {
  std::lock_guard lock(mutex_);
  recent_trades_.clear();
  // Trades held so far belong to the position just left; if still counted, the next release would
  // send that many of the new list as if they were fresh.
  held_trades_ = 0;
  for (const auto& trade : trades)
    remember_trade(Payload(trade));
}

// Goes past the held events and leaves them waiting, unlike release().
void ReplayOutput::send_status(const ReplayStatusPayload& status) {
  emit_event(*front_, event_name::kReplayStatus, to_json(status));
}

// Holding again while already holding keeps what waits.
void ReplayOutput::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void ReplayOutput::notify_desktop(std::string_view summary, std::string_view body) {
  std::unique_lock lock(mutex_);
  if (holding_) {
    // Takes the place of one that waits already; a release after a jump drops it along with the
    // alerts.
    notification_ = Notification{std::string(summary), std::string(body)};
    return;
  }
  lock.unlock();
  front_->notify_desktop(summary, body);
}

void ReplayOutput::set_main_title(std::string_view title) {
  front_->set_main_title(title);
}

Result<void> ReplayOutput::set_always_on_top(bool enabled) {
  return front_->set_always_on_top(enabled);
}

Result<void> ReplayOutput::close_window() {
  return front_->close_window();
}

std::string_view ReplayOutput::name() const {
  return front_->name();
}

}  // namespace depthpane::app
