/*
 * Turns recorded messages into state changes and published events, in recording time. apply()
 * first advances the clock, publishing a due tick, and then delivers the message, which comes back
 * through depth(), trade() and the other sink methods. Depth events change the book and leave its
 * publishing to the next tick, while trades and bands are published at once. The clock moves only
 * forward, so restart() and restore() set the position to zero before they move it.
 */
#include "app/replay_pipeline.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "app/publishers.hpp"
#include "page_protocol/emit.hpp"

namespace depthpane::app {
ReplayPipeline::ReplayPipeline(std::shared_ptr<AppState> state, record::FileHeader header)
    : state_(std::move(state)), header_(std::move(header)) {}

void ReplayPipeline::restart() {
  // A run may still hold the book's lock, and the book has to be free before it is replaced.
  let_go_of_book();
  state_->book.set(book::OrderBook(header_.symbol));
  state_->stats.set(book::BookStats{});
  state_->total_volume.set(0.0);
  state_->vwap.set(0.0);
  state_->company_info.set(std::nullopt);
  position_ns_ = 0;
  move_to(0);
  // The clock is set before the history starts on it. The lambda shares its ownership, so the
  // history can read it even after this pipeline is gone.
  state_->history->restart([clock = clock_ms_] { return clock->load(std::memory_order_relaxed); });
  state_->alerts->restart(header_.symbol);
  state_->history->set_band(std::nullopt);
  band_.reset();
  next_tick_ns_ = kTickNs;
  book_changed_ = false;
}

void ReplayPipeline::advance_to(std::uint64_t time_ns) {
  if (time_ns >= next_tick_ns_) {
    // The first tick due is the one that publishes; those after it up to
    // `time_ns` find nothing new, as the live publisher's do in a quiet spell.
    move_to(next_tick_ns_);
    let_go_of_book();
    publish_tick(*state_, std::exchange(book_changed_, false),
                 state_->depth_changed.exchange(false));
    // With an interval of 100 and the next tick at 300, going to 750 publishes once, stamped 300,
    // and sets the next tick to 800. Going to exactly 300 publishes too, so a message stamped 300
    // is applied after that tick and counts towards the next.
    next_tick_ns_ = time_ns / kTickNs * kTickNs + kTickNs;
  }
  move_to(time_ns);
}

void ReplayPipeline::move_to(std::uint64_t time_ns) {
  // A message stamped earlier than the one before it leaves the position where it is.
  position_ns_ = std::max(position_ns_, time_ns);
  clock_ms_->store((header_.start_utc_ns + static_cast<std::int64_t>(position_ns_)) / 1'000'000,
                   std::memory_order_relaxed);
}

void ReplayPipeline::apply(ReplayMessage&& message) {
  advance_to(message.receive_ns);
  if (auto* l2 = std::get_if<feed::L2Message>(&message.content))
    feed::deliver(std::move(*l2), *this);
  else if (const auto* band = std::get_if<LuldUpdatePayload>(&message.content))
    apply_band(*band);
}

void ReplayPipeline::depth(feed::DepthEvent event) {
  // Within a run the first depth event takes the lock and later ones find it in book_; outside a
  // run the lock lasts for this event alone.
  if (book_)
    (*book_)->apply_event(event);
  else if (in_run_)
    book_.emplace(state_->book.lock())->apply_event(event);
  else
    state_->book.lock()->apply_event(event);
  book_changed_ = true;
}

void ReplayPipeline::trade(feed::TradeEvent event) {
  publish_trade(state_->shell(), *state_->history, *state_->alerts, std::move(event));
}

void ReplayPipeline::rt_volume(feed::RtVolumeEvent event) {
  store_volume(*state_, event);
}

void ReplayPipeline::contract_info(feed::ContractInfoEvent event) {
  publish_company_info(*state_, std::move(event));
}

void ReplayPipeline::apply_band(const LuldUpdatePayload& band) {
  state_->history->set_band(history::PriceBand{band.limit_up, band.limit_down});
  // Kept for mark(), so that a restore can send it again.
  band_ = band;
  const auto raised = state_->alerts->on_band(band, state_->history->now_ms());
  emit_event(state_->shell(), event_name::kLuldUpdate, to_json(band));
  raise_alerts(state_->shell(), raised);
}

std::optional<ReplayPipeline::Mark> ReplayPipeline::mark() {
  let_go_of_book();
  // Asked first: without a history mark there is no need to copy the book and the rest.
  auto history = state_->history->mark();
  if (!history)
    return std::nullopt;
  return Mark{.book = state_->book.get(),
              .stats = state_->stats.get(),
              .total_volume = state_->total_volume.get(),
              .vwap = state_->vwap.get(),
              .company_info = state_->company_info.get(),
              .band = band_,
              .history = std::move(*history),
              .position_ns = position_ns_,
              .next_tick_ns = next_tick_ns_,
              .book_changed = book_changed_};
}

bool ReplayPipeline::restore(const Mark& mark, HistoryKeeper& history) {
  let_go_of_book();
  // The step that can fail comes first, so a false return leaves the book, the statistics and the
  // position as they were.
  if (!state_->history->restore(mark.history, history))
    return false;
  state_->book.set(mark.book);
  state_->stats.set(mark.stats);
  state_->total_volume.set(mark.total_volume);
  state_->vwap.set(mark.vwap);
  state_->company_info.set(mark.company_info);
  band_ = mark.band;
  if (band_)
    emit_event(state_->shell(), event_name::kLuldUpdate, to_json(*band_));
  if (mark.company_info)
    emit_event(state_->shell(), event_name::kCompanyInfo, to_json(*mark.company_info));
  // What held before the jump says nothing of the time jumped to.
  state_->alerts->restart(header_.symbol);
  position_ns_ = 0;
  move_to(mark.position_ns);
  // With the mark's tick and change flag, the next tick publishes at the same time, and for the
  // same reason, as if the recording had been played up to here.
  next_tick_ns_ = mark.next_tick_ns;
  book_changed_ = mark.book_changed;
  return true;
}

}  // namespace depthpane::app
