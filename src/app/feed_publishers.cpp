/*
 * Consumes a connection's trade, volume and company-info channels through one shared receive loop,
 * with a separate handler for each kind of event. Trades go to the history, the alerts and the
 * page; volume figures are only stored in the state, where the depth publisher picks them up for
 * its next publication; company info is both stored and sent. A loop ends silently on a stop
 * request or at the end of its channel, and the depth publisher is the one that reports the lost
 * stream.
 */
#include <utility>

#include "app/next_wake.hpp"
#include "app/publishers.hpp"
#include "page_protocol/emit.hpp"

namespace depthpane::app {
namespace {

// Runs `handle` for every event of the channel until a stop is requested or
// the channel ends. A stop request is looked at before a waiting event.
template <class T, class Handle>
boost::asio::awaitable<void> for_each_event(feed::Receiver<T>& events,
                                            runtime::ShutdownReceiver shutdown_receiver,
                                            Handle handle) {
  ShutdownWatch shutdown(std::move(shutdown_receiver));
  // Two layers: empty means nothing is in hand, while a held nullopt means the channel has ended.
  Received<T> received;
  for (;;) {
    if (shutdown.stop_requested())
      co_return;
    // Skipped when the wait below already brought an event, which must be handled before a newer
    // one is taken.
    if (!received) {
      bool ended = false;
      if (auto event = events.try_receive(ended))
        received.emplace(std::move(event));
      else if (ended)
        co_return;
    }
    if (received) {
      // The exchange really empties `received`; after a plain move it would still count as filled
      // and the same event would be handled again.
      auto next = std::exchange(received, std::nullopt);
      if (!*next)
        co_return;
      // The handler runs without suspending, so a stop takes effect between two events, and events
      // still waiting then are dropped.
      handle(std::move(**next));
      continue;
    }
    // Reached only with the channel empty and no stop requested. There is no tick source here,
    // hence the null.
    received = co_await next_wake(events, shutdown, nullptr);
  }
}

}  // namespace

void publish_trade(Shell& shell, HistoryKeeper& history, AlertWatch& alerts,
                   feed::TradeEvent trade) {
  // The history takes the trade first, because building the payload moves its time and exchange
  // strings out.
  history.add_trade(trade);
  TradeUpdatePayload payload{.time = std::move(trade.time),
                             .price = trade.price,
                             .size = trade.size,
                             .exchange = std::move(trade.exchange)};
  // The alerts read the payload before it is moved into the event, but what they raise is sent
  // after the trade itself.
  const auto raised = alerts.on_trade(payload, history.now_ms());
  emit_replaceable_event(shell, event_name::kTradeUpdate, std::move(payload));
  raise_alerts(shell, raised);
}

void store_volume(AppState& state, const feed::RtVolumeEvent& volume) {
  // Zero or negative values mean "not known"; each value stands alone.
  if (volume.total_volume > 0)
    state.total_volume.set(volume.total_volume);
  // A total of 1200 with a vwap of 0 updates the total and keeps the previous vwap.
  if (volume.vwap > 0)
    state.vwap.set(volume.vwap);
}

void publish_company_info(AppState& state, feed::ContractInfoEvent info) {
  CompanyInfoPayload payload{.long_name = std::move(info.long_name),
                             .industry = std::move(info.industry),
                             .category = std::move(info.category)};
  // Stored before the event goes out, so whoever reacts to the event finds the same info in the
  // state.
  state.company_info.set(payload);
  emit_event(state.shell(), event_name::kCompanyInfo, to_json(payload));
}

boost::asio::awaitable<void> trade_publisher(std::shared_ptr<Shell> shell,
                                             std::shared_ptr<HistoryKeeper> history,
                                             std::shared_ptr<AlertWatch> alerts,
                                             feed::Receiver<feed::TradeEvent> events,
                                             runtime::ShutdownReceiver shutdown) {
  // Capturing by reference is sound: the parameters live in this coroutine's frame, which outlasts
  // the awaited loop.
  co_await for_each_event(events, std::move(shutdown), [&](feed::TradeEvent trade) {
    publish_trade(*shell, *history, *alerts, std::move(trade));
  });
}

boost::asio::awaitable<void> volume_recorder(std::shared_ptr<AppState> state,
                                             feed::Receiver<feed::RtVolumeEvent> events,
                                             runtime::ShutdownReceiver shutdown) {
  co_await for_each_event(events, std::move(shutdown),
                          [&](const feed::RtVolumeEvent& volume) { store_volume(*state, volume); });
}

boost::asio::awaitable<void> company_info_publisher(std::shared_ptr<AppState> state,
                                                    feed::Receiver<feed::ContractInfoEvent> events,
                                                    runtime::ShutdownReceiver shutdown) {
  co_await for_each_event(events, std::move(shutdown), [&](feed::ContractInfoEvent info) {
    publish_company_info(*state, std::move(info));
  });
}

}  // namespace depthpane::app
