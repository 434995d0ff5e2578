#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <utility>

#include "feed/channel.hpp"
#include "feed/feed_events.hpp"

namespace depthpane::feed {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kContractInfoCapacity = 4;

// The sending ends, held by a connection's transport task.
struct FeedSenders {
  Sender<DepthEvent> depth;
  Sender<TradeEvent> trade;
  Sender<RtVolumeEvent> rt_volume;
  Sender<ContractInfoEvent> contract_info;
};

// The receiving ends, one per publisher task.
struct FeedReceivers {
  Receiver<DepthEvent> depth;
  Receiver<TradeEvent> trade;
  Receiver<RtVolumeEvent> rt_volume;
  Receiver<ContractInfoEvent> contract_info;
};

// The four channels of one connection, with their standard capacities.
std::pair<FeedSenders, FeedReceivers> make_feed_channels(
    const boost::asio::any_io_executor& executor);

}  // namespace depthpane::feed
