#include "feed/dispatch.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace depthpane::feed {
namespace {

Side to_side(std::string_view text) {
  return text == "bid" ? Side::Bid : Side::Ask;
}

DepthOperation to_operation(std::int32_t code) {
  switch (code) {
    case 0:
      return DepthOperation::Insert;
    case 2:
      return DepthOperation::Delete;
    default:
      return DepthOperation::Update;
  }
}

DepthEvent depth_event(DepthMessage& m) {
  return {std::move(m.exchange),    m.price, m.size, m.position, to_side(m.side),
          to_operation(m.operation)};
}

DepthEvent snapshot_event(SnapshotEntry& entry) {
  return {std::move(entry.exchange), entry.price,           entry.size, entry.position,
          to_side(entry.side),       DepthOperation::Insert};
}

TradeEvent trade_event(TradeMessage& m) {
  return {std::move(m.time), std::move(m.exchange), m.price, m.size};
}

ContractInfoEvent contract_info_event(ContractInfoMessage& m) {
  return {std::move(m.long_name), std::move(m.industry), std::move(m.category)};
}

// The bids, then the asks, each in the order sent.
std::array<std::vector<SnapshotEntry>*, 2> snapshot_lists(SnapshotMessage& snapshot) {
  return {&snapshot.bids, &snapshot.asks};
}

// A closed depth channel during a snapshot ends the snapshot only: the
// transport learns of it from the next depth message.
boost::asio::awaitable<void> send_snapshot(SnapshotMessage& snapshot, Sender<DepthEvent>& depth) {
  for (auto* list : snapshot_lists(snapshot))
    for (auto& entry : *list)
      if (!co_await depth.send(snapshot_event(entry)))
        co_return;
}

}  // namespace

bool try_dispatch_depth(L2Message& message, FeedSenders& senders) {
  const auto* m = std::get_if<DepthMessage>(&message);
  if (!m)
    return false;
  // The exchange is copied, not moved: a failed hand-over leaves the message whole.
  DepthEvent event{m->exchange, m->price,         m->size,
                   m->position, to_side(m->side), to_operation(m->operation)};
  return senders.depth.try_send(event);
}

boost::asio::awaitable<bool> dispatch_message(L2Message message, FeedSenders& senders) {
  if (auto* m = std::get_if<DepthMessage>(&message)) {
    const bool delivered = co_await senders.depth.send(depth_event(*m));
    co_return !delivered;
  }
  if (auto* m = std::get_if<TradeMessage>(&message)) {
    const bool delivered = co_await senders.trade.send(trade_event(*m));
    co_return !delivered;
  }
  if (auto* m = std::get_if<RtVolumeMessage>(&message)) {
    const bool delivered = co_await senders.rt_volume.send(RtVolumeEvent{m->total_volume, m->vwap});
    co_return !delivered;
  }
  if (auto* m = std::get_if<ContractInfoMessage>(&message)) {
    // Company information is a nicety: nobody left to show it to is no
    // reason to stop the feed.
    co_await senders.contract_info.send(contract_info_event(*m));
    co_return false;
  }
  if (auto* m = std::get_if<SnapshotMessage>(&message))
    co_await send_snapshot(*m, senders.depth);
  // depth_status messages are informational only.
  co_return false;
}

void deliver(L2Message&& message, EventSink& sink) {
  if (auto* m = std::get_if<DepthMessage>(&message)) {
    sink.depth(depth_event(*m));
  } else if (auto* m = std::get_if<TradeMessage>(&message)) {
    sink.trade(trade_event(*m));
  } else if (auto* m = std::get_if<RtVolumeMessage>(&message)) {
    sink.rt_volume(RtVolumeEvent{m->total_volume, m->vwap});
  } else if (auto* m = std::get_if<ContractInfoMessage>(&message)) {
    sink.contract_info(contract_info_event(*m));
  } else if (auto* m = std::get_if<SnapshotMessage>(&message)) {
    for (auto* list : snapshot_lists(*m))
      for (auto& entry : *list)
        sink.depth(snapshot_event(entry));
  }
}

}  // namespace depthpane::feed
