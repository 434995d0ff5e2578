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

// A closed depth channel during a snapshot ends the snapshot only: the
// transport learns of it from the next depth message.
boost::asio::awaitable<void> send_snapshot(SnapshotMessage& snapshot, Sender<DepthEvent>& depth) {
  const std::array<std::vector<SnapshotEntry>*, 2> lists{&snapshot.bids, &snapshot.asks};
  for (auto* list : lists) {
    for (auto& entry : *list) {
      DepthEvent event{std::move(entry.exchange), entry.price,           entry.size, entry.position,
                       to_side(entry.side),       DepthOperation::Insert};
      if (!co_await depth.send(std::move(event)))
        co_return;
    }
  }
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
    DepthEvent event{std::move(m->exchange),    m->price, m->size, m->position, to_side(m->side),
                     to_operation(m->operation)};
    const bool delivered = co_await senders.depth.send(std::move(event));
    co_return !delivered;
  }
  if (auto* m = std::get_if<TradeMessage>(&message)) {
    TradeEvent event{std::move(m->time), std::move(m->exchange), m->price, m->size};
    const bool delivered = co_await senders.trade.send(std::move(event));
    co_return !delivered;
  }
  if (auto* m = std::get_if<RtVolumeMessage>(&message)) {
    const bool delivered = co_await senders.rt_volume.send(RtVolumeEvent{m->total_volume, m->vwap});
    co_return !delivered;
  }
  if (auto* m = std::get_if<ContractInfoMessage>(&message)) {
    // Company information is a nicety: nobody left to show it to is no
    // reason to stop the feed.
    ContractInfoEvent event{std::move(m->long_name), std::move(m->industry),
                            std::move(m->category)};
    co_await senders.contract_info.send(std::move(event));
    co_return false;
  }
  if (auto* m = std::get_if<SnapshotMessage>(&message))
    co_await send_snapshot(*m, senders.depth);
  // depth_status messages are informational only.
  co_return false;
}

}  // namespace depthpane::feed
