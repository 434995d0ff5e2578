/*
 * Builds the bounded channels of one connection and sorts their ends into one bundle for the
 * transport and one for the publishers.
 */
#include "feed/feed_channels.hpp"

namespace depthpane::feed {

std::pair<FeedSenders, FeedReceivers> make_feed_channels(
    const boost::asio::any_io_executor& executor) {
  auto [depth_tx, depth_rx] = make_channel<DepthEvent>(executor, kDepthCapacity);
  auto [trade_tx, trade_rx] = make_channel<TradeEvent>(executor, kTradeCapacity);
  auto [volume_tx, volume_rx] = make_channel<RtVolumeEvent>(executor, kRtVolumeCapacity);
  auto [info_tx, info_rx] = make_channel<ContractInfoEvent>(executor, kContractInfoCapacity);
  // Filled by position: the order here must match the fields of FeedSenders and FeedReceivers.
  return {FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                      std::move(info_tx)},
          FeedReceivers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                        std::move(info_rx)}};
}

}  // namespace depthpane::feed
