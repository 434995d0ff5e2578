#include <utility>

#include "app/next_wake.hpp"
#include "app/publishers.hpp"
#include "history/book_levels.hpp"
#include "page_protocol/emit.hpp"
#include "page_protocol/history_payloads.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {
namespace {

// The book's part of a publication, read under one lock, with the picture for
// the history when one is asked for: then one sort of each side serves both.
DepthUpdatePayload book_payload(AppState& state, BookPicture* picture) {
  const auto depth = state.depth.get();
  DepthUpdatePayload payload;
  auto book = state.book.lock();
  payload.best_bid = book->best_bid();
  payload.best_ask = book->best_ask();
  payload.spread = book->spread();
  payload.update_count = book->update_count();
  if (!picture) {
    payload.bids = book->aggregate_levels(feed::Side::Bid, depth);
    payload.asks = book->aggregate_levels(feed::Side::Ask, depth);
    return payload;
  }
  const book::PriceOrder bids(book->bids());
  const book::PriceOrder asks(book->asks());
  payload.bids = bids.levels(depth, book::LevelOrder::descending);
  payload.asks = asks.levels(depth, book::LevelOrder::ascending);
  *picture = {.bids = history::book_levels(bids),
              .asks = history::book_levels(asks),
              .best_bid = payload.best_bid,
              .best_ask = payload.best_ask};
  return payload;
}

BookPicture picture_of(const book::OrderBook& book) {
  return {.bids = history::book_levels(book::PriceOrder(book.bids())),
          .asks = history::book_levels(book::PriceOrder(book.asks())),
          .best_bid = book.best_bid(),
          .best_ask = book.best_ask()};
}

void add_figures(DepthUpdatePayload& payload, const book::StatsOutput& figures) {
  payload.pressure = figures.pressure;
  payload.pressure_z = figures.pressure_z;
  payload.cumulative_delta = figures.cumulative_delta;
  payload.upticks = figures.upticks;
  payload.downticks = figures.downticks;
}

}  // namespace

void publish_tick(AppState& state, bool book_changed, bool depth_requested) {
  const bool publish_depth = book_changed || depth_requested;
  const bool keep_column =
      state.history->enabled() && (book_changed || state.history->has_pending_trades());
  if (!publish_depth && !keep_column)
    return;
  DepthUpdatePayload payload;
  BookPicture picture;
  if (publish_depth) {
    payload = book_payload(state, keep_column ? &picture : nullptr);
  } else {
    auto book = state.book.lock();
    picture = picture_of(*book);
  }
  const double total_volume = state.total_volume.get();
  const double vwap = state.vwap.get();
  if (publish_depth) {
    add_figures(payload, state.stats.lock()->update(payload.bids, payload.asks, payload.best_bid));
    payload.total_volume = total_volume;
    payload.vwap = vwap;
    const auto raised = state.alerts->on_book(payload, state.history->now_ms());
    emit_replaceable_event(state.shell(), event_name::kDepthUpdate, std::move(payload));
    raise_alerts(state.shell(), raised);
  }
  if (keep_column) {
    auto column = state.history->take_column(std::move(picture), book_changed, total_volume, vwap);
    if (column && state.chart_visible.get())
      emit_event(state.shell(), event_name::kHistoryColumn, to_json(*column));
  }
}

void publish_between_ticks(AppState& state) {
  auto payload = book_payload(state, nullptr);
  book::BookStats preview = state.stats.get();
  add_figures(payload, preview.update(payload.bids, payload.asks, payload.best_bid));
  payload.total_volume = state.total_volume.get();
  payload.vwap = state.vwap.get();
  state.shell().emit(event_name::kDepthUpdate, event_text(payload));
}

namespace {

// Events applied under one lock of the book, at most: enough to make the lock
// cheap at a firehose rate, few enough that a stop request or a due tick is
// looked at again within microseconds.
constexpr int kEventsPerBookLock = 256;

// Applies `first` and whatever else is waiting, up to the bound, under one
// lock of the book (one lock per event was a tenth of the publisher's time at
// a million events per second). An end of the stream met on the way is left
// in `end`.
void apply_waiting(AppState& state, const feed::DepthEvent& first,
                   feed::Receiver<feed::DepthEvent>& events, Received<feed::DepthEvent>& end) {
  auto book = state.book.lock();
  book->apply_event(first);
  for (int applied = 1; applied < kEventsPerBookLock; ++applied) {
    bool ended = false;
    auto event = events.try_receive(ended);
    if (!event) {
      if (ended)
        end.emplace(std::nullopt);
      return;
    }
    book->apply_event(*event);
  }
}

void report_stream_end(AppState& state) {
  log::app()->info("WS depth stream ended");
  state.connected.set(false);
  ConnectionStatusPayload status{
      .connected = false, .symbol = state.symbol.get(), .ibkr_rows = state.ibkr_rows.get()};
  emit_event(state.shell(), event_name::kConnectionStatus, to_json(status));
}

}  // namespace

boost::asio::awaitable<void> depth_publisher(std::shared_ptr<AppState> state,
                                             feed::Receiver<feed::DepthEvent> events,
                                             runtime::ShutdownReceiver shutdown_receiver,
                                             std::unique_ptr<TickSource> ticks) {
  ShutdownWatch shutdown(std::move(shutdown_receiver));
  // A depth event was applied since the last publication.
  bool changed = false;
  Received<feed::DepthEvent> received;

  // Each pass serves one thing, looked at in a fixed order: a stop request,
  // then a waiting event (or the channel's end), then a due tick.
  for (;;) {
    if (shutdown.stop_requested()) {
      log::app()->info("WS depth background task shutting down");
      co_return;
    }

    if (!received) {
      bool ended = false;
      if (auto event = events.try_receive(ended))
        received.emplace(std::move(event));
      else if (ended)
        received.emplace(std::nullopt);
    }
    if (received) {
      auto next = std::exchange(received, std::nullopt);
      if (!*next) {
        report_stream_end(*state);
        co_return;
      }
      apply_waiting(*state, **next, events, received);
      changed = true;
      continue;
    }

    if (ticks->take_due()) {
      publish_tick(*state, changed, state->depth_changed.exchange(false));
      changed = false;
      continue;
    }

    received = co_await next_wake(events, shutdown, ticks.get());
  }
}

}  // namespace depthpane::app
