#pragma once

#include <boost/asio/awaitable.hpp>

#include "feed/feed_channels.hpp"
#include "feed/l2_message.hpp"

namespace depthpane::feed {

// Turns one message body into feed events and sends them, waiting while a
// channel is full. Returns consumer_gone: true when a depth, trade or
// rt_volume event could not be delivered because its receiver is gone.
boost::asio::awaitable<bool> dispatch_message(L2Message message, FeedSenders& senders);

// The common case at a high rate, without a coroutine per message: hands a
// depth message's event over when the depth channel has room now. False,
// with the message left as it was, for any other message or when the channel
// is full or closed; dispatch_message then does the work.
bool try_dispatch_depth(L2Message& message, FeedSenders& senders);

// Takes the events of messages applied in the caller's own order, without
// channels (a replay applies each message before it reads the next).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void depth(DepthEvent event) = 0;
  virtual void trade(TradeEvent event) = 0;
  virtual void rt_volume(RtVolumeEvent event) = 0;
  virtual void contract_info(ContractInfoEvent event) = 0;
};

// Turns one message body into the same feed events as dispatch_message, in
// the same order, and hands them to `sink`.
void deliver(L2Message&& message, EventSink& sink);

}  // namespace depthpane::feed
